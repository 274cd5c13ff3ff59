// The decoder's picture as files: a PNG image, and a self-contained HTML
// page that shows it. Apart from the decoder library because it takes
// libpng; the decoder and its picture need nothing outside C++.
#pragma once

#include <string>

#include "cept/cept.h"
#include "cept/picture.h"

namespace cept {

// The bytes of a PNG file of the picture; empty when libpng fails.
std::string encodepng(const Picture& picture);

// An HTML page showing the picture (drawpicture with options) as a PNG
// image, each dot across x down pixels, the page titled title.
std::string renderhtml(const Screen& screen, int across, int down, const LookOptions& options,
                       const std::string& title);

}  // namespace cept
