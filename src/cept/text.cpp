// The screen as plain text.
#include "render.h"

namespace cept {

std::string rendertext(const Screen& screen) {
    std::string out;
    for (int r = 0; r < screen.rows; ++r) {
        for (const Cell& cell : screen.cells[r]) out += cell.piece != 0 ? " " : glyphtext(glyphof(cell));
        out.push_back('\n');
    }
    return out;
}

}  // namespace cept
