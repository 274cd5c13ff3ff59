// The decoder driven with short CEPT inputs, checked cell by cell. The
// expected cells follow from the codes as a BTX-profile decoder reads them
// (the comment of each row says why), never from the decoder's output.
// Rows and columns below are counted from 1, as the codes count them.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "cept/cept.h"
#include "cept/picture.h"

using namespace cept;
using cepttest::bytes;

namespace {

// The tables count rows and columns from 1, as the address codes do, while the screen's cells are
// indexed from 0; this turns row 1, column 1 into cells[0][0]. Callers keep row within 1 to 24 and
// column within 1 to 40.
const Cell& at(const Decoder& d, int row, int column) { return d.screen.cells[row - 1][column - 1]; }

// The cell's glyph as Unicode text, by glyphof and then glyphtext. A cell that nothing was written
// to compares as " " in the cases, as do attribute cells in serial mode.
std::string shown(const Decoder& d, int row, int column) { return glyphtext(glyphof(at(d, row, column))); }

// The colours a cell is drawn with (its look without the cursor), rows and
// columns from 1.
Rgb ink(const Decoder& d, int row, int column) { return look(d.screen, row - 1, column - 1, {.cursor = false}).fg; }
// The background after the planes beneath are resolved, so a transparent cell gives the row's or
// the screen's colour, or black. This is the Rgb that Want.paper is compared with, unlike bg,
// which is the stored colour number.
Rgb paper(const Decoder& d, int row, int column) { return look(d.screen, row - 1, column - 1, {.cursor = false}).bg; }

// What one cell must hold; unset fields are not looked at.
struct Want {
    // The cases fill these fields by position in braces: row, column, text, fg, bg, size, piece,
    // flash, conceal, underline, inverted, set, paper, with {} passing over a field. Reordering or
    // inserting a field shifts every case in this file without a compile error when the types
    // still convert.
    int row, column;
    std::optional<std::string> text;  // the glyph as Unicode text
    // Colour numbers as stored in the attributes: palette indexes, where table 1's colours are 8
    // to 15 and table 3's are 24 to 31, or TRANSPARENT. They are not the colours drawn.
    std::optional<int> fg = {}, bg = {};
    std::optional<Size> size = {};
    // Which part of an enlarged character the cell holds. 0 is the lower left (or the whole cell),
    // PIECEUPPER the upper half, PIECERIGHT the right half, and the two are OR'd for the upper
    // right quarter of a double-size character.
    std::optional<int> piece = {};
    std::optional<Flash> flash = {};
    std::optional<bool> conceal = {}, underline = {}, inverted = {};
    // The set of the glyph that glyphof resolves for the cell. For a mosaic or a DRCS cell this
    // can differ from the set the byte was written in.
    std::optional<Set> set = {};
    std::optional<Rgb> paper = {};  // the background as drawn, the planes beneath resolved
};

// One decoding case. what names it in failure traces, input is the text that bytes() turns into
// the stream, and want lists the cells to check, each only in the fields it sets.
struct Case {
    const char* what;
    const char* input;
    std::vector<Want> want;
};

// Runs each case through its own fresh decode, so no state carries over from one case to the next.
// Within a case, every Want is checked against the final screen, not against the screen as it
// stood when that cell was written.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        Decoder d = decode(bytes(c.input));
        for (const auto& w : c.want) {
            // The trace names the case and the cell, counted from 1, so that a failed comparison
            // from the table can be found.
            SCOPED_TRACE(std::string(c.what) + " at row " + std::to_string(w.row) + ", column " +
                         std::to_string(w.column));
            const Cell& cell = at(d, w.row, w.column);
            if (w.text) {
                EXPECT_EQ(shown(d, w.row, w.column), *w.text);
            }
            if (w.fg) {
                // This compares the stored number, so a cell that asks for table 1's red expects 9
                // here, not the Rgb. The colours drawn are checked through paper or ink.
                EXPECT_EQ(cell.attr.fg, *w.fg);
            }
            if (w.bg) {
                EXPECT_EQ(cell.attr.bg, *w.bg);
            }
            if (w.size) {
                // The enums are compared as ints so that gtest can print both sides when they
                // differ.
                EXPECT_EQ(static_cast<int>(cell.attr.size), static_cast<int>(*w.size));
            }
            if (w.piece) {
                EXPECT_EQ(cell.piece, *w.piece);
            }
            if (w.flash) {
                EXPECT_EQ(static_cast<int>(cell.attr.flash), static_cast<int>(*w.flash));
            }
            if (w.conceal) {
                EXPECT_EQ(cell.attr.conceal, *w.conceal);
            }
            if (w.underline) {
                EXPECT_EQ(cell.attr.underline, *w.underline);
            }
            if (w.inverted) {
                EXPECT_EQ(cell.attr.inverted, *w.inverted);
            }
            if (w.set) {
                // The set is read from the resolved glyph, not from a stored field. A serial
                // mosaic row therefore reports mosaic for codes 20 to 3F and 60 to 7F, and primary
                // for the letters between them.
                EXPECT_EQ(static_cast<int>(glyphof(cell).set), static_cast<int>(*w.set));
            }
            if (w.paper) {
                EXPECT_EQ(paper(d, w.row, w.column), *w.paper);
            }
        }
    }
}

// The cursor position the whole input must leave, counted from 1; the screen keeps it from 0,
// hence the + 1 in the check.
struct CursorCase {
    const char* what;
    const char* input;
    int row, column;
};

// Each case decodes on its own. Only the final position is compared, so a wrong intermediate move
// that ends in the right place passes.
void checkcursor(const std::vector<CursorCase>& cases) {
    for (const auto& c : cases) {
        Decoder d = decode(bytes(c.input));
        EXPECT_EQ(d.screen.row + 1, c.row) << c.what;
        EXPECT_EQ(d.screen.column + 1, c.column) << c.what;
    }
}

// The dots of the glyph in a cell (12 x 10) as the library draws it, as
// text: '#' foreground, '.' background; for a character the service defined
// in four or sixteen colours, a letter a+n for colour number n (the palette
// made unique first, so that each colour names one number).
std::string dotrow(const Decoder& d, int row, int column, int y) {
    // A copy, so that rewriting the palette below changes neither the decoder nor later calls with
    // it.
    Screen s = d.screen;
    // Makes all 32 entries distinct: red is n % 16, green is 1 or 2, and blue is 9. Entry 17, for
    // example, becomes (1, 2, 9). No entry then equals another, so a colour found in the dots
    // names exactly one number.
    for (int n = 0; n < 32; ++n) s.palette[n] = Rgb{static_cast<std::uint8_t>(n % 16), static_cast<std::uint8_t>(1 + n / 16), 9};
    // The cursor is left out so that the cell under it is drawn in its own colours, not marked.
    Look l = look(s, row - 1, column - 1, LookOptions{.cursor = false});
    // A letter's look carries no dot picture that can be compared. The string "letter" makes any
    // expected row of dots differ visibly.
    if (l.letter) return "letter";
    // Only DRCS codes 0x21 to 0x7E have a slot, drcs[code - 0x21], which is 0 to 93. Only
    // characters defined in more than two colours are written as letters; two-colour ones use '#'
    // and '.'.
    bool colours = l.glyph.set == Set::drcs && l.glyph.code >= 0x21 && l.glyph.code <= 0x7E &&
                   s.drcs[l.glyph.code - 0x21].colours > 2;
    std::string out;
    for (int x = 0; x < 12; ++x) {
        // The dots are row-major, twelve to a row, so dot x of row y is y * 12 + x.
        Rgb c = l.dots[y * 12 + x];
        // Foreground is tested first, so a cell whose foreground and background are the same
        // colour reads all '#'. A dot in neither colour reads '?'.
        char shown = c == l.fg ? '#' : c == l.bg ? '.' : '?';
        // For a many-colour character, the letter of the matching palette number replaces the
        // mark: palette[2] gives 'c'. Because the palette was made unique, at most one number
        // matches.
        for (int n = 0; n < 32 && colours; ++n)
            if (s.palette[n] == c) shown = static_cast<char>('a' + n);
        out.push_back(shown);
    }
    return out;
}

