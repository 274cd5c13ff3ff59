// Drawing the decoder's screen model: as plain text (for scripts and golden
// files), as a PNG file and a self-contained HTML page (both the library's
// picture, dot for dot). The terminal's form is the client programs' own
// (tools/callview), drawn from the same picture.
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

// An HTML page showing the picture (drawpicture with options) as a PNG
// image, each dot across x down pixels.
std::string renderhtml(const Screen& screen, int across, int down, const LookOptions& options,
                       const std::string& title);

}  // namespace cept
