// The characters a terminal cell can show for the dots of a page cell. A
// terminal cell holds one character in two colours, so the dots of a mosaic,
// a smooth mosaic, a character the service defined or a piece of an enlarged
// one are brought to the nearest shape among the characters the terminal's
// font has: by default those of DejaVu Sans Mono (block elements, quadrants,
// half blocks, eighths, triangles, lines of box drawing), optionally also the sextants of Unicode's
// Symbols for Legacy Computing, which some terminals draw themselves. A
// character the service defined may also be a common text sign (. : · , '
// -), as services draw dotted leaders with their own characters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class ShapeSet : std::uint8_t {
    dejavu,    // only characters DejaVu Sans Mono has
    sextants,  // those and the sextants U+1FB00-U+1FB3B
};

// The dots of one page cell, row by row, width x height; true where a dot
// has the colour called the ink here.
struct CellMask {
    int width = 12, height = 10;
    std::vector<bool> ink;
};

struct Shape {
    char32_t code = U' ';  // the character
    bool inverse = false;  // its ink stands for the mask's other colour
    int misses = 0;        // dots it shows wrongly
};

// The character whose shape differs from the mask in the fewest dots, in
// either polarity (a shape drawn in the other colour pair counts as its
// complement); dots of two colours never make a blank. signs: the text
// signs too. Ties go to a shape in its own colours, then in this order:
// blank and full block, halves, quadrants, sextants, lines, eighths,
// triangles, signs.
Shape nearestshape(const CellMask& mask, ShapeSet set, bool signs = false);

// Every character nearestshape may give for the set (and the signs).
std::vector<char32_t> shapecharacters(ShapeSet set, bool signs = false);

// The UTF-8 form of a code point.
std::string utf8text(char32_t code);