// Address bytes are 0x40 plus the count, so 1F 58 68 is row 24 (0x58 - 0x40) and column 40 (0x68 -
// 0x40), and 1F 59 41 asks for row 25, which is ignored.
TEST(CeptCursor, moves_and_addresses_wrap_at_the_screen_edges) {
    checkcursor({
        {"APA row 1 column 1", "1F 41 41", 1, 1},
        {"APA row 24 column 40", "1F 58 68", 24, 40},
        {"APF past column 40 goes to column 1 of the next row", "1F 41 68 09", 2, 1},
        {"APB before column 1 goes to column 40 of the row above", "1F 42 41 08", 1, 40},
        {"APB at the home position wraps to the last row", "1E 08", 24, 40},
        {"APD past the last row wraps to the first", "1F 58 45 0A", 1, 5},
        {"APU past the first row wraps to the last", "1F 41 45 0B", 24, 5},
        {"APF past the last cell wraps to the home position", "1F 58 68 09", 1, 1},
        {"APR to column 1 of the same row", "1F 45 50 0D", 5, 1},
        {"APH to the home position", "1F 45 50 1E", 1, 1},
        {"CS puts the cursor home", "1F 45 50 0C", 1, 1},
        {"a character in column 40 leaves the cursor in column 1 below", "1F 43 68 'x'", 4, 1},
        {"an address below row 24 is ignored", "1F 45 45 1F 59 41", 5, 5},
        {"an address right of column 40 is ignored", "1F 45 45 1F 41 69", 5, 5},
        {"an address of row 0 is ignored", "1F 45 45 1F 40 41", 5, 5},
        {"the 20-row format wraps after row 20", "1F 2D 42 1F 54 41 0A", 1, 1},
        {"an address of row 21 is ignored in the 20-row format", "1F 2D 42 1F 45 45 1F 55 41", 5, 5},
        {"wrap-around off keeps the cursor on the last row", "1F 2D 71 1F 58 41 0A", 24, 1},
        {"wrap-around off keeps the cursor on the first row", "1F 2D 71 1F 41 41 0B", 1, 1},
        {"the text after the format is not taken for it", "1F 2D 'A'", 1, 2},
        {"CAN leaves the cursor where it is", "'ABCDE' 1F 41 43 18", 1, 3},
        {"INI and TER are shown as * and #", "13 1C", 1, 3},
        {"a double-width character moves two columns", "1B 22 41 8E 'A'", 1, 3},
    });
}

// The parameters of 9B 35 3B 31 30 55 are the ASCII digits "5;10", which make rows 5 to 10 the
// scroll area.
TEST(CeptCursor, a_scroll_area_scrolls_instead_of_wrapping) {
    // Rows 5-10 scroll; the cursor at their foot moving down scrolls them up.
    Decoder d = decode(bytes("9B 35 3B 31 30 55 1F 45 41 'top' 1F 4A 41 'A' 1F 4A 41 0A"));
    // Moving down from row 10, the area's foot, keeps the cursor there. The 'A' written in row 10
    // has moved up to row 9, and row 10 is blank.
    EXPECT_EQ(d.screen.row + 1, 10);
    EXPECT_EQ(shown(d, 9, 1), "A");
    EXPECT_EQ(shown(d, 10, 1), " ");
    // The text written in row 5, the area's head, went out of the area when it scrolled up.
    EXPECT_EQ(shown(d, 5, 1), " ");  // "top" scrolled out of the area
    feed(d, bytes("1F 45 41 0B"));  // at the area's head moving up scrolls it down
    // Moving up from row 5 scrolled the area down one row, so the 'A' is back in row 10 and row 5
    // is blank again.
    EXPECT_EQ(d.screen.row + 1, 5);
    EXPECT_EQ(shown(d, 10, 1), "A");
    EXPECT_EQ(shown(d, 5, 1), " ");
    // Outside the area the cursor wraps as usual.
    feed(d, bytes("1F 58 41 0A"));
    // Row 24 lies outside the area, so moving down from it wraps to row 1 instead of scrolling.
    EXPECT_EQ(d.screen.row + 1, 1);
    // Scrolling off: at the area's foot the cursor leaves it.
    feed(d, bytes("9B 33 60 1F 4A 41 0A"));
    // With scrolling off, moving down from row 10 goes on to row 11 and does not scroll.
    EXPECT_EQ(d.screen.row + 1, 11);
    // Explicit scrolling up and down, and clearing the area.
    Decoder e = decode(bytes("9B 32 3B 34 55 1F 43 41 'C' 9B 30 60"));
    EXPECT_EQ(shown(e, 2, 1), "C");
    // Each 9B 31 60 moves the area's contents down one row, so two of them take the 'C' from row 2
    // to row 4, the area's foot.
    feed(e, bytes("9B 31 60 9B 31 60"));
    EXPECT_EQ(shown(e, 4, 1), "C");
    // After 9B 31 3B 31 56, moving down from row 4 reaches row 5, and the 'C' in row 4 stays where
    // it is.
    feed(e, bytes("9B 31 3B 31 56 1F 44 41 0A"));
    EXPECT_EQ(e.screen.row + 1, 5);
    EXPECT_EQ(shown(e, 4, 1), "C");
}

TEST(CeptCursor, cursor_on_and_off) {
    // A new decoder starts with the cursor off. 11 turns it on, and 14 or a full reset (1F 2F 41)
    // turns it off again.
    EXPECT_FALSE(decode("").screen.cursoron);
    EXPECT_TRUE(decode(bytes("11")).screen.cursoron);
    EXPECT_FALSE(decode(bytes("11 14")).screen.cursoron);
    EXPECT_FALSE(decode(bytes("11 1F 2F 41")).screen.cursoron);
}

// Serial resets leave each colour code in a cell of its own, parallel resets let the colour travel
// with the cursor, and the service break (1F 2F 40 58) writes row 24, after which 1F 2F 4F
// restores the modes and sets in force before it.
TEST(CeptResets, resets_and_the_service_break) {
    check({
        {"a full reset clears the screen", "'A' 1F 2F 41", {{1, 1, " "}}},
        {"serial after a serial reset: the colour code takes a cell", "1F 2F 41 81 'A'",
         {{1, 1, " ", 7}, {1, 2, "A", 1}}},
        {"parallel after a parallel reset: the colour travels, no cell taken", "1F 2F 42 81 'A'",
         {{1, 1, "A", 1}}},
        {"a full reset brings the primary set back", "1B 28 63 1F 2F 41 21", {{1, 1, "!", {}, {}, {}, {}, {}, {}, {}, {}, Set::primary}}},
        {"a limited reset brings the sets back, the screen stays", "'X' 0E 1F 2F 43 21",
         {{1, 1, "X"}, {1, 2, "!"}}},
        {"a limited parallel reset selects the parallel attributes", "1F 2F 44 81 'A'", {{1, 1, "A", 1}}},
        {"a limited reset brings back the default parallel attributes", "1B 22 41 91 83 1F 2F 44 'A'",
         {{1, 1, "A", 7, TRANSPARENT}}},
        {"the daemon's notice is a full parallel reset and text", "'page' 1F 2F 42 'Server killed !' 0D 0A",
         {{1, 1, "S", 7}, {1, 15, "!"}, {1, 16, " "}}},
        {"the service break writes its row with the default sets, white, serial",
         "1B 22 41 1B 28 63 9B 31 40 82 1F 45 4A 1F 2F 40 58 'Hi' 81 'R' 1F 2F 4F 21 82 22",
         {{24, 1, "H", 7}, {24, 2, "i"}, {24, 4, "R", 1},
          // back: the mosaic set in G0, parallel mode, table 1
          {5, 10, "\U0001FB00", 10}, {5, 11, "\U0001FB01", 10}}},
        {"a return without a break changes nothing", "1F 45 45 1F 2F 4F 'A'", {{5, 5, "A"}}},
        {"an unknown reset is skipped with its byte", "1F 2F 45 'A'", {{1, 1, "A"}}},
    });
    // The palette comes back with a full reset.
    Decoder d = decode(bytes("1F 26 20 1F 26 31 37 40 40"));
    // 1F 26 31 37 starts at colour number 17, and 40 40 is the colour (0, 0, 0): every colour bit
    // of both bytes is zero.
    EXPECT_EQ(d.screen.palette[17], (Rgb{0, 0, 0}));
    feed(d, bytes("1F 2F 41"));
    // Colour 17 is entry 1 of table 2, and table 2 copies table 0, where entry 1 is red, so a full
    // reset brings back (15, 0, 0).
    EXPECT_EQ(d.screen.palette[17], (Rgb{15, 0, 0}));
}

TEST(CeptSets, each_set_and_each_shift) {
    const Set P = Set::primary, M = Set::mosaic, S = Set::supplementary, G3 = Set::smooth, D = Set::drcs;
    // A Want for row 1 that checks only the text and the set; the eight {} pass over fg to
    // inverted.
    auto in = [](int col, const char* text, Set set) {
        return Want{1, col, text, {}, {}, {}, {}, {}, {}, {}, {}, set};
    };
    check({
        {"the primary set: ASCII, 24 the currency sign", "'A$z'", {in(1, "A", P), in(2, "¤", P), in(3, "z", P)}},
        {"SO: the block mosaics of G1, bit 0 upper left", "0E 21", {in(1, "\U0001FB00", M)}},
        {"bit 6 is the lower right sextant", "0E 60", {in(1, "\U0001FB1E", M)}},
        {"the left column (bits 0, 2, 4) and the full block", "0E 35 7F", {in(1, "▌", M), in(2, "█", M)}},
        {"G1 40-5F: smooth mosaics, no letters; 5F the full block", "0E 41 45 5F",
         {in(1, "\U0001FB3D", M), in(2, "◣", M), in(3, "█", M)}},
        {"SI: G0 back", "0E 0F 21", {in(1, "!", P)}},
        {"SS2: one character from G2", "19 24 24", {in(1, "$", S), in(2, "¤", P)}},
        {"G2: sharp s, copyright, pound", "19 7B 19 53 19 23", {in(1, "ß", S), in(2, "©", S), in(3, "£", S)}},
        {"the right half is G2 by default", "A3 FB", {in(1, "£", S), in(2, "ß", S)}},
        {"LS2: G2 into the left half", "1B 6E 23 23", {in(1, "£", S), in(2, "£", S)}},
        {"LS3: G3 into the left half", "1B 6F 51", {in(1, "─", G3)}},
        {"SS3: one character from G3", "1D 51 21", {in(1, "─", G3), in(2, "!", P)}},
        {"LS1R: G1 into the right half", "1B 7E A1 21", {in(1, "\U0001FB00", M), in(2, "!", P)}},
        {"LS3R: G3 into the right half", "1B 7C D1", {in(1, "─", G3)}},
        {"LS2R: G2 back into the right half", "1B 7E 1B 7D A3", {in(1, "£", S)}},
        {"designate the supplementary set into G0", "1B 28 62 24", {in(1, "$", S)}},
        {"designate the smooth mosaics into G1", "1B 29 64 0E 51", {in(1, "─", G3)}},
        {"designate the mosaics into G0, then the primary set back", "1B 28 63 21 1B 28 40 21",
         {in(1, "\U0001FB00", M), in(2, "!", P)}},
        {"designate the DRCS into G0", "1B 28 20 40 21", {in(1, "\u25A6", D)}},
        {"designate the DRCS into G3 and shift once", "1B 2B 20 40 1D 22 22",
         {in(1, "\u25A6", D), in(2, "\"", P)}},
    });
}

