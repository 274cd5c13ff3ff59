// Between the parts of the decoder library: the US definitions that
// decoder.cpp hands to definitions.cpp, and the tables of the character
// sets that glyphs.cpp and keys.cpp share.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "cept.h"

namespace cept {

// 0x1F and b (0x20-0x3F, not a reset or the format) start a definition:
// DRCS (0x23), colours (0x26), or one that is skipped.
void startdefinition(Decoder& d, std::uint8_t b);
// A byte of the definition (0x20-0x7F); the next 0x1F ends it.
void definitionbyte(Decoder& d, std::uint8_t b);

}  // namespace cept

namespace cept {

// The supplementary set as UTF-8, codes 0x20-0x7F; the marks 0x41-0x4F as
// their spacing forms (a mark put on a space).
extern const std::array<const char*, 96> SUPPLEMENTARY;

// A letter that carries a mark, as one Unicode character.
struct Composed {
    std::uint8_t mark;  // supplementary 0x41-0x4F
    char base;
    char32_t letter;
};
extern const std::array<Composed, 190> COMPOSED;

// Appends the UTF-8 form of c.
void utf8(std::string& out, char32_t c);

}  // namespace cept
