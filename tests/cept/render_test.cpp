// The renderers: the text form that scripts and golden files use, and the
// rows a terminal draws. (The HTML form is checked in a browser: see
// browser_test.cpp.)
#include <string>

#include <gtest/gtest.h>

#include "bytes.h"
#include "cept/cept.h"
#include "cept/picture.h"

using cepttest::bytes;

namespace {

std::string line(const std::string& text, int row) {
    std::size_t at = 0;
    for (int r = 1; r < row; ++r) at = text.find('\n', at) + 1;
    return text.substr(at, text.find('\n', at) - at);
}

TEST(CeptText, rows_of_forty_characters) {
    cept::Decoder d = cept::decode(bytes("1F 42 45 'Hello' 1F 58 68 'x'"));
    std::string text = cept::rendertext(d.screen);
    EXPECT_EQ(line(text, 2), "    Hello" + std::string(31, ' '));
    EXPECT_EQ(line(text, 24), std::string(39, ' ') + "x");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24);
    // The 20-row format: 20 lines.
    std::string twenty = cept::rendertext(cept::decode(bytes("1F 2D 42")).screen);
    EXPECT_EQ(std::count(twenty.begin(), twenty.end(), '\n'), 20);
}

TEST(CeptText, glyphs_as_the_nearest_characters) {
    // Every sextant pattern but blank, full and the two half blocks has its
    // own character, in the order of the patterns.
    std::string mosaics;
    for (int m = 1; m < 63; ++m)
        if (m != 21 && m != 42) mosaics.push_back(static_cast<char>(0x20 + (m & 0x1F) + ((m & 0x20) ? 0x40 : 0)));
    std::string text = line(cept::rendertext(cept::decode("\x0e" + mosaics.substr(0, 40)).screen), 1);
    EXPECT_EQ(text.substr(0, 4), "\U0001FB00");
    EXPECT_EQ(text.substr(4, 4), "\U0001FB01");
    EXPECT_EQ(text.substr(39 * 4, 4), "\U0001FB27");  // the 40th: pattern 41, as 21 has no character of its own
    // An enlarged letter appears once, in the upper left cell it covers,
    // blanks in the others; a DRCS as the placeholder; a concealed letter
    // as itself.
    cept::Decoder d = cept::decode(bytes("1B 22 41 1F 43 41 8F 'A' 8C 1B 28 20 40 21 1B 28 40 98 'c'"));
    std::string t = cept::rendertext(d.screen);
    EXPECT_EQ(line(t, 2).substr(0, 3), "A  ");
    EXPECT_EQ(line(t, 3).substr(0, 2 + 3 + 1), "  ▦c");
    // A serial double-height title: in its own row, the row below blank.
    cept::Decoder s = cept::decode(bytes("1F 43 41 8D 'Ti' 1F 44 41 '    '"));
    std::string ts = cept::rendertext(s.screen);
    EXPECT_EQ(line(ts, 3).substr(0, 4), " Ti ");
    EXPECT_EQ(line(ts, 4).substr(0, 4), "    ");
    // The smooth mosaics of G1 and the line drawing of G3 as the characters
    // named for them.
    cept::Decoder m = cept::decode(bytes("0E 45 5F 1B 6F 51 50 65"));
    EXPECT_EQ(line(cept::rendertext(m.screen), 1).substr(0, 3 + 3 + 3 + 3 + 3), "◣█─│◥");
}

}  // namespace