TEST(CeptSerial, attributes_take_effect_at_the_right_cell) {
    const Size N = Size::normal, DH = Size::doubleheight;
    // A Want that checks text, flash, conceal and underline. The four {} pass over fg, bg, size
    // and piece, and an empty optional leaves a flag unchecked.
    auto flag = [](int row, int col, const char* text, std::optional<Flash> flash, std::optional<bool> conceal,
                   std::optional<bool> underline) {
        return Want{row, col, text, {}, {}, {}, {}, flash, conceal, underline};
    };
    check({
        {"a colour takes a cell and colours the next", "81 'A'", {{1, 1, " ", 7}, {1, 2, "A", 1}}},
        {"it does not colour what came before", "'A' 81 'B'", {{1, 1, "A", 7}, {1, 3, "B", 1}}},
        {"new background: the foreground colour, from its own cell", "81 9D 'A'",
         {{1, 2, " ", 1, 1}, {1, 3, "A", 1, 1}}},
        {"black background, from its own cell", "81 9D 'A' 9C 'B'", {{1, 4, " ", 1, 0}, {1, 5, "B", 1, 0}}},
        {"the colour table selects the colours of the codes", "9B 32 40 84 'A'", {{1, 2, "A", 20}}},
        {"flash from the next cell, steady from its own", "88 'A' 89 'B'",
         {flag(1, 1, " ", Flash::steady, {}, {}), flag(1, 2, "A", Flash::normal, {}, {}),
          flag(1, 3, " ", Flash::steady, {}, {}), flag(1, 4, "B", Flash::steady, {}, {})}},
        {"conceal from its own cell, ended by a colour after its cell", "98 'A' 82 'B'",
         {flag(1, 1, " ", {}, true, {}), flag(1, 2, "A", {}, true, {}), flag(1, 3, " ", {}, true, {}),
          flag(1, 4, "B", {}, false, {})}},
        {"underline on and off from their own cells", "9A 'A' 99 'B'",
         {flag(1, 1, " ", {}, {}, true), flag(1, 2, "A", {}, {}, true), flag(1, 3, " ", {}, {}, false)}},
        {"double height from the next cell, covering the row below; normal size from its own",
         "1F 43 41 8D 'A' 8C 'B'",
         {{3, 1, " ", {}, {}, N}, {3, 2, "A", {}, {}, DH, PIECEUPPER}, {4, 2, "A", {}, {}, DH, 0},
          {2, 2, " ", {}, {}, N}, {3, 3, " ", {}, {}, N}, {3, 4, "B", {}, {}, N}}},
        {"the attributes end with the row", "81 'A' 1F 42 41 'B'", {{2, 1, "B", 7}}},
        {"an addressed position takes the attributes to its left", "81 'A' 1F 41 4A 'B'", {{1, 10, "B", 1}}},
        {"a position before the colour does not", "'xx' 81 'A' 1F 41 41 'B'", {{1, 1, "B", 7}}},
        {"a row wrapped into starts with white", "1F 41 66 81 'ABC'", {{1, 40, "B", 1}, {2, 1, "C", 7}}},
    });
}

// The mosaic colour codes 91 to 97 switch the rest of the row to the L set, in which 40 to 5F
// remain letters.
TEST(CeptSerial, mosaic_colours_draw_the_row_in_the_L_set) {
    const Set P = Set::primary, M = Set::mosaic;
    auto in = [](int col, const char* text, int fg, Set set) {
        return Want{1, col, text, fg, {}, {}, {}, {}, {}, {}, {}, set};
    };
    check({
        {"mosaic colour: 20-3F and 60-7F as mosaics, 40-5F letters", "92 21 41 60",
         {in(1, " ", 7, P), in(2, "\U0001FB00", 2, M), in(3, "A", 2, P), in(4, "\U0001FB1E", 2, M)}},
        {"an alphanumeric colour ends it", "92 21 87 21", {in(4, "!", 7, P)}},
        {"invoking a set into the left half ends it", "92 21 0F 21", {in(3, "!", 2, P)}},
        {"the row's end ends it", "92 21 1F 42 41 21", {{2, 1, "!", 7}}},
        {"clearing the screen ends it", "92 0C 21", {in(1, "!", 7, P)}},
        {"hold mosaic: attribute cells show the last mosaic", "92 7F 9E 81 'x'",
         {in(3, "█", 2, M), in(4, "█", 2, M), in(5, "x", 1, P)}},
        {"release mosaic: from the next cell, blank again", "92 7F 9E 9F 83",
         {in(3, "█", 2, M), in(4, "█", 2, M), in(5, " ", 2, M)}},
        {"without hold the attribute cells are blank", "92 7F 93", {in(3, " ", 2, M)}},
        {"the mosaic codes of G1 drawn in the row too", "92 0E 21", {in(2, "\U0001FB00", 2, M)}},
    });
    // Separated mosaics: the same glyph with the underline attribute, drawn
    // with gaps.
    Decoder d = decode(bytes("92 9A 7F 99 7F"));
    // 92 takes cell 1, 9A cell 2, 7F is written in cell 3, 99 takes cell 4 and 7F is written in
    // cell 5. Only cell 3 is inside the underline span, so only it is separated.
    EXPECT_TRUE(at(d, 1, 3).attr.underline);
    EXPECT_FALSE(at(d, 1, 5).attr.underline);
    // In dotrow, '#' is foreground. A separated block leaves a gap at its edges, so its corner dot
    // is background, while the contiguous block fills it.
    EXPECT_EQ(dotrow(d, 1, 5, 0)[0], '#');  // contiguous: the upper left corner
    EXPECT_EQ(dotrow(d, 1, 3, 0)[0], '.');  // separated: the gap
    EXPECT_EQ(dotrow(d, 1, 3, 1)[2], '#');
    EXPECT_EQ(dotrow(d, 1, 5, 2)[5], '#');  // inside the upper left block, at its edge
    EXPECT_EQ(dotrow(d, 1, 3, 2)[5], '.');
}

TEST(CeptParallel, attributes_travel_with_the_cursor) {
    const Size N = Size::normal, DW = Size::doublewidth, DS = Size::doublesize;
    // A double-size character's upper right cell carries both bits, R | U.
    const int R = PIECERIGHT, U = PIECEUPPER;
    check({
        {"a foreground colour takes no cell", "1B 22 41 81 'A'", {{1, 1, "A", 1}}},
        {"foreground and background on every character after them", "1B 22 41 81 94 'AB'",
         {{1, 1, "A", 1, 4}, {1, 2, "B", 1, 4}}},
        {"they go with the cursor to another row", "1B 22 41 81 'A' 1F 45 41 'B'", {{5, 1, "B", 1}}},
        {"transparent background", "1B 22 41 94 9E 'A'", {{1, 1, "A", {}, TRANSPARENT}}},
        {"inverted and normal polarity", "1B 22 41 9D 'A' 9C 'B'",
         {{1, 1, "A", {}, {}, {}, {}, {}, {}, {}, true}, {1, 2, "B", {}, {}, {}, {}, {}, {}, {}, false}}},
        {"conceal and stop conceal", "1B 22 41 98 'A' 9F 'B'",
         {{1, 1, "A", {}, {}, {}, {}, {}, true}, {1, 2, "B", {}, {}, {}, {}, {}, false}}},
        {"flash and steady", "1B 22 41 88 'A' 89 'B'",
         {{1, 1, "A", {}, {}, {}, {}, Flash::normal}, {1, 2, "B", {}, {}, {}, {}, Flash::steady}}},
        {"double width: two cells, the right half in the second", "1B 22 41 8E 'A' 8C 'B'",
         {{1, 1, "A", {}, {}, DW, 0}, {1, 2, "A", {}, {}, DW, R}, {1, 3, "B", {}, {}, N, 0}}},
        {"double size: four cells, upwards and to the right", "1B 22 41 1F 43 41 8F 'A'",
         {{3, 1, "A", {}, {}, DS, 0}, {3, 2, "A", {}, {}, DS, R}, {2, 1, "A", {}, {}, DS, U},
          {2, 2, "A", {}, {}, DS, R | U}}},
        {"double height in row 1 has no room: normal", "1B 22 41 8D 'A'", {{1, 1, "A", {}, {}, N, 0}}},
        {"double width in column 40 has no room: normal", "1B 22 41 1F 43 68 8E 'A'", {{3, 40, "A", {}, {}, N}}},
        {"double size in row 1 grows only to the right", "1B 22 41 8F 'A'",
         {{1, 1, "A", {}, {}, DW, 0}, {1, 2, "A", {}, {}, DW, R}}},
        {"the colour table", "1B 22 41 9B 32 40 81 9B 33 40 92 'A'", {{1, 1, "A", 17, 26}}},
        {"mosaic codes in parallel mode are backgrounds, not the L set", "1B 22 41 92 21",
         {{1, 1, "!", 7, 2}}},
    });
}

