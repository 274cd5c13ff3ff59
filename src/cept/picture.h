// The screen as a decoder shows it: 480 x 240 dots, drawn by the library
// from the screen model. The one place where the dots are decided; every
// view (PNG, HTML, terminal, browser) shows this picture.
#pragma once

#include <cstdint>
#include <vector>

#include "cept.h"

namespace cept {

// Four bytes a dot (red, green, blue, alpha 255), row by row, top left
// first: SCREENWIDTH x SCREENHEIGHT dots.
struct Picture {
    std::vector<std::uint8_t> rgba;
    int width = SCREENWIDTH, height = SCREENHEIGHT;
};

// What the picture shows of the cells that hide or blink.
struct PictureOptions {
    bool reveal = false;     // concealed characters shown
    bool flashshown = true;  // the phase of flashing characters: shown, or
                             // their cells' background only
};

// Each cell: its background, then its glyph in its colours. Block and
// smooth mosaics and service-defined characters as the dots celldots gives;
// letters and signs from the library's bitmap font (12 x 10, centred in the
// 12 x 12 cells of the 20-row format), a diacritical mark on its letter,
// the pieces of enlarged characters scaled; underline as the cell's last
// dot row on letters.
Picture drawpicture(const Screen& screen, const PictureOptions& options = {});

// The picture with each dot as scale x scale dots (nearest neighbour).
Picture scaled(const Picture& picture, int scale);

}  // namespace cept
