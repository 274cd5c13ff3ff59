// The terminal view's pieces that need no terminal: the nearest character
// for a page cell's dots, checked against DejaVu Sans Mono's own character
// set, and the colours for terminals with and without 24-bit colour.
#include <cstdio>
#include <unistd.h>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../cept/bytes.h"
#include "cept/cept.h"
#include "colours.h"
#include "cept/picture.h"
#include "termpage.h"
#include "shapes.h"
#include "support/harness.h"
#include "support/netns.h"

using namespace morvextest;

namespace {

// Without this file the first test is skipped rather than failed.
const char* const DEJAVUMONO = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// The code points a font has, as fc-query lists them ("20-7e a0-17f ...").
std::set<char32_t> fontcharset(const std::string& font) {
    std::string out;
    // The charset lands in out as space-separated hex ranges and single values.
    runprogram({"fc-query", "--format=%{charset}", font}, &out, -1, 20000);
    std::set<char32_t> cs;
    std::size_t i = 0;
    // Each token is a range "a-b", every code point of which is inserted (20-7e adds 95), or a
    // lone value; a token matching neither is skipped. The range form is tried first because "%lx"
    // alone would read "20-7e" as just 20. i = end + 1 steps over the space, and after the last
    // token passes out.size(), ending the loop.
    while (i < out.size()) {
        std::size_t end = out.find(' ', i);
        if (end == std::string::npos) end = out.size();
        std::string range = out.substr(i, end - i);
        unsigned long a = 0, b = 0;
        if (std::sscanf(range.c_str(), "%lx-%lx", &a, &b) == 2)
            for (unsigned long c = a; c <= b; ++c) cs.insert(static_cast<char32_t>(c));
        else if (std::sscanf(range.c_str(), "%lx", &a) == 1)
            cs.insert(static_cast<char32_t>(a));
        i = end + 1;
    }
    return cs;
}

// A block mosaic's dots: bit 0 upper left ... bit 5 lower right, in bands
// of 3, 4 and 3 dot rows.
CellMask mosaic(int bits) {
    CellMask m;
    // 12 dots wide and 10 rows high, row by row.
    m.ink.assign(120, false);
    for (int y = 0; y < 10; ++y) {
        // Rows 0-2, 3-6 and 7-9 are the bands; in a band the left six dots take bit band*2 and the
        // right six bit band*2+1. So 21 (bits 0, 2, 4) inks the left half of every row and 48
        // (bits 4, 5) the bottom three rows.
        int band = y < 3 ? 0 : y < 7 ? 1 : 2;
        for (int x = 0; x < 12; ++x) m.ink[y * 12 + x] = (bits >> (band * 2 + (x < 6 ? 0 : 1))) & 1;
    }
    return m;
}

TEST(TerminalShapes, the_default_characters_are_all_in_dejavu_sans_mono_and_sextants_are_not) {
    if (access(DEJAVUMONO, R_OK) != 0) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    std::set<char32_t> font = fontcharset(DEJAVUMONO);
    // A failed or empty fc-query run stops here instead of making every character below look
    // missing.
    ASSERT_GT(font.size(), 1000u);
    for (char32_t c : shapecharacters(ShapeSet::dejavu))
        EXPECT_TRUE(font.count(c)) << "U+" << std::hex << static_cast<unsigned>(c) << " is not in DejaVu Sans Mono";
    int missing = 0;
    // Each sextant character the font lacks adds one; all 60 are expected to be lacking.
    for (char32_t c : shapecharacters(ShapeSet::sextants)) missing += font.count(c) == 0;
    // After this, every one of the 64 mosaics, matched against the DejaVu set, must give a
    // character the font has.
    EXPECT_EQ(missing, 60) << "the sextants are the characters the font lacks";
    // And every block mosaic comes out as one of the font's characters.
    for (int bits = 0; bits < 64; ++bits)
        EXPECT_TRUE(font.count(nearestshape(mosaic(bits), ShapeSet::dejavu).code)) << "mosaic " << bits;
}

TEST(TerminalShapes, mosaics_come_out_as_the_nearest_shape) {
    struct Case {
        const char* what;
        int bits;
        ShapeSet set;
        char32_t code;
        bool inverse;
        int misses;
    };
    // Bits follow mosaic(): 21 and 42 are the left and right columns, 3 the top band, 48 the
    // bottom band. For 3 the top three of ten rows are inked, and the lower five eighths block
    // drawn inverted comes closest, off by 12 dots, one full row. 0b011001 is upper left, middle
    // right and lower left; 0b001100 is both halves of the middle band.
    const std::vector<Case> cases{
        {"empty", 0, ShapeSet::dejavu, U' ', false, 0},
        {"left column", 21, ShapeSet::dejavu, U'\u258C', false, 0},
        {"right column", 42, ShapeSet::dejavu, U'\u2590', false, 0},
        {"top band: no shape has three tenths; five eighths, inverted, miss a row", 3, ShapeSet::dejavu,
         U'\u2585', true, 12},
        {"bottom band: the lower quarter", 48, ShapeSet::dejavu, U'\u2582', false, 0},
        {"a zigzag with sextants: exact", 0b011001, ShapeSet::sextants, U'\U0001FB17', false, 0},
        {"the middle band with sextants", 0b001100, ShapeSet::sextants, U'\U0001FB0B', false, 0},
    };
    for (const auto& c : cases) {
        // misses counts dots where the chosen shape and the mask differ, so 0 means drawn exactly.
        Shape s = nearestshape(mosaic(c.bits), c.set);
        EXPECT_EQ(static_cast<unsigned>(s.code), static_cast<unsigned>(c.code)) << c.what;
        EXPECT_EQ(s.inverse, c.inverse) << c.what;
        EXPECT_EQ(s.misses, c.misses) << c.what;
    }
    // With sextants every block mosaic is drawn exactly.
    for (int bits = 0; bits < 64; ++bits) EXPECT_EQ(nearestshape(mosaic(bits), ShapeSet::sextants).misses, 0) << bits;
}

// A cell's dots drawn from rows of text, '#' for ink.
CellMask drawn(const std::vector<std::string>& rows) {
    CellMask m;
    // Height is the row count; the width is the rows' length, 12 in every case here.
    m.height = static_cast<int>(rows.size());
    for (const auto& r : rows)
        for (char c : r) m.ink.push_back(c == '#');
    return m;
}

TEST(TerminalShapes, lines_and_diagonals_come_out_as_lines_and_triangles) {
    struct Case {
        const char* what;
        std::vector<std::string> rows;
        char32_t code;
        bool inverse;
    };
    // Thickness picks the weight: two inked rows give the heavy line U+2501, one row the light
    // U+2500. Corners and staircase triangles match their shapes, none inverted.
    const std::vector<Case> cases{
        {"a line two dots thick across the middle: heavy",
         {"............", "............", "............", "............", "############",
          "############", "............", "............", "............", "............"},
         U'\u2501', false},
        {"a line one dot thin across the middle: light",
         {"............", "............", "............", "............", "############",
          "............", "............", "............", "............", "............"},
         U'\u2500', false},
        {"a line down the middle",
         {".....##.....", ".....##.....", ".....##.....", ".....##.....", ".....##.....",
          ".....##.....", ".....##.....", ".....##.....", ".....##.....", ".....##....."},
         U'\u2502', false},
        {"a corner from the right edge downwards",
         {"............", "............", "............", "............", ".....#######",
          ".....#######", ".....##.....", ".....##.....", ".....##.....", ".....##....."},
         U'\u250C', false},
        {"the lower right triangle",
         {"...........#", "..........##", ".........###", "........####", ".......#####",
          "......######", ".....#######", "....########", "...#########", "..##########"},
         U'\u25E2', false},
        {"the upper left triangle",
         {"############", "###########.", "##########..", "#########...", "########....",
          "#######.....", "######......", "#####.......", "####........", "###........."},
         U'\u25E4', false},
    };
    for (const auto& c : cases) {
        Shape s = nearestshape(drawn(c.rows), ShapeSet::dejavu);
        EXPECT_EQ(static_cast<unsigned>(s.code), static_cast<unsigned>(c.code)) << c.what;
        EXPECT_EQ(s.inverse, c.inverse) << c.what;
    }
}

TEST(TerminalColours, the_depth_follows_colorterm_and_256_colours_are_the_nearest) {
    // Only "truecolor" and "24bit" select 24-bit colour; null, empty and any other value fall back
    // to the 256-colour palette.
    EXPECT_EQ(colourdepth("truecolor"), ColourDepth::truecolour);
    EXPECT_EQ(colourdepth("24bit"), ColourDepth::truecolour);
    EXPECT_EQ(colourdepth(nullptr), ColourDepth::palette256);
    EXPECT_EQ(colourdepth(""), ColourDepth::palette256);
    EXPECT_EQ(colourdepth("yes"), ColourDepth::palette256);
    struct Case {
        Colour c;
        int n;
    };
    // Expected indexes follow the usual 256-colour palette: the cube 16 + 36r + 6g + b over levels
    // 0, 95, 135, 175, 215, 255, and the grey ramp 232-255 at 8 + 10k. Red is 16 + 36*5 = 196;
    // {0,136,255} takes level 2 for 136, giving 16 + 12 + 5 = 33; grey 128 is ramp step 12, 244;
    // 119 lies nearest 118, so 243.
    const std::vector<Case> cases{
        {{0, 0, 0}, 16},       {{255, 255, 255}, 231}, {{255, 0, 0}, 196}, {{0, 255, 0}, 46},
        {{0, 0, 255}, 21},     {{255, 255, 0}, 226},   {{128, 128, 128}, 244}, {{0, 136, 255}, 33},
        {{119, 119, 119}, 243},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nearest256(c.c), c.n) << int(c.c.r) << "," << int(c.c.g) << "," << int(c.c.b);
    }
    // Foreground is 38 and background 48; 2 introduces r;g;b and 5 a palette index.
    EXPECT_EQ(sgrcolour({1, 2, 3}, true, ColourDepth::truecolour), "38;2;1;2;3");
    EXPECT_EQ(sgrcolour({255, 0, 0}, false, ColourDepth::palette256), "48;5;196");
}

