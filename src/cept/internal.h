// Between the parts of the decoder library: the decoder's state, the US
// definitions that decoder.cpp hands to definitions.cpp, and the tables of the character
// sets that glyphs.cpp and keys.cpp share.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "cept/cept.h"

namespace cept {

// The state of a decoder between bytes, read and written by decoder.cpp
// and definitions.cpp. A State as it is made is that of a decoder just
// switched on.
struct State {
    Screen* screen = nullptr;  // the screen of the decoder being fed

    // The character sets: G0-G3 and what is invoked into the left (GL) and
    // right (GR) halves.
    std::array<Set, 4> g{Set::primary, Set::mosaic, Set::supplementary, Set::smooth};
    std::uint8_t gl = 0, gr = 2;
    std::uint8_t singleshift = 0;  // 2 or 3 for the next character only, 0 none
    std::uint8_t pendingmark = 0;  // a diacritical mark waiting for its letter

    bool parallel = false;     // the parallel C1 set is in force
    std::uint8_t table = 0;    // the colour table of the colour codes
    Attributes current;        // parallel mode: the attributes that travel with the cursor

    // Serial mode: the attributes at the cursor and what each written cell
    // left in force after it, so that an addressed position picks up the
    // attributes of the cells to its left.
    struct Serial {
        Attributes attr;
        bool lset = false;        // the row is in mosaic drawing
        bool hold = false;        // hold mosaic
        std::uint8_t held = 0x20; // the last block mosaic of the row
        bool operator==(const Serial&) const = default;
    };
    Serial serial;
    int serialrow = -1, serialcolumn = -1;  // where serial is valid; -1: work it out
    std::array<std::array<Serial, COLUMNS>, ROWS> carry{};
    std::array<std::array<bool, COLUMNS>, ROWS> carried{};
    std::array<Attributes, ROWS> rowattr{};  // whole-row attributes, the start of each row
    std::array<std::uint8_t, ROWS> rowbg = [] {
        std::array<std::uint8_t, ROWS> t{};
        t.fill(TRANSPARENT);
        return t;
    }();  // each row's background plane

    bool lastvalid = false;  // a character was displayed: what RPT repeats
    Cell last;

    bool wrap = true;           // the cursor wraps from the last row to the first
    int scrolltop = -1, scrollbottom = -1;  // the scroll area, -1 none
    bool scrolling = true;      // implicit scrolling inside the scroll area

    // The service break: the state kept while the service writes its row.
    bool inbreak = false;
    struct Kept {
        int row = 0, column = 0;
        std::array<Set, 4> g{};
        std::uint8_t gl = 0, gr = 2;
        bool parallel = false;
        std::uint8_t table = 0;
        Attributes current;
        Serial serial;
        bool cursoron = false;
    } kept;

    // The byte parser: what the bytes so far have started.
    std::uint8_t parse = 0;
    std::array<std::uint8_t, 16> seq{};  // the bytes of the sequence being read
    std::uint8_t seqlen = 0;

    // A definition being read (DRCS, colours): what its bytes so far are.
    enum class Definition : std::uint8_t {
        skipped,        // one not understood: its bytes are skipped
        drcs,           // 0x1F 0x23: a header or the code of a character follows
        colour,         // 0x1F 0x26: a header, a colour number or a reset follows
        drcsheader,     // 0x1F 0x23 0x20 and the format
        drcsdata,       // 0x1F 0x23 X and the blocks of characters from X on
        colourheader,   // 0x1F 0x26 0x20 and what it names
        colournumber,   // 0x1F 0x26 and the first digit of a colour number
        colours,        // the colours, two bytes each
        drcscolours,    // the colours of four-colour characters, a byte each
    };
    Definition definition = Definition::skipped;

    // Where the characters' data is.
    enum class Block : std::uint8_t {
        before,   // no block of the character yet
        in,       // in the block of plane `plane`
        skipped,  // in a block of a plane the format does not have
        done,     // past the last code: the rest is skipped
    };
    struct Drcsload {
        std::uint8_t width = 12, height = 10, colours = 2;  // the format of the last header
        std::uint8_t code = 0x21;   // the character being defined
        Block block = Block::before;
        std::uint8_t plane = 0;     // its block's plane
        std::uint8_t seen = 0;      // the planes of the character so far, a bit each
        int y = 0, part = 0;        // row and byte within the row
        std::array<std::array<std::uint8_t, 2>, 4> lastrow{};  // per block, the last row's bytes
    } drcsload;
    bool colourdrcs = false;       // the colour header named the DRCS colours
    std::uint8_t colournumber = 0; // the next colour (or DRCS colour) to redefine
    bool havefirst = false;        // the first byte of a colour's pair is in colourfirst
    std::uint8_t colourfirst = 0;
};


// 0x1F and b (0x20-0x3F, not a reset or the format) start a definition:
// DRCS (0x23), colours (0x26), or one that is skipped.
void startdefinition(State& d, std::uint8_t b);
// A byte of the definition (0x20-0x7F); the next 0x1F ends it.
void definitionbyte(State& d, std::uint8_t b);

}  // namespace cept

namespace cept {

// The supplementary set as Unicode, codes 0x20-0x7F; the marks 0x41-0x4F
// as their spacing forms (a mark put on a space).
extern const std::array<char32_t, 96> SUPPLEMENTARY;

// A letter that carries a mark, as one Unicode character.
struct Composed {
    std::uint8_t mark;  // supplementary 0x41-0x4F
    char base;
    char32_t letter;
};
extern const std::array<Composed, 190> COMPOSED;

// The dot at x, y (x 0-11, y from 0 to h - 1) of a glyph drawn as dots
// (dotglyph) in a cell of 12 x h: DOTBACKGROUND, DOTFOREGROUND (the cell's
// colours) or a colour number (a DRCS of four or sixteen colours).
// separated: block mosaics drawn with gaps.
constexpr std::int16_t DOTBACKGROUND = -1;
constexpr std::int16_t DOTFOREGROUND = -2;
std::int16_t glyphdot(const Screen& screen, const Glyph& glyph, bool separated, int x, int y, int h);
// The colour number as the cell in row shows it: transparent shows the
// planes beneath, the row's background, then the screen's (unless the row
// is in a window), then black.
Rgb resolve(const Screen& screen, int row, const Cell& cell, int number);

}  // namespace cept
