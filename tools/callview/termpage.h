// A page for a terminal, one terminal column per page column: 40 columns of
// 24 rows (20 in that format), every cell one character in two colours,
// each taken from what the decoder library says the page cell looks like
// (cept::look). Letters and signs are the characters the decoder found in
// the cell (an enlarged one once, in the upper left cell it covers), in
// the cell's colours; mosaics, smooth mosaics, characters the service
// defined and the pieces of enlarged mosaics are the nearest shape
// (shapes.h) to the cell's dots in their two commonest colours (for a
// character the service defined, a common text sign too). Plain flashing
// is the terminal's blinking text; the other kinds are drawn as the phase
// of the screen's clock has them. The terminal shows the cursor itself.
#pragma once

#include <cstdint>
#include <string>

#include "cept/cept.h"
#include "colours.h"
#include "cept/picture.h"
#include "shapes.h"

struct TermOptions {
    ShapeSet shapes = ShapeSet::dejavu;
    ColourDepth depth = ColourDepth::truecolour;
    bool reveal = false;  // concealed text shown
    int phase = 0;        // of the screen's clock
};

// What the library is asked for a terminal: plain flashing steady (the
// terminal blinks it), no cursor (the terminal's own shows it).
cept::LookOptions termlook(const TermOptions& options);

// What one terminal cell shows.
struct TermCell {
    std::string text;  // one character, UTF-8
    Colour fg, bg;
    bool underline = false, blink = false;
    bool operator==(const TermCell&) const = default;
};

TermCell termcell(const cept::Screen& screen, int row, int column, const TermOptions& options);
// One row: SGR sequences and the 40 characters, the attributes reset at the
// end; no cursor movement.
std::string termrow(const cept::Screen& screen, int row, const TermOptions& options);