// 9B 3n 41 selects flash mode n. In parallel mode the mode stays with each character written until
// another code changes it.
TEST(CeptFlash, the_flash_modes_are_kept_with_each_character) {
    auto mode = [](int col, const char* text, Flash f) { return Want{1, col, text, {}, {}, {}, {}, f}; };
    check({
        {"parallel: each mode travels with the cursor until changed",
         "1B 22 41 9B 30 41 'A' 9B 31 41 'B' 9B 32 41 'C' 9B 33 41 'D' 9B 34 41 'E' 9B 35 41 'F' 9B 36 41 'GG' 89 'H'",
         {mode(1, "A", Flash::inverted), mode(2, "B", Flash::tables), mode(3, "C", Flash::fast1),
          mode(4, "D", Flash::fast2), mode(5, "E", Flash::fast3), mode(6, "F", Flash::right),
          mode(7, "G", Flash::left), mode(8, "G", Flash::left), mode(9, "H", Flash::steady)}},
        {"parallel: plain flash after a mode", "1B 22 41 9B 30 41 'A' 88 'B'",
         {mode(1, "A", Flash::inverted), mode(2, "B", Flash::normal)}},
        {"serial: from the cursor on, taking no cell, to the row's end", "'x' 9B 32 41 'A' 1F 42 41 'B'",
         {mode(1, "x", Flash::steady), mode(2, "A", Flash::fast1), {2, 1, "B", {}, {}, {}, {}, Flash::steady}}},
        {"serial: steady from its own cell", "9B 35 41 'A' 89 'B'",
         {mode(1, "A", Flash::right), mode(2, " ", Flash::steady), mode(3, "B", Flash::steady)}},
        {"a mode that is not one is skipped", "1B 22 41 9B 37 41 'A'", {mode(1, "A", Flash::steady)}},
    });
}

// 1B 23 21 applies to the cursor's row and 1B 23 20 to the whole screen. The byte after them is a
// code such as 41 for the foreground colour 1 or 54 for the background colour 4.
TEST(CeptRows, whole_row_and_whole_screen_attributes) {
    check({
        {"foreground of the row's characters", "'AB' 1B 23 21 41 1F 42 41 'C'",
         {{1, 1, "A", 1}, {1, 2, "B", 1}, {2, 1, "C", 7}}},
        {"background of the row, beneath later characters too", "1B 23 21 54 'A'",
         {{1, 1, "A", {}, TRANSPARENT, {}, {}, {}, {}, {}, {}, {}, Rgb{0, 0, 15}},
          {1, 40, " ", {}, {}, {}, {}, {}, {}, {}, {}, {}, Rgb{0, 0, 15}},
          {2, 1, " ", {}, {}, {}, {}, {}, {}, {}, {}, {}, Rgb{0, 0, 0}}}},
        {"the colour table applies", "9B 31 40 1B 23 21 42", {{1, 1, " ", 10}}},
        {"conceal and reveal the row", "'A' 1B 23 21 58", {{1, 1, "A", {}, {}, {}, {}, {}, true}}},
        {"conceal off", "'A' 1B 23 21 58 1B 23 21 5F", {{1, 1, "A", {}, {}, {}, {}, {}, false}}},
        {"flash in the row", "'A' 1B 23 21 48", {{1, 1, "A", {}, {}, {}, {}, Flash::normal}}},
        {"steady in the row", "88 'A' 1B 23 21 49", {{1, 2, "A", {}, {}, {}, {}, Flash::steady}}},
        {"underline in the row", "'A' 1B 23 21 5A", {{1, 1, "A", {}, {}, {}, {}, {}, {}, true}}},
        {"inverted polarity in the row", "'A' 1B 23 21 5D", {{1, 1, "A", {}, {}, {}, {}, {}, {}, {}, true}}},
        {"normal size in the row", "1B 22 41 1F 43 41 8D 'A' 1B 23 21 4C",
         {{3, 1, "A", {}, {}, Size::normal, 0}}},
        {"the screen's codes other than its background reach every row", "'A' 1F 58 41 'B' 1B 23 20 42",
         {{1, 1, "A", 2}, {24, 1, "B", 2}}},
    });
    // 54 is background code 0x50 + 4, so the screen background becomes palette 4, which is blue.
    Decoder d = decode(bytes("1B 23 20 54"));
    EXPECT_EQ(d.screen.screenbg, 4);
    EXPECT_EQ(paper(d, 3, 3), (Rgb{0, 0, 15}));  // transparent cells show it
    // 5E makes the screen background transparent. With nothing beneath it, a transparent cell then
    // draws black.
    feed(d, bytes("1B 23 20 5E"));
    EXPECT_EQ(paper(d, 3, 3), (Rgb{0, 0, 0}));   // a transparent screen: black
}

TEST(CeptRows, a_window_shows_the_plane_beneath_the_screen_background) {
    // The screen blue; rows 3 and 4 in a window (start in row 3, another
    // start in row 4, end in row 5): there the screen background is
    // transparent, and with no video beneath it, black. A row's own
    // background and a cell's own still show in the window.
    const Rgb BLUE{0, 0, 15}, BLACK{0, 0, 0}, RED{15, 0, 0}, GREEN{0, 15, 0};
    // A case where only the drawn background of column 1 in the listed rows is checked.
    struct WindowCase {
        const char* what;
        const char* input;
        std::vector<std::pair<int, Rgb>> rows;  // row and the paper of its column 1
    };
    // In these inputs, 4B starts a window in the cursor's row and 4A ends it in the cursor's row,
    // both after 1B 23 21; 1B 23 20 4B opens a window for the whole screen.
    const std::vector<WindowCase> cases{
        {"start and end", "1B 23 20 54 1F 43 41 1B 23 21 4B 1F 44 41 1B 23 21 4B 1F 45 41 1B 23 21 4A",
         {{2, BLUE}, {3, BLACK}, {4, BLACK}, {5, BLUE}}},
        {"the row's own background shows in it", "1B 23 20 54 1F 43 41 1B 23 21 4B 1B 23 21 51",
         {{3, RED}, {4, BLUE}}},
        {"so does a cell's", "1B 23 20 54 1F 43 41 1B 23 21 4B 1B 22 41 92 'x'", {{3, GREEN}}},
        {"for the whole screen", "1B 23 20 54 1B 23 20 4B", {{1, BLACK}, {24, BLACK}}},
        {"a cleared screen has none", "1B 23 20 54 1F 43 41 1B 23 21 4B 0C", {{3, BLUE}}},
        {"the window goes with its row when the area scrolls",
         "1B 23 20 54 9B 32 3B 35 55 1F 43 41 1B 23 21 4B 9B 30 60", {{2, BLACK}, {3, BLUE}, {5, BLUE}}},
    };
    for (const WindowCase& c : cases) {
        // Each input is decoded fresh, and only the listed rows are checked, since unlisted rows
        // keep the screen colour.
        Decoder d = decode(bytes(c.input));
        for (auto [row, want] : c.rows) EXPECT_EQ(paper(d, row, 1), want) << c.what << ", row " << row;
    }
}

TEST(CeptPlanes, transparent_backgrounds_show_the_planes_beneath) {
    const Rgb black{0, 0, 0}, red{15, 0, 0}, green{0, 15, 0}, blue{0, 0, 15};
    // This local paper builds a Want that checks only the text and the drawn background, and it
    // hides the file's paper function inside this test.
    auto paper = [](int row, int col, const char* text, Rgb colour) {
        return Want{row, col, text, {}, {}, {}, {}, {}, {}, {}, {}, {}, colour};
    };
    check({
        {"a transparent character background over a row colour: the row colour",
         "1B 23 20 51 1B 22 41 1B 23 21 54 9E 'A'", {paper(1, 1, "A", blue), paper(1, 2, " ", blue)}},
        {"a row without its own colour shows the screen's", "1B 23 20 51 1B 23 21 54",
         {paper(1, 3, " ", blue), paper(2, 3, " ", red)}},
        {"the row colour set after the characters lies beneath them too", "'AB' 1B 23 21 52",
         {paper(1, 1, "A", green), paper(1, 2, "B", green)}},
        {"an opaque character background covers the row colour", "1B 22 41 1B 23 21 54 91 'A'",
         {paper(1, 1, "A", red), paper(1, 2, " ", blue)}},
        {"a transparent row over a transparent screen: black", "1B 23 21 54 1B 23 21 5E", {paper(1, 5, " ", black)}},
        {"a transparent row shows the screen colour", "1B 23 20 52 1B 23 21 54 1B 23 21 5E",
         {paper(1, 5, " ", green)}},
    });
}

