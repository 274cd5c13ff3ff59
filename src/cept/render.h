// Drawing the decoder's screen model: as plain text (for scripts and golden
// files), as a PNG file and a self-contained HTML page (both the library's
// picture, dot for dot), and for a terminal with 24-bit colour.
#pragma once

#include <string>

#include "cept.h"
#include "picture.h"

namespace cept {

// One line per row (24, or 20), 40 characters each, no attributes: letters
// as themselves, mosaics and line drawing as the characters named for them,
// DRCS as DRCSPLACEHOLDER; an enlarged character once, in the upper left
// cell it covers, the other cells it covers as blanks. Concealed text is
// shown.
std::string rendertext(const Screen& screen);

// The bytes of a PNG file of the picture; empty when libpng fails.
std::string encodepng(const Picture& picture);

// An HTML page showing the picture (drawpicture, flashing characters
// shown) as a PNG image, each dot scale x scale pixels. Concealed text is
// left out unless reveal.
std::string renderhtml(const Screen& screen, int scale, bool reveal, const std::string& title);

// One row for a terminal: SGR sequences with 24-bit colours and the
// characters, ending with the attributes reset; no cursor movement. Letters
// as themselves, block and smooth mosaics as their characters, DRCS and
// the pieces of enlarged mosaics as the nearest sextant; enlarged letters
// appear once, in their lower left cell; flash as blinking, concealed
// text as blanks unless reveal.
std::string renderterminalrow(const Screen& screen, int row, bool reveal);

}  // namespace cept
