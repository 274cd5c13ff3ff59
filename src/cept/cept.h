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
#include <memory>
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

// How a character flashes: not at all, shown and hidden by turns (plain
// flashing), hidden while plain flashing shows (inverted), its foreground
// by turns in its own colour table and the neighbouring one (between
// tables 0 and 1, or 2 and 3), shown in one of the three phases of the
// fast cycle, or in the phase of its column so that the light runs right
// or left along the row. When each is shown: picture.h.
enum class Flash : std::uint8_t { steady, normal, inverted, tables, fast1, fast2, fast3, right, left };

// Pieces of an enlarged character: each cell it covers shows one piece.
constexpr std::uint8_t PIECERIGHT = 1;  // the right half of a double-width character
constexpr std::uint8_t PIECEUPPER = 2;  // the upper half of a double-height character

// The attributes a character is displayed with.
struct Attributes {
    std::uint8_t fg = 7;
    std::uint8_t bg = TRANSPARENT;  // transparent shows the screen background
    Size size = Size::normal;
    Flash flash = Flash::steady;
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
    std::uint8_t rowbg = TRANSPARENT;  // the row's background beneath the cell
    bool operator==(const Cell&) const = default;
};

// Four bits per component, 0 dark ... 15 bright.
struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
// A component as a byte, 0 ... 255, as the views show it.
constexpr std::uint8_t eightbit(std::uint8_t level) { return static_cast<std::uint8_t>((level & 15) * 17); }

// A character defined by the service (DRCS). width 0: not defined.
struct Drcs {
    std::uint8_t width = 0;   // 6 or 12 dots
    std::uint8_t height = 0;  // 5, 6, 10 or 12 dots
    std::uint8_t colours = 0; // 2, 4 or 16
    std::array<std::uint8_t, 12 * 12> dots{};  // row by row; the colour index of each dot
};
constexpr int DRCSCOUNT = 94;  // codes 0x21-0x7E

// The default colour of a colour number (the palette of a decoder just
// switched on, and after a full reset). Table 1 is at half intensity.
constexpr std::uint8_t HALFINTENSITY = 7;  // of 15
constexpr Rgb defaultcolour(int number) {
    int table = (number / 8) % 4, entry = number % 8;
    std::uint8_t on = table == 1 ? HALFINTENSITY : 15;
    Rgb c;
    c.r = (entry & 1) ? on : 0;
    c.g = (entry & 2) ? on : 0;
    c.b = (entry & 4) ? on : 0;
    return c;
}
constexpr std::array<Rgb, 32> defaultpalette() {
    std::array<Rgb, 32> p{};
    for (int n = 0; n < 32; ++n) p[n] = defaultcolour(n);
    return p;
}

// What the screen shows. A screen as it is made is that of a decoder just
// switched on.
struct Screen {
    int rows = ROWS;  // 24, or 20 in the 20-row format
    std::array<std::array<Cell, COLUMNS>, ROWS> cells{};
    std::array<Rgb, 32> palette = defaultpalette();
    std::uint8_t screenbg = TRANSPARENT;  // shows where the cells are transparent
    // Rows in a window (from ESC 0x23 0x21 0x4B to 0x4A): the screen
    // background is transparent there, so the plane beneath it shows (the
    // video, which this screen has none of: black).
    std::array<bool, ROWS> window{};
    std::array<std::uint8_t, 4> drcscolours{0, 1, 2, 3};  // the colours of four-colour DRCS
    std::array<Drcs, DRCSCOUNT> drcs{};
    int row = 0, column = 0;  // the cursor
    bool cursoron = false;
};

// What the decoder keeps between bytes (the parser, the character sets,
// the attributes in force, the definitions being loaded): internal.h.
struct State;

// A decoder: the screen it draws and its state. A decoder as it is made is
// one just switched on: the default palette, sets and attributes before the
// first byte. Copies are whole decoders of their own.
struct Decoder {
    Screen screen;
    std::unique_ptr<State> state;  // never null
    Decoder();
    Decoder(const Decoder& other);
    Decoder& operator=(const Decoder& other);
    ~Decoder();
};

// A decoder in the state of a full serial reset on a 24-row screen.
void reset(Decoder& d);
// Feeds bytes of the stream. Any input is taken: nothing that is not
// understood is shown as text, and the state stays within its bounds.
void feed(Decoder& d, std::string_view bytes);
inline Decoder decode(std::string_view bytes) {
    Decoder d;
    feed(d, bytes);
    return d;
}

// What a cell shows: the set and code after the L set (a row in mosaic
// drawing shows the block mosaics of 0x20-0x3F and 0x60-0x7F, the letters
// of 0x40-0x5F).
struct Glyph {
    Set set = Set::primary;
    std::uint8_t code = 0x20;
    std::uint8_t mark = 0;
};
Glyph glyphof(const Cell& cell);
// True for glyphs drawn as dots (block and smooth mosaics, DRCS), false for
// letters and signs drawn by a font.
bool dotglyph(const Glyph& glyph);

// A glyph as Unicode: one character, or a letter and the combining mark
// that goes on it (the second 0 when there is none).
using Text = std::array<char32_t, 2>;
// Letters as themselves (a mark combined where a precomposed letter
// exists), 2 x 3 block mosaics as the sextants of Symbols for Legacy
// Computing, the smooth mosaics and the line drawing as the characters of
// their shapes, DRCS as DRCSPLACEHOLDER, empty codes as a blank.
Text glyphchars(const Glyph& glyph);
// The same as UTF-8.
std::string glyphtext(const Glyph& glyph);
inline constexpr char32_t DRCSPLACEHOLDER = U'\u25A6';  // ▦
// Appends the UTF-8 form of the character c to out.
void utf8(std::string& out, char32_t c);
// Appends the UTF-8 form of the text (its one or two characters) to out.
void utf8(std::string& out, const Text& text);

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