// A code followed by 08 (cursor back) lets the next code share its cell. The cell takes the effect
// of all the stacked codes, and the character written after them does too.
TEST(CeptSerial, codes_stack_in_one_cell) {
    const Size DH = Size::doubleheight;
    check({
        {"81 08 9D 08 87: white text on red", "81 08 9D 08 87 'AB'",
         {{1, 1, " ", {}, 1}, {1, 2, "A", 7, 1}, {1, 3, "B", 7, 1}}},
        {"83 08 8D 08: yellow double-height text from that cell", "83 08 8D 08 'T'",
         {{1, 1, "T", 3, {}, DH, PIECEUPPER}, {2, 1, "T", 3, {}, DH, 0}}},
        {"a character written back into a code's cell keeps the code's colour", "82 08 'A' 'B'",
         {{1, 1, "A", 2}, {1, 2, "B", 2}}},
        {"the frame of today's pages: row 1 white on transparent",
         "1F 2D 1F 2F 43 1E 9B 31 40 80 08 9D 08 9B 30 40 87 'Hi'",
         {{1, 1, " ", {}, TRANSPARENT}, {1, 2, "H", 7, TRANSPARENT}, {1, 3, "i", 7, TRANSPARENT}}},
        {"new background: the foreground colour number with its table", "9B 31 40 82 9D 'A'",
         {{1, 3, "A", 10, 10}}},
        {"stop conceal in serial mode takes no cell", "98 'A' 9B 42 'B'",
         {{1, 2, "A", {}, {}, {}, {}, {}, true}, {1, 3, "B", {}, {}, {}, {}, {}, false}}},
    });
}

// Parallel double height grows into the row above, while serial double height grows into the row
// below. Blanks written later into the covered cells leave the enlarged character there.
TEST(CeptEnlarged, enlarged_characters_cover_their_rows_and_stay) {
    const Size N = Size::normal, DH = Size::doubleheight;
    const int U = PIECEUPPER;
    check({
        {"parallel: double height covers the row above", "1B 22 41 1F 43 41 8D 'T' 8C",
         {{3, 1, "T", {}, {}, DH, 0}, {2, 1, "T", {}, {}, DH, U}, {4, 1, " ", {}, {}, N}}},
        {"parallel: the page's title form, down, text, normal, up", "1B 22 41 1F 42 41 8D 0A 'Ti' 8C 0B 'x'",
         {{2, 1, "T", {}, {}, DH, U}, {3, 1, "T", {}, {}, DH, 0}, {3, 2, "i", {}, {}, DH, 0}, {2, 3, "x", {}, {}, N}}},
        {"parallel: spaces written later into the lower cells leave it", "1B 22 41 1F 43 41 8D 'T' 8C 1F 43 41 '  '",
         {{3, 1, "T", {}, {}, DH, 0}, {2, 1, "T", {}, {}, DH, U}}},
        {"serial: double height covers the row below", "1F 43 41 8D 'T'",
         {{3, 2, "T", {}, {}, DH, U}, {4, 2, "T", {}, {}, DH, 0}, {2, 2, " ", {}, {}, N}}},
        {"serial: a row of spaces written below leaves it", "1F 43 41 8D 'T' 1F 44 41 '   '",
         {{3, 2, "T", {}, {}, DH, U}, {4, 2, "T", {}, {}, DH, 0}, {4, 3, " ", {}, {}, N}}},
        {"serial: in the last row there is no room: normal", "1F 58 41 8D 'T'", {{24, 2, "T", {}, {}, N, 0}}},
        {"a character written into the upper cell replaces it, the lower cell blank",
         "1B 22 41 1F 43 41 8D 'T' 8C 1F 42 41 'x'", {{2, 1, "x", {}, {}, N, 0}, {3, 1, " ", {}, {}, N, 0}}},
        {"serial: the row's double height still holds where the cursor comes back",
         "1F 43 41 8D 'T' 1F 43 42 'x'", {{3, 2, "x", {}, {}, DH, U}, {4, 2, "x", {}, {}, DH, 0}}},
        {"clearing the screen clears it", "1F 43 41 8D 'T' 0C", {{4, 2, " ", {}, {}, N, 0}}},
    });
}

// G2 is reached by 19 (SS2) before each code. The expected text is the corrected character, not
// the plain table entry.
TEST(CeptSets, corrections_to_the_supplementary_and_primary_sets) {
    check({
        {"56-5B and 65 of G2 are empty", "19 56 19 57 19 58 19 5B 19 65 'x'",
         {{1, 1, " "}, {1, 2, " "}, {1, 3, " "}, {1, 4, " "}, {1, 5, " "}, {1, 6, "x"}}},
        {"G2 49, the second diaeresis, is the umlaut", "19 49 61 19 49 4F", {{1, 1, "ä"}, {1, 2, "Ö"}}},
        {"G2 4C underlines the next letter", "19 4C 61", {{1, 1, "a\u0332"}}},
        {"primary 7E is the overline", "7E", {{1, 1, "‾"}}},
    });
}

TEST(CeptSwitchedOn, a_new_decoder_draws_before_any_reset) {
    // As made, before any byte: the default palette, sets and attributes,
    // the same as after a full reset.
    Decoder fresh;
    // fresh is fed without any reset, and its screen must equal that of decode on the same bytes.
    feed(fresh, bytes("'A' 0E 21 1B 22 41 82 'B' 83"));
    Decoder afterreset = decode(bytes("'A' 0E 21 1B 22 41 82 'B' 83"));
    // The default foreground is white and the default background black, both full intensity on the
    // 0 to 15 scale.
    EXPECT_EQ(ink(fresh, 1, 1), (Rgb{15, 15, 15}));
    EXPECT_EQ(paper(fresh, 1, 1), (Rgb{0, 0, 0}));
    // 0E (SO) invokes G1, which must already hold the mosaics on a new decoder, so 21 is the upper
    // left sextant.
    EXPECT_EQ(shown(fresh, 1, 2), "\U0001FB00");
    // After 1B 22 41 (parallel mode), 82 colours the following 'B' green without taking a cell.
    EXPECT_EQ(ink(fresh, 1, 3), (Rgb{0, 15, 0}));
    EXPECT_EQ(fresh.screen.palette, afterreset.screen.palette);
    EXPECT_EQ(fresh.screen.drcscolours, afterreset.screen.drcscolours);
    EXPECT_EQ(fresh.screen.cells, afterreset.screen.cells);
}

TEST(CeptMosaics, each_shape_as_its_character) {
    struct ShapeCase {
        const char* set;  // the shift that selects the set: 0E for G1, 1B 6F for G3
        // The code after the shift, written into the input as two hexadecimal digits.
        int code;
        const char* text;
    };
    const char* G1 = "0E";
    const char* G3 = "1B 6F";
    std::vector<ShapeCase> cases{
        {G1, 0x40, "\U0001FB3C"}, {G1, 0x44, "\U0001FB40"}, {G1, 0x45, "◣"}, {G1, 0x46, "\U0001FB41"},
        {G1, 0x4B, "\U0001FB46"}, {G1, 0x4C, "\U0001FB68"}, {G1, 0x4D, "\U0001FB69"}, {G1, 0x4E, "\U0001FB70"},
        {G1, 0x4F, "\U0001FB95"}, {G1, 0x50, "\U0001FB47"}, {G1, 0x54, "\U0001FB4B"}, {G1, 0x55, "◢"},
        {G1, 0x56, "\U0001FB4C"}, {G1, 0x5B, "\U0001FB51"}, {G1, 0x5C, "\U0001FB6A"}, {G1, 0x5D, "\U0001FB6B"},
        {G1, 0x5E, "\U0001FB75"}, {G1, 0x5F, "█"},
        {G3, 0x21, " "}, {G3, 0x3F, " "}, {G3, 0x40, "┷"}, {G3, 0x41, "┯"}, {G3, 0x42, "┝"}, {G3, 0x43, "┥"},
        {G3, 0x44, "\U0001FBA4"}, {G3, 0x47, "\U0001FBA7"}, {G3, 0x48, "\U0001FBA0"}, {G3, 0x4B, "\U0001FBA3"},
        {G3, 0x4C, "┿"}, {G3, 0x4D, "•"}, {G3, 0x4E, "●"}, {G3, 0x4F, "○"}, {G3, 0x50, "│"}, {G3, 0x51, "─"},
        {G3, 0x52, "┌"}, {G3, 0x55, "┘"}, {G3, 0x5A, "┼"}, {G3, 0x5B, "→"}, {G3, 0x5C, "←"}, {G3, 0x5D, "↑"},
        {G3, 0x5E, "↓"}, {G3, 0x5F, " "}, {G3, 0x60, "\U0001FB52"}, {G3, 0x64, "\U0001FB56"}, {G3, 0x65, "◥"},
        {G3, 0x66, "\U0001FB57"}, {G3, 0x6B, "\U0001FB5C"}, {G3, 0x6C, "\U0001FB6C"}, {G3, 0x6D, "\U0001FB6D"},
        {G3, 0x6E, " "}, {G3, 0x6F, " "}, {G3, 0x70, "\U0001FB5D"}, {G3, 0x75, "◤"}, {G3, 0x7B, "\U0001FB67"},
        {G3, 0x7C, "\U0001FB6E"}, {G3, 0x7D, "\U0001FB6F"}, {G3, 0x7E, " "},
    };
    for (const auto& c : cases) {
        char code[4];
        // bytes() reads each unquoted pair of characters as one hexadecimal byte, so the code must
        // be written as exactly two upper-case digits, such as "4F".
        snprintf(code, sizeof code, "%02X", c.code);
        // Each shape is decoded alone, so it lands at row 1, column 1.
        Decoder d = decode(bytes(std::string(c.set) + " " + code));
        EXPECT_EQ(shown(d, 1, 1), c.text) << c.set << " " << code;
    }
}