// Bytes written as hex words and quoted text: "1B 22 'A'".
std::string row(const std::string& notation, bool reveal, ShapeSet shapes = ShapeSet::dejavu) {
    // Only row 0 of the decoded screen is rendered, in the default phase with the given reveal and
    // shape set.
    cept::Decoder d = cept::decode(cepttest::bytes(notation));
    TermOptions o;
    o.reveal = reveal;
    o.shapes = shapes;
    return termrow(d.screen, 0, o);
}

TEST(TerminalRows, cells_carry_the_colours_of_the_librarys_picture) {
    // Parallel attributes: red on blue A, yellow B on black, flashing C,
    // concealed D.
    const std::string notation = "1B 22 41 81 94 'A' 9E 83 'B' 88 'C' 98 'D'";
    // Each cell's escape starts with a reset (0;) followed by foreground and background, so the
    // colour pair sits right before its character, and ;5m marks blinking. D must be absent unless
    // reveal is set, and the row ends by resetting attributes, its last four bytes.
    std::string r = row(notation, false);
    EXPECT_NE(r.find("\x1b[0;38;2;255;0;0;48;2;0;0;255mA"), std::string::npos) << r;
    EXPECT_NE(r.find("\x1b[0;38;2;255;255;0;48;2;0;0;0mB"), std::string::npos) << r;
    EXPECT_NE(r.find(";5mC"), std::string::npos) << r;
    EXPECT_EQ(r.find('D'), std::string::npos) << "concealed";
    EXPECT_NE(row(notation, true).find('D'), std::string::npos) << "revealed";
    EXPECT_EQ(r.substr(r.size() - 4), "\x1b[0m");
    // A defined character whose left half is set, in green on black: the
    // left half block in those colours.
    const std::string drcs = "1F 23 20 47 41 1F 23 21 30 7E 40 2E 1F 41 41 1B 28 20 40 1B 22 41 82 21";
    // The defined character's colours carry over to the block element chosen for it.
    EXPECT_NE(row(drcs, false).find("38;2;0;255;0;48;2;0;0;0m\u258C"), std::string::npos) << row(drcs, false);
    // A block mosaic of the top and bottom thirds (white on black, or the
    // middle third black on white): exact only with sextants.
    const std::string mosaic = "0E 73";
    // Either polarity counts: the sextant for the top and bottom thirds, or the middle-band
    // sextant drawn in swapped colours; the DejaVu set has neither, so its row must not match.
    auto exact = [](const std::string& drawn) {
        return drawn.find("\U0001FB30") != std::string::npos || drawn.find("\U0001FB0B") != std::string::npos;
    };
    EXPECT_TRUE(exact(row(mosaic, false, ShapeSet::sextants))) << row(mosaic, false, ShapeSet::sextants);
    EXPECT_FALSE(exact(row(mosaic, false))) << row(mosaic, false);
}

