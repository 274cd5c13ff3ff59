// A page for a terminal, one terminal column per page column: 40 columns of
// 24 rows (20 in that format), every cell one character in two colours. The
// dots are the library's: each page cell's dots are taken from the picture
// the decoder library drew (cept::drawpicture, 480 x 240 dots, RGBA), its
// commonest colour as the background and the next as the ink. Letters and
// signs are the characters the decoder found in the cell (an enlarged one
// once, in the upper left cell it covers); mosaics, smooth mosaics,
// characters the service defined and the pieces of enlarged mosaics are the
// nearest shape (shapes.h) to the cell's dots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cept.h"
#include "colours.h"
#include "picture.h"
#include "shapes.h"

struct TermOptions {
    ShapeSet shapes = ShapeSet::dejavu;
    ColourDepth depth = ColourDepth::truecolour;
    bool reveal = false;  // as the picture was drawn: concealed text shown
};

// The library's picture of the screen as the terminal shows it: concealed
// text as the reveal key has it, flashing characters drawn shown (the
// terminal makes them blink).
cept::Picture termpicture(const cept::Screen& screen, bool reveal);

// What one terminal cell shows.
struct TermCell {
    std::string text;  // one character, UTF-8
    Colour fg, bg;
    bool underline = false, blink = false;
    bool operator==(const TermCell&) const = default;
};

TermCell termcell(const cept::Screen& screen, const cept::Picture& picture, int row, int column,
                  const TermOptions& options);
// One row: SGR sequences and the 40 characters, the attributes reset at the
// end; no cursor movement.
std::string termrow(const cept::Screen& screen, const cept::Picture& picture, int row, const TermOptions& options);
