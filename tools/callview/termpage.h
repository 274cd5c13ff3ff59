// A page for a terminal, one terminal column per page column: 40 columns of
// 24 rows (20 in that format), every cell one character in two colours. The
// pixels are the library's: each page cell's dots are taken from the
// picture the decoder library drew (480 x 240 dots, RGBA), its commonest
// colour as the background and the next as the ink. Letters and signs are
// the characters the decoder found in the cell; mosaics, smooth mosaics,
// characters the service defined and the pieces of enlarged mosaics are the
// nearest shape (shapes.h) to the cell's dots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cept.h"
#include "colours.h"
#include "shapes.h"

struct TermOptions {
    ShapeSet shapes = ShapeSet::dejavu;
    ColourDepth depth = ColourDepth::truecolour;
    bool reveal = false;  // as the picture was drawn: concealed text shown
};

// The picture of a screen: width x height dots, 4 bytes each (R, G, B, A).
struct PictureView {
    int width = cept::SCREENWIDTH, height = cept::SCREENHEIGHT;
    const std::uint8_t* rgba = nullptr;
};

// What one terminal cell shows.
struct TermCell {
    std::string text;  // one character, UTF-8
    Colour fg, bg;
    bool underline = false, blink = false;
    bool operator==(const TermCell&) const = default;
};

TermCell termcell(const cept::Screen& screen, const PictureView& picture, int row, int column,
                  const TermOptions& options);
// One row: SGR sequences and the 40 characters, the attributes reset at the
// end; no cursor movement.
std::string termrow(const cept::Screen& screen, const PictureView& picture, int row, const TermOptions& options);

// The decoder library's picture of the screen, 480 x 240 RGBA.
void pagepicture(const cept::Screen& screen, bool reveal, std::vector<std::uint8_t>& rgba);