TEST(CeptMosaics, the_dots_of_the_shapes) {
    // 12 x 10 dots, '#' foreground, '.' background.
    auto picture = [](const char* input) {
        Decoder d = decode(bytes(input));
        std::vector<std::string> rows;
        for (int y = 0; y < 10; ++y) rows.push_back(dotrow(d, 1, 1, y));
        return rows;
    };
    std::string full(12, '#'), empty(12, '.');
    // G1 5F: every dot.
    EXPECT_EQ(picture("0E 5F"), std::vector<std::string>(10, full));
    // G3 51: the thin horizontal line through the middle, rows 4 and 5 of 10.
    std::vector<std::string> line(10, empty);
    // The line lies on dot rows 4 and 5 of 0 to 9, which are the two rows around the middle of the
    // ten.
    line[4] = line[5] = full;
    EXPECT_EQ(picture("1B 6F 51"), line);
    // G3 50: one dot column through the middle, from top to bottom: the
    // sixth of twelve (the middle falls between two dots; the left one is
    // the choice).
    EXPECT_EQ(picture("1B 6F 50"), std::vector<std::string>(10, ".....#......"));
    // G1 4F: the checker-board, its dots alternating one by one (not in
    // squares of two).
    auto checker = picture("0E 4F");
    // Even rows start with a foreground dot and odd rows with a background dot, so each dot
    // differs from all four of its neighbours.
    for (int y = 0; y < 10; ++y) EXPECT_EQ(checker[y], y % 2 ? ".#.#.#.#.#.#" : "#.#.#.#.#.#.") << "row " << y;
    // G3 48: a thin diagonal from the upper centre to the middle left, as
    // thin as the chosen width makes it (one to three dots a row).
    EXPECT_EQ(picture("1B 6F 48"),
              (std::vector<std::string>{"....###.....", "...##.......", "..##........", ".##.........", "##..........",
                                        "#...........", empty, empty, empty, empty}));
    // G1 4E and 5E: the thin bars of the second and seventh eighths (of
    // 12 dots: 1.5-3 and 9-10.5).
    EXPECT_EQ(picture("0E 4E"), std::vector<std::string>(10, ".##........."));
    EXPECT_EQ(picture("0E 5E"), std::vector<std::string>(10, ".........##."));
    // G1 45 ◣ and 55 ◢: the corners they fill and those they leave.
    auto rows45 = picture("0E 45"), rows55 = picture("0E 55");
    // Each diagonal fills the lower corner on its own side, ◣ the left and ◢ the right, and leaves
    // the opposite upper corner empty.
    EXPECT_EQ(rows45[9][0], '#');
    EXPECT_EQ(rows45[0][11], '.');
    EXPECT_EQ(rows45[9][10], '#');  // the bottom row up to the corner the diagonal meets
    EXPECT_EQ(rows55[9][11], '#');
    EXPECT_EQ(rows55[0][0], '.');
    // G3 60 + k is the exact complement of G1 40 + k, for every k but the
    // bars and the checker (4E, 4F: G3 6E, 6F are empty).
    for (int k = 0; k < 0x1E; ++k) {
        // k 0x0E and 0x0F are the bars and the checker board (G1 4E, 4F), whose G3 partners 6E and
        // 6F are empty.
        if (k == 0x0E || k == 0x0F) continue;
        char g1[16], g3[16];
        snprintf(g1, sizeof g1, "0E %02X", 0x40 + k);
        snprintf(g3, sizeof g3, "1B 6F %02X", 0x60 + k);
        auto a = picture(g1), b = picture(g3);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 12; ++x) EXPECT_NE(a[y][x], b[y][x]) << g1 << " / " << g3 << " at " << x << "," << y;
    }
}

TEST(CeptMosaics, the_L_set_of_a_row_in_mosaic_drawing) {
    const Set P = Set::primary, M = Set::mosaic;
    // A Want for row 1 that expects green (colour 2) and a set, as the L set after 92 gives.
    auto in = [](int col, const char* text, Set set) { return Want{1, col, text, 2, {}, {}, {}, {}, {}, {}, {}, set}; };
    check({
        {"mosaics in 20-3F and 60-7E, letters @ A-Z in 40-5A, 7F the full block", "92 21 40 41 5A 60 7F",
         {in(2, "\U0001FB00", M), in(3, "@", P), in(4, "A", P), in(5, "Z", P), in(6, "\U0001FB1E", M),
          in(7, "█", M)}},
    });
}

// The 32 colour numbers form four tables of eight, so n is entry n % 8 of table n / 8.
TEST(CeptColours, palette_tables_and_redefinition) {
    // Tables 0 and 1 fixed, full and half intensity; 2 and 3 copies of 0.
    Decoder d = decode("");
    EXPECT_EQ(d.screen.palette[1], (Rgb{15, 0, 0}));
    EXPECT_EQ(d.screen.palette[6], (Rgb{0, 15, 15}));
    // 9 is table 1, entry 1: red at half intensity, 7 of 15.
    EXPECT_EQ(d.screen.palette[9], (Rgb{7, 0, 0}));
    EXPECT_EQ(d.screen.palette[15], (Rgb{7, 7, 7}));
    // 20 is table 2, entry 4: blue, since table 2 starts as a copy of table 0.
    EXPECT_EQ(d.screen.palette[20], (Rgb{0, 0, 15}));
    EXPECT_EQ(d.screen.palette[31], (Rgb{15, 15, 15}));
    // (15, 8, 1): 01 1 1 0 1 0 0 = 74, 01 1 0 0 1 0 1 = 65; then (0, 15, 0):
    // 01 0 1 0 0 1 0 = 52, 01 0 1 0 0 1 0 = 52 goes to the next number.
    feed(d, bytes("1F 26 20 1F 26 31 36 74 65 52 52"));
    EXPECT_EQ(d.screen.palette[16], (Rgb{15, 8, 1}));
    EXPECT_EQ(d.screen.palette[17], (Rgb{0, 15, 0}));
    // Only 16 and 17 received colours, so 19 keeps table 2's copy of yellow.
    EXPECT_EQ(d.screen.palette[19], (Rgb{15, 15, 0}));  // untouched
    // Tables 0 and 1 cannot be redefined.
    feed(d, bytes("1F 26 20 1F 26 30 31 74 65"));
    EXPECT_EQ(d.screen.palette[1], (Rgb{15, 0, 0}));
    // A colour redefined after use changes what is on the screen.
    feed(d, bytes("1F 41 41 9B 33 40 83 'A' 1F 26 20 1F 26 32 37 74 65"));
    EXPECT_EQ(at(d, 1, 2).attr.fg, 27);
    // The cell keeps the number 27, and the look reads the palette when drawing, so the
    // redefinition shows on the cell already written.
    EXPECT_EQ(ink(d, 1, 2), (Rgb{15, 8, 1}));
    // Tables 2 and 3 reset.
    feed(d, bytes("1F 26 21"));
    EXPECT_EQ(d.screen.palette[16], (Rgb{0, 0, 0}));
    EXPECT_EQ(d.screen.palette[27], (Rgb{15, 15, 0}));
    // The colours of four-colour DRCS: 4C is table 1 entry 4, 4D table 1
    // entry 5, 5A table 3 entry 2.
    EXPECT_EQ(d.screen.drcscolours, (std::array<std::uint8_t, 4>{0, 1, 2, 3}));
    // 22 20 35 40 makes the following numbers DRCS colours, starting at 1. A byte 0x40 + n gives
    // palette number n: 4C is 12 (table 1, entry 4), 4D is 13, and 5A is 26 (table 3, entry 2).
    feed(d, bytes("1F 26 20 22 20 35 40 1F 26 31 4C 4D 5A"));
    EXPECT_EQ(d.screen.drcscolours, (std::array<std::uint8_t, 4>{0, 12, 13, 26}));
    // A plain colour header makes the next numbers palette colours again.
    feed(d, bytes("1F 26 20 1F 26 31 39 74 65"));
    EXPECT_EQ(d.screen.palette[19], (Rgb{15, 8, 1}));
    // Transparency: colour 8 shows the screen background.
    Decoder t = decode(bytes("1B 23 20 53 1B 22 41 9B 31 40 90 'A'"));
    EXPECT_EQ(at(t, 1, 1).attr.bg, TRANSPARENT);
    EXPECT_EQ(paper(t, 1, 1), (Rgb{15, 15, 0}));
}

