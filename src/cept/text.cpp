// The screen as plain text.
#include "render.h"

namespace cept {

std::string rendertext(const Screen& screen) {
    std::string out;
    for (int r = 0; r < screen.rows; ++r) {
        for (const Cell& cell : screen.cells[r]) {
            // An enlarged character once, in the upper left cell it covers.
            bool tall = cell.attr.size == Size::doubleheight || cell.attr.size == Size::doublesize;
            bool first = !(cell.piece & PIECERIGHT) && (tall ? (cell.piece & PIECEUPPER) != 0 : true);
            out += first ? glyphtext(glyphof(cell)) : " ";
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace cept