// A row of three characters the service defined (12 x 10, two colours,
// white on black), each drawn from rows of dots ('#' set), shown in the
// terminal.
std::string drcsrow(const std::vector<std::string>& dots) {
    std::string notation = "1F 23 20 47 41 1F 23 21 30";
    for (const std::string& r : dots) {
        for (int half = 0; half < 2; ++half) {
            int bits = 0;
            // Each half packs six dots with the leftmost as the high bit, then 0x40 is ORed in:
            // "..##....##.." gives 001100 = 12 for each half, bytes 4C 4C. Every row needs at
            // least 12 characters.
            for (int x = 0; x < 6; ++x) bits = bits * 2 + (r[static_cast<std::size_t>(half * 6 + x)] == '#');
            char hex[16];
            std::snprintf(hex, sizeof hex, " %02X", 0x40 | bits);
            notation += hex;
        }
    }
    // The row shows the character three times, so each expected sign below appears three times
    // over.
    return row(notation + " 1F 41 41 1B 28 20 40 21 21 21", false);
}

TEST(TerminalRows, characters_the_service_defined_may_be_text_signs) {
    const std::string blank = "............";
    struct Case {
        const char* what;
        std::vector<std::string> dots;
        const char* shown;
    };
    // Small dot patterns become text signs: baseline dots '.', stacked dots ':', a middle bar '-',
    // a top tick '''. A 6 by 5 block in the upper left matches the quadrant U+2598 and stays a
    // block.
    const std::vector<Case> cases{
        {"a dotted leader: two dots on the baseline",
         {blank, blank, blank, blank, blank, blank, blank, "..##....##..", blank, blank}, "..."},
        {"one dot on the baseline",
         {blank, blank, blank, blank, blank, blank, ".....##.....", ".....##.....", blank, blank}, "..."},
        {"two dots one above the other",
         {blank, blank, blank, ".....##.....", blank, blank, blank, ".....##.....", blank, blank}, ":::"},
        {"a short bar in the middle", {blank, blank, blank, blank, blank, "...######...", blank, blank, blank, blank},
         "---"},
        {"a tick at the top",
         {blank, ".....##.....", ".....##.....", ".....##.....", blank, blank, blank, blank, blank, blank}, "'''"},
        {"still a block where the dots are one",
         {"######......", "######......", "######......", "######......", "######......", blank, blank, blank, blank,
          blank},
         "\u2598\u2598\u2598"},
    };
    for (const Case& c : cases) {
        std::string r = drcsrow(c.dots);
        EXPECT_NE(r.find(c.shown), std::string::npos) << c.what << ": " << r;
    }
    // Block mosaics never become signs: the lower left sextant stays a
    // block element.
    std::string m = row("0E 30", false);
    // A sign right after an escape's closing m would be a cell drawn as that sign; none may appear
    // for the mosaic.
    for (const char* sign : {".", ":", "-", "'", ",", "\u00B7"})
        EXPECT_EQ(m.find(std::string("m") + sign), std::string::npos) << m;
}

TEST(TerminalRows, flashing_the_terminal_cannot_blink_is_drawn_by_the_phase) {
    // Plain flashing: the terminal's blinking text in every phase. Inverted
    // flashing: drawn in phases 3-5 only, never blinking.
    const std::string page = "1B 22 41 88 'P' 9B 30 41 'I'";
    // The page is decoded afresh for each of cept::PHASES phases, and only o.phase changes.
    for (int phase = 0; phase < cept::PHASES; ++phase) {
        cept::Decoder d = cept::decode(cepttest::bytes(page));
        TermOptions o;
        o.phase = phase;
        std::string r = termrow(d.screen, 0, o);
        EXPECT_NE(r.find(";5mP"), std::string::npos) << "phase " << phase << ": " << r;
        // Inverted flashing shows only from phase 3 on and never carries the blink attribute,
        // which plain flashing gets in every phase.
        EXPECT_EQ(r.find('I') != std::string::npos, phase >= 3) << "phase " << phase << ": " << r;
        EXPECT_EQ(r.find(";5mI"), std::string::npos) << r;
    }
}

}  // namespace