TEST(CeptDrcs, every_format_defined_and_used_on_screen) {
    struct DrcsCase {
        const char* what;
        const char* input;  // definitions, then the character shown at row 1, column 1
        std::vector<std::pair<int, std::string>> rows;  // dot row y and its twelve dots
    };
    // Appended to each case: address row 1, column 1, designate the DRCS into G0 (1B 28 20 40),
    // then write 21, the first DRCS code.
    const char* show = " 1F 41 41 1B 28 20 40 21";
    std::vector<DrcsCase> cases{
        {"12 x 10, two colours: left half of row 0", "1F 23 20 47 41 1F 23 21 30 7F 40 20",
         {{0, "######......"}, {1, "............"}, {9, "............"}}},
        {"bit 5 is the leftmost dot of six", "1F 23 20 47 41 1F 23 21 30 60 41",
         {{0, "#..........#"}}},
        {"2D a row of ones, 21 the last row again, 2C a row of zeros, 2F ones to the end",
         "1F 23 20 47 41 1F 23 21 30 2D 21 2C 2F",
         {{0, "############"}, {1, "############"}, {2, "............"}, {3, "############"},
          {9, "############"}}},
        {"2E the last row to the end of the block", "1F 23 20 47 41 1F 23 21 30 2C 60 40 2E",
         {{0, "............"}, {1, "#..........."}, {9, "#..........."}}},
        {"a row cut short by a compression code ends with zeros", "1F 23 20 47 41 1F 23 21 30 7F 2D",
         {{0, "######......"}, {1, "############"}}},
        {"a row cut short by the next character's definition ends with zeros",
         "1F 23 20 47 41 1F 23 21 30 7F 1F 23 22 30 2D", {{0, "######......"}, {1, "............"}}},
        {"12 x 12 in a cell of 10 rows: rows 0-4 and 6-10 (5 and 11 dropped)",
         "1F 23 20 46 41 1F 23 21 30 2C 2C 2C 2C 2C 7F 7F 2C 7F 7F",
         {{4, "............"}, {5, "............"}, {6, "############"}, {9, "............"}}},
        {"6 x 10: each dot two wide", "1F 23 20 4B 41 1F 23 21 30 60 50",
         {{0, "##.........."}, {1, "..##........"}}},
        {"6 x 12", "1F 23 20 4A 41 1F 23 21 30 2C 2C 2C 2C 2C 2C 41",
         {{4, "............"}, {5, "..........##"}}},
        {"6 x 5: each dot two by two", "1F 23 20 4C 41 1F 23 21 30 60 2C 7F",
         {{0, "##.........."}, {1, "##.........."}, {2, "............"}, {4, "############"},
          {5, "############"}, {6, "............"}}},
        {"6 x 6: rows 0 0 1 1 2 3 3 4 4 5", "1F 23 20 4F 41 1F 23 21 30 2C 2C 2C 7F",
         {{3, "............"}, {4, "............"}, {5, "############"}, {6, "############"},
          {7, "............"}}},
        {"four colours: block 30 the high bit, 31 the low bit, the DRCS colours",
         "1F 23 20 47 42 1F 23 21 30 70 40 20 31 58 40 20",
         {{0, "cdbaaaaaaaaa"}, {1, "aaaaaaaaaaaa"}}},
        {"four colours in the colours the service set", "1F 26 20 22 20 35 40 1F 26 30 44 45 46 47 "
                                                        "1F 23 20 47 42 1F 23 21 30 70 40 20 31 58 40 20",
         {{0, "ghfeeeeeeeee"}}},
        {"sixteen colours: four blocks, most significant first, tables 2 and 3",
         "1F 23 20 47 44 1F 23 21 30 60 20 31 20 32 20 33 60 20",
         {{0, "zqqqqqqqqqqq"}}},
    };
    // A worked four-colour row: block 30's byte 70 keeps 110000, setting the high bit of dots 0
    // and 1, and block 31's byte 58 keeps 011000, setting the low bit of dots 1 and 2. Dots 0, 1,
    // 2 then have the values 2, 3, 1, which through the default DRCS colours 0, 1, 2, 3 read
    // "cdb", with 'a' after them.
    for (auto& c : cases) {
        Decoder d = decode(bytes(std::string(c.input) + show));
        // Without a DRCS glyph, dotrow would not show the definition under test, so this case
        // stops here.
        ASSERT_EQ(glyphof(at(d, 1, 1)).set, Set::drcs) << c.what;
        for (auto& [y, want] : c.rows) {
            EXPECT_EQ(dotrow(d, 1, 1, y), want) << c.what << ", dot row " << y;
        }
    }
}

TEST(CeptDrcs, characters_survive_a_full_reset) {
    // Services send their characters once and rely on the decoder keeping
    // them: a full reset (serial or parallel) clears the screen, not them.
    for (const char* reset : {"1F 2F 41", "1F 2F 42"}) {
        Decoder d = decode(bytes(std::string("1F 23 20 47 41 1F 23 21 30 7F 40 2E ") + reset +
                                 " 1B 28 20 40 21"));
        ASSERT_EQ(glyphof(at(d, 1, 1)).set, Set::drcs) << reset;
        EXPECT_EQ(dotrow(d, 1, 1, 0), "######......") << reset;
    }
}

TEST(CeptDrcs, definitions_run_on_and_are_deleted) {
    // More blocks after a character define the next codes.
    Decoder d = decode(bytes("1F 23 20 4C 41 1F 23 21 30 60 20 30 50 20 30 48"));
    // In 6 x 5, a byte's six low bits are one row, bit 5 leftmost. 60 sets dot 0 of code 21, and
    // 20 fills the rest of the block with zeros. Each repeated 30 starts the next code, whose 50
    // and 48 set dots 1 and 2.
    EXPECT_EQ(d.screen.drcs[0].dots[0], 1);
    EXPECT_EQ(d.screen.drcs[1].dots[1], 1);
    EXPECT_EQ(d.screen.drcs[2].dots[2], 1);
    // Only three characters were sent, so code 24 stays undefined and has width 0.
    EXPECT_EQ(d.screen.drcs[3].width, 0);
    // A full block and more data: the next character (6 x 5 is five bytes).
    Decoder f = decode(bytes("1F 23 20 4C 41 1F 23 21 30 40 40 40 40 40 60"));
    EXPECT_EQ(f.screen.drcs[1].width, 6);
    EXPECT_EQ(f.screen.drcs[1].dots[0], 1);
    // A 12-dot format in colour takes two codes per character.
    Decoder c = decode(bytes("1F 23 20 47 42 1F 23 21 30 20 31 20 30 60 20 31 20"));
    EXPECT_EQ(c.screen.drcs[0].width, 12);
    EXPECT_EQ(c.screen.drcs[1].width, 0);
    EXPECT_EQ(c.screen.drcs[2].width, 12);
    EXPECT_EQ(c.screen.drcs[2].dots[0], 2);  // high bit only
    // The last code is 7E: data past it goes nowhere.
    Decoder e = decode(bytes("1F 23 20 4C 41 1F 23 7E 30 60 20 30 60 20 30 60"));
    // 7E is slot 0x7E - 0x21 = 93, the last. The two blocks that follow have no slot and change
    // nothing.
    EXPECT_EQ(e.screen.drcs[93].width, 6);
    // The header with 28 20 40 deletes the loaded set first.
    feed(d, bytes("1F 23 20 28 20 40 4C 41"));
    for (const Drcs& x : d.screen.drcs) EXPECT_EQ(x.width, 0);
    // A character shown before it is defined is blank, and takes its
    // definition when it comes.
    Decoder s = decode(bytes("1B 28 20 40 1F 41 41 21 1F 23 20 47 41"));
    EXPECT_EQ(dotrow(s, 1, 1, 0), "............");
    // Defining the character after it was written changes the cell already on screen, since the
    // look reads the definition when drawing.
    feed(s, bytes("1F 23 21 30 7F 7F"));
    EXPECT_EQ(dotrow(s, 1, 1, 0), "############");
    // Two colours: foreground and background of the cell.
    Decoder k = decode(bytes("1F 23 20 47 41 1F 23 21 30 7F 40 1F 41 41 1B 28 20 40 1B 22 41 81 94 21"));
    ASSERT_EQ(glyphof(at(k, 1, 1)).set, Set::drcs);
    // 81 and 94 in parallel mode give the cell red on blue, and a two-colour DRCS draws its set
    // dots in the foreground and the others in the background.
    EXPECT_EQ(look(k.screen, 0, 0).fg, (Rgb{15, 0, 0}));
    EXPECT_EQ(look(k.screen, 0, 0).bg, (Rgb{0, 0, 15}));
    EXPECT_EQ(dotrow(k, 1, 1, 0), "######......");
}

