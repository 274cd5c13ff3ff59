// The page's picture for the terminal view, until the decoder library draws
// it: the cells' colours and the dots of the glyphs drawn as dots; a letter
// as a block of ink in its cell.
#include "termpage.h"

void pagepicture(const cept::Screen& screen, bool reveal, std::vector<std::uint8_t>& rgba) {
    rgba.assign(static_cast<std::size_t>(cept::SCREENWIDTH * cept::SCREENHEIGHT * 4), 0);
    const int h = cept::SCREENHEIGHT / screen.rows;
    auto put = [&](int x, int y, cept::Rgb c) {
        std::uint8_t* d = &rgba[4 * (static_cast<std::size_t>(y) * cept::SCREENWIDTH + x)];
        d[0] = static_cast<std::uint8_t>(c.r * 17);
        d[1] = static_cast<std::uint8_t>(c.g * 17);
        d[2] = static_cast<std::uint8_t>(c.b * 17);
        d[3] = 255;
    };
    for (int r = 0; r < screen.rows; ++r) {
        for (int col = 0; col < cept::COLUMNS; ++col) {
            const cept::Cell& cell = screen.cells[r][col];
            cept::Rgb bg = cept::background(screen, cell), fg = cept::foreground(screen, cell);
            cept::Dots d;
            bool dots = cept::celldots(screen, cell, h, d);
            cept::Glyph g = cept::glyphof(cell);
            bool letter = !dots && !(cell.attr.conceal && !reveal) && cell.piece == 0 && g.code != 0x20;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < 12; ++x) {
                    cept::Rgb c = bg;
                    if (dots) c = cept::dotcolour(screen, cell, d[y * 12 + x]);
                    else if (letter && x >= 4 && x < 8 && y >= 2 && y < h - 2) c = fg;
                    put(col * 12 + x, r * h + y, c);
                }
            }
        }
    }
}
