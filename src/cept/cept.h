// The CEPT decoder: turns the presentation bytes a videotex service sends
// (the pages morvex relays) into a screen model of character cells. Pure
// code, bytes in and cells out: the renderers in render.h draw the model,
// the tests and the fuzzer drive the decoder alone.
//
// Positions are counted from 0 here (row 0 is the screen's row 1). Colours
// are colour numbers 0-31 (table n / 8, entry n mod 8) resolved through the
// screen's palette when drawn, so a redefined colour changes what is already
// on the screen, as a decoder's colour table does.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace cept {

constexpr int COLUMNS = 40;
constexpr int ROWS = 24;            // rows of the model; the 20-row format uses the first 20
constexpr int SCREENWIDTH = 480;    // dots
constexpr int SCREENHEIGHT = 240;
constexpr int CELLWIDTH = SCREENWIDTH / COLUMNS;
constexpr std::uint8_t TRANSPARENT = 8;  // colour 8, black of table 1, means transparent

enum class Set : std::uint8_t { primary, mosaic, supplementary, smooth, drcs };
enum class Size : std::uint8_t { normal, doubleheight, doublewidth, doublesize };

// Pieces of an enlarged character: each cell it covers shows one piece.
constexpr std::uint8_t PIECERIGHT = 1;  // the right half of a double-width character
constexpr std::uint8_t PIECEUPPER = 2;  // the upper half of a double-height character

// The attributes a character is displayed with.
struct Attributes {
    std::uint8_t fg = 7;
    std::uint8_t bg = TRANSPARENT;  // transparent shows the screen background
    Size size = Size::normal;
    bool flash = false;
    bool conceal = false;
    bool underline = false;  // on a block mosaic: drawn separated
    bool inverted = false;   // polarity: foreground and background swapped
    bool operator==(const Attributes&) const = default;
};

// One character position.
struct Cell {
    Set set = Set::primary;     // the set the character was taken from
    std::uint8_t code = 0x20;   // its code in that set, 0x20-0x7F
    std::uint8_t mark = 0;      // a diacritical mark on it (supplementary 0x41-0x4F), 0 none
    Attributes attr;
    std::uint8_t piece = 0;     // of an enlarged character: PIECERIGHT, PIECEUPPER
    bool lset = false;          // written in a row's mosaic drawing (the serial L set)
    std::uint8_t serialattr = 0;  // the serial attribute this cell holds (0x80-0x9F), 0 none
    bool operator==(const Cell&) const = default;
};

// Four bits per component, 0 dark ... 15 bright.
struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// A character defined by the service (DRCS). width 0: not defined.
struct Drcs {
    std::uint8_t width = 0;   // 6 or 12 dots
    std::uint8_t height = 0;  // 5, 6, 10 or 12 dots
    std::uint8_t colours = 0; // 2, 4 or 16
    std::array<std::uint8_t, 12 * 12> dots{};  // row by row; the colour index of each dot
};
constexpr int DRCSCOUNT = 94;  // codes 0x21-0x7E

// What the screen shows.
struct Screen {
    int rows = ROWS;  // 24, or 20 in the 20-row format
    std::array<std::array<Cell, COLUMNS>, ROWS> cells{};
    std::array<Rgb, 32> palette{};
    std::uint8_t screenbg = TRANSPARENT;  // shows where the cells are transparent
    std::array<std::uint8_t, 4> drcscolours{};  // the colours of four-colour DRCS
    std::array<Drcs, DRCSCOUNT> drcs{};
    int row = 0, column = 0;  // the cursor
    bool cursoron = false;
};

// The state of the decoder between bytes. Only decoder.cpp reads and
// writes the parts below the screen.
struct Decoder {
    Screen screen;

    // The character sets: G0-G3 and what is invoked into the left (GL) and
    // right (GR) halves.
    std::array<Set, 4> g{};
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