TEST(CeptDrcs, planes_in_any_order_and_the_codes_each_format_takes) {
    struct Load {
        const char* what;
        const char* input;
        // Dot 0 is the first dot of the character's own grid, and its value counts the plane bits,
        // with 30 the highest.
        std::vector<std::pair<int, int>> dots;  // code, the value of its dot 0 (-1: not defined)
    };
    // 2F fills a block with ones, 20 with zeros; plane 30 is the most
    // significant bit of a dot's value.
    std::vector<Load> cases{
        {"four colours, 12 x 12: plane 31 before 30 is one character, one code",
         "1F 23 20 46 42 1F 23 21 31 2F 30 20 31 20 30 2F",
         {{0x21, 1}, {0x22, 2}, {0x23, -1}}},
        {"four colours, 12 x 10: two codes each", "1F 23 20 47 42 1F 23 21 30 2F 31 20 31 2F 30 20",
         {{0x21, 2}, {0x22, -1}, {0x23, 1}, {0x24, -1}}},
        {"sixteen colours, 6 x 10: two codes each, planes in any order",
         "1F 23 20 4B 44 1F 23 21 33 2F 30 2F 32 20 31 20 31 2F 30 20 32 20 33 20",
         {{0x21, 9}, {0x22, -1}, {0x23, 4}}},
        {"sixteen colours, 12 x 10: one code each", "1F 23 20 47 44 1F 23 21 30 2F 31 20 32 20 33 20 30 20",
         {{0x21, 8}, {0x22, 0}}},
        {"a plane number that comes again starts the next character",
         "1F 23 20 47 41 1F 23 21 30 2F 30 20 30 2F", {{0x21, 1}, {0x22, 0}, {0x23, 1}}},
        {"a new header changes the format between definitions",
         "1F 23 20 47 41 1F 23 21 30 2F 1F 23 20 4B 42 1F 23 22 31 2F 30 20 1F 23 23 30 2F",
         {{0x21, 1}, {0x22, 1}, {0x23, 2}}},
    };
    for (const auto& c : cases) {
        Decoder d = decode(bytes(c.input));
        for (auto [code, value] : c.dots) {
            // DRCS codes start at 21, so code - 0x21 gives slots 0 to 93.
            const Drcs& x = d.screen.drcs[code - 0x21];
            // -1 stands for "must not be defined", which shows as width 0.
            if (value < 0) {
                EXPECT_EQ(x.width, 0) << c.what << ": code " << code;
            } else {
                EXPECT_NE(x.width, 0) << c.what << ": code " << code;
                EXPECT_EQ(x.dots[0], value) << c.what << ": code " << code;
            }
        }
    }
    // The format of the header that came last.
    Decoder f = decode(bytes("1F 23 20 47 41 1F 23 21 30 2F 1F 23 20 4B 42 1F 23 22 31 2F 30 20"));
    EXPECT_EQ(f.screen.drcs[0].width, 12);
    EXPECT_EQ(f.screen.drcs[0].colours, 2);
    EXPECT_EQ(f.screen.drcs[1].width, 6);
    EXPECT_EQ(f.screen.drcs[1].colours, 4);
}

// 19 before a code in 41 to 4F reads a mark from G2 that waits for the next character and is shown
// with it in that character's cell.
TEST(CeptDiacritics, marks_combine_with_the_next_letter) {
    check({
        {"SS2 diaeresis a", "19 48 61", {{1, 1, "ä"}, {1, 2, " "}}},
        {"the right half: C8 a", "C8 61", {{1, 1, "ä"}}},
        {"acute E, cedilla c, caron s, ring A, double acute o", "19 42 45 19 4B 63 19 4F 73 19 4A 41 19 4D 6F",
         {{1, 1, "É"}, {1, 2, "ç"}, {1, 3, "š"}, {1, 4, "Å"}, {1, 5, "ő"}}},
        {"grave, circumflex, tilde", "19 41 65 19 43 6F 19 44 6E", {{1, 1, "è"}, {1, 2, "ô"}, {1, 3, "ñ"}}},
        {"a mark on a space is shown alone", "19 48 20", {{1, 1, "¨"}}},
        {"no precomposed letter: the letter and a combining mark", "19 48 62", {{1, 1, "b\u0308"}}},
        {"the mark goes on one letter only", "19 48 61 61", {{1, 1, "ä"}, {1, 2, "a"}}},
        {"a cursor move between mark and letter", "19 48 09 61", {{1, 1, " "}, {1, 2, "ä"}}},
    });
}

// 12 followed by 0x40 + n repeats the last character n times. 7F gives 63: after 'A' in column 1,
// 39 copies fill columns 2 to 40, and the other 24 fill columns 1 to 24 of row 2, so 'B' lands in
// column 25.
TEST(CeptRepeat, repeats_the_last_character) {
    check({
        {"41 once ... 43 three times", "'A' 12 43 'B'", {{1, 1, "A"}, {1, 4, "A"}, {1, 5, "B"}}},
        {"40 no times", "'A' 12 40 'B'", {{1, 2, "B"}}},
        {"nothing before: nothing repeated", "12 43 'B'", {{1, 1, "B"}}},
        {"a letter with its mark", "19 48 61 12 41", {{1, 2, "ä"}}},
        {"a mosaic of the L set with the attributes in force", "92 7F 12 42",
         {{1, 2, "█", 2}, {1, 4, "█", 2}, {1, 5, " "}}},
        {"7F 63 times runs on into the next row", "'A' 12 7F 'B'", {{1, 40, "A"}, {2, 24, "A"}, {2, 25, "B"}}},
        {"a count below 40 is not taken: the control acts", "'A' 12 09 'B'", {{1, 2, " "}, {1, 3, "B"}}},
    });
}

// Every code here must be consumed without writing a cell, so the 'A' after it lands where the
// cursor already was.
TEST(CeptSkip, sequences_that_are_skipped_never_show_as_text) {
    check({
        {"link codes", "00 01 02 03 04 05 06 07 10 15 16 17 1A 'A'", {{1, 1, "A"}, {1, 2, " "}}},
        {"an unknown escape sequence", "1B 20 7E 'A'", {{1, 1, "A"}}},
        {"an escape sequence with many intermediates", "1B 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 21 22 41 'B'",
         {{1, 1, "B"}}},
        {"a private escape sequence", "1B 3A 'A'", {{1, 1, "A"}}},
        {"flash modes", "9B 31 41 9B 36 41 'A'", {{1, 1, "A"}}},
        {"protection and marked areas", "9B 31 50 9B 31 51 9B 32 53 9B 32 54 'A'", {{1, 1, "A"}}},
        {"the terminal's extensions", "9B 75 9B 31 30 74 9B 32 31 73 9B 32 31 72 'A'", {{1, 1, "A"}}},
        {"a control sequence with overlong parameters",
         "9B 31 31 31 31 31 31 31 31 31 31 31 31 31 31 31 31 31 31 31 31 31 31 31 40 'A'", {{1, 1, "A"}}},
        {"the 7-bit CSI", "1B 5B 31 41 'A'", {{1, 1, "A"}}},
        {"7-bit C1: ESC 41 is red", "1B 41 'A'", {{1, 1, " "}, {1, 2, "A", 1}}},
        {"an unknown US definition runs to the next US", "1F 3E 41 42 43 1F 41 41 'A'", {{1, 1, "A"}, {1, 2, " "}}},
        {"a DRCS definition runs to the next US", "1F 23 20 47 41 1F 23 21 30 41 42 43 1F 41 41 'A'",
         {{1, 1, "A"}, {1, 2, " "}}},
        {"a colour definition runs to the next US", "1F 26 20 1F 26 31 36 41 42 43 44 1F 41 41 'A'",
         {{1, 1, "A"}, {1, 2, " "}}},
        {"only the next US ends a definition: controls and right-half bytes in it are skipped",
         "1F 3E 41 0C 82 'Z' 1F 41 41 'A'", {{1, 1, "A"}, {1, 2, " "}}},
        {"a DRCS definition with control and right-half bytes in its data",
         "1F 23 20 47 41 1F 23 21 30 41 01 7B 82 A3 06 7D 1F 41 45 'A'",
         {{1, 1, " "}, {1, 2, " "}, {1, 3, " "}, {1, 4, " "}, {1, 5, "A"}}},
        {"an escape sequence cut short by a control", "1B 23 0D 'A'", {{1, 1, "A"}}},
        {"US followed by a control", "1F 0D 'A'", {{1, 1, "A"}}},
        {"an address cut short", "1F 45 0D 'A'", {{1, 1, "A"}}},
        {"C1 bytes in the parallel mode never take a cell", "1B 22 41 80 88 8A 8B 8C 98 9F 'A'", {{1, 1, "A"}}},
    });
}

// The page mixes definitions, attributes, repeats, marks and the service break, so a parse that
// depends on the whole sequence arriving in one call differs at some cut.
TEST(CeptFeed, bytes_split_anywhere_give_the_same_screen) {
    const std::string page = bytes(
        "0C 1F 2F 41 1F 26 20 1F 26 31 36 74 65 1F 23 20 47 42 1F 23 21 30 70 40 20 31 58 40 20 "
        "1F 42 41 83 8D 'Title' 8C 1F 45 41 92 7F 12 45 87 19 48 61 1B 28 20 40 21 1B 28 40 "
        "1B 23 21 54 1B 22 41 9B 32 40 81 'x' 1F 2F 40 58 'break' 1F 2F 4F 'y'");
    Decoder whole = decode(page);
    // Every cut point from 1 to size - 1 is tried, including those inside escape sequences,
    // addresses and definitions.
    for (std::size_t cut = 1; cut < page.size(); ++cut) {
        Decoder d;
        // Decoder d is default-constructed here, so reset is called to start it the way the
        // comparison expects.
        reset(d);
        feed(d, page.substr(0, cut));
        feed(d, page.substr(cut));
        // ASSERT stops at the first cut that differs, which keeps the report to a single cut.
        ASSERT_EQ(d.screen.cells, whole.screen.cells) << "cut at " << cut;
        ASSERT_EQ(d.screen.palette, whole.screen.palette) << "cut at " << cut;
    }
}

}  // namespace
