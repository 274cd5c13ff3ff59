// The screen as plain text, from what each cell looks like.
#include "cept/picture.h"

namespace cept {

std::string rendertext(const Screen& screen) {
    const LookOptions options{.reveal = true, .cursor = false, .steadyflash = true, .dots = false};
    std::string out;
    for (int r = 0; r < screen.rows; ++r) {
        for (int c = 0; c < COLUMNS; ++c) {
            // An enlarged character once, in the upper left cell it covers.
            Look l = look(screen, r, c, options);
            if (!l.first) {
                out.push_back(' ');
                continue;
            }
            utf8(out, l.text);
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace cept