    // A definition being read (DRCS, colours).
    struct Drcsload {
        std::uint8_t width = 0, height = 0, colours = 0;  // the format of the last header
        int code = -1;          // the character being defined, -1 none
        int plane = -1;         // its data block
        int y = 0, part = 0;    // row and byte within the row
        std::array<std::array<std::uint8_t, 2>, 4> lastrow{};  // per block, the last row's bytes
    } drcsload;
    bool colourdrcs = false;   // the colour header named the DRCS colours
    int colournumber = -1;     // the next colour (or DRCS colour) to redefine, -1 none
    std::uint8_t colourbyte = 0;  // the first byte of a colour's pair, 0 none yet
};

// A decoder in the state of a full serial reset on a 24-row screen.
void reset(Decoder& d);
// Feeds bytes of the stream. Any input is taken: nothing that is not
// understood is shown as text, and the state stays within its bounds.
void feed(Decoder& d, std::string_view bytes);
inline Decoder decode(std::string_view bytes) {
    Decoder d;
    reset(d);
    feed(d, bytes);
    return d;
}

// The default colour of a colour number (the palette after a reset).
Rgb defaultcolour(int number);

// What a cell shows: the set and code after the L set and the letters that
// the block mosaic set keeps in 0x40-0x5F.
struct Glyph {
    Set set = Set::primary;
    std::uint8_t code = 0x20;
    std::uint8_t mark = 0;
};
Glyph glyphof(const Cell& cell);
// True for glyphs drawn as dots (block and smooth mosaics, DRCS), false for
// letters and signs drawn by a font.
bool dotglyph(const Glyph& glyph);

// The dots of a cell at 12 x height (height 10 for 24 rows, 12 for 20), row
// by row: DOTBACKGROUND, DOTFOREGROUND (the cell's colours) or a colour
// number (the dots of a DRCS of four or sixteen colours).
// The piece of an enlarged glyph is scaled. For dot glyphs only: false (and
// out untouched) for letters.
using Dots = std::array<std::int16_t, 12 * 12>;
constexpr std::int16_t DOTBACKGROUND = -1;
constexpr std::int16_t DOTFOREGROUND = -2;
bool celldots(const Screen& screen, const Cell& cell, int height, Dots& out);

// The colours a cell is drawn with, polarity and transparency resolved:
// transparent shows the screen background, a transparent screen black.
Rgb foreground(const Screen& screen, const Cell& cell);
Rgb background(const Screen& screen, const Cell& cell);
// The colour of a dot that celldots gave.
Rgb dotcolour(const Screen& screen, const Cell& cell, int dot);

// The glyph as Unicode text: letters as themselves (a mark combined where a
// precomposed letter exists), block mosaics as the sextants of Symbols for
// Legacy Computing, smooth mosaics and line drawing as the nearest
// characters, DRCS as DRCSPLACEHOLDER, undefined codes as a blank.
std::string glyphtext(const Glyph& glyph);
inline constexpr std::string_view DRCSPLACEHOLDER = "\u25A6";  // ▦

// Keys as a decoder sends them to the service. Bytes typed on a terminal
// (UTF-8) become: '*' the initiator 0x13, '#' and Enter the terminator 0x1C,
// letters, digits and other printable ASCII as they are, letters with
// diacritical marks and the signs of the supplementary set as its two-byte
// form (SS2 and the code: ä is 0x19 0x48 0x61), the cursor keys as cursor
// moves, Backspace as APB. Ctrl-C and Ctrl-] ask to leave, Ctrl-R to reveal
// concealed text; other control keys and unknown sequences are dropped.
struct KeyReader {
    std::string pending;  // an escape sequence or UTF-8 character not yet whole
};
struct Keys {
    std::string tosend;
    bool leave = false;
    int reveals = 0;  // times the reveal key was typed
};
Keys readkeys(KeyReader& reader, std::string_view typed);

}  // namespace cept
