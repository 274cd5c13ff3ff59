// What the cells show: the glyph of each set (the L set resolved), the dots of the glyphs drawn as dots, the
// colours, and the Unicode text that stands for a glyph.
#include "cept/cept.h"

#include "cept/checks.h"
#include "cept/internal.h"

namespace cept {

// Indexed by code - 0x20, so code 0x41 reads entry 0x21. glyphchars reads it for the supplementary
// set, and composed reads it with a mark code to give that mark alone on a space.
const std::array<char32_t, 96> SUPPLEMENTARY{
    // 0x20
    0x0020, 0x00A1, 0x00A2, 0x00A3, 0x0024, 0x00A5, 0x0023, 0x00A7,
    0x00A4, 0x2018, 0x201C, 0x00AB, 0x2190, 0x2191, 0x2192, 0x2193,
    // 0x30
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00D7, 0x00B5, 0x00B6, 0x00B7,
    0x00F7, 0x2019, 0x201D, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    // 0x40: the marks, in their spacing forms
    0x0020, 0x0060, 0x00B4, 0x005E, 0x007E, 0x00AF, 0x02D8, 0x02D9,
    0x00A8, 0x00A8, 0x02DA, 0x00B8, 0x005F, 0x02DD, 0x02DB, 0x02C7,
    // 0x50
    0x2015, 0x00B9, 0x00AE, 0x00A9, 0x2122, 0x266A, 0x0020, 0x0020,
    0x0020, 0x0020, 0x0020, 0x0020, 0x215B, 0x215C, 0x215D, 0x215E,
    // 0x60
    0x03A9, 0x00C6, 0x0110, 0x00AA, 0x0126, 0x0020, 0x0132, 0x013F,
    0x0141, 0x00D8, 0x0152, 0x00BA, 0x00DE, 0x0166, 0x014A, 0x0149,
    // 0x70
    0x0138, 0x00E6, 0x0111, 0x00F0, 0x0127, 0x0131, 0x0133, 0x0140,
    0x0142, 0x00F8, 0x0153, 0x00DF, 0x00FE, 0x0167, 0x014B, 0x0020,
};

// Each entry is a mark code, a base letter and the precomposed letter. composed searches it in
// order and stops at the first match. Only mark 0x48 appears for the diaeresis, because composed
// folds 0x49 onto it first. A mark and base pair missing here falls back to the letter plus a
// combining mark.
const std::array<Composed, 190> COMPOSED{{
    {0x41, 'A', 0x00C0}, {0x41, 'a', 0x00E0}, {0x41, 'E', 0x00C8}, {0x41, 'e', 0x00E8},
    {0x41, 'I', 0x00CC}, {0x41, 'i', 0x00EC}, {0x41, 'N', 0x01F8}, {0x41, 'n', 0x01F9},
    {0x41, 'O', 0x00D2}, {0x41, 'o', 0x00F2}, {0x41, 'U', 0x00D9}, {0x41, 'u', 0x00F9},
    {0x42, 'A', 0x00C1}, {0x42, 'a', 0x00E1}, {0x42, 'C', 0x0106}, {0x42, 'c', 0x0107},
    {0x42, 'E', 0x00C9}, {0x42, 'e', 0x00E9}, {0x42, 'G', 0x01F4}, {0x42, 'g', 0x01F5},
    {0x42, 'I', 0x00CD}, {0x42, 'i', 0x00ED}, {0x42, 'L', 0x0139}, {0x42, 'l', 0x013A},
    {0x42, 'N', 0x0143}, {0x42, 'n', 0x0144}, {0x42, 'O', 0x00D3}, {0x42, 'o', 0x00F3},
    {0x42, 'R', 0x0154}, {0x42, 'r', 0x0155}, {0x42, 'S', 0x015A}, {0x42, 's', 0x015B},
    {0x42, 'U', 0x00DA}, {0x42, 'u', 0x00FA}, {0x42, 'Y', 0x00DD}, {0x42, 'y', 0x00FD},
    {0x42, 'Z', 0x0179}, {0x42, 'z', 0x017A}, {0x43, 'A', 0x00C2}, {0x43, 'a', 0x00E2},
    {0x43, 'C', 0x0108}, {0x43, 'c', 0x0109}, {0x43, 'E', 0x00CA}, {0x43, 'e', 0x00EA},
    {0x43, 'G', 0x011C}, {0x43, 'g', 0x011D}, {0x43, 'H', 0x0124}, {0x43, 'h', 0x0125},
    {0x43, 'I', 0x00CE}, {0x43, 'i', 0x00EE}, {0x43, 'J', 0x0134}, {0x43, 'j', 0x0135},
    {0x43, 'O', 0x00D4}, {0x43, 'o', 0x00F4}, {0x43, 'S', 0x015C}, {0x43, 's', 0x015D},
    {0x43, 'U', 0x00DB}, {0x43, 'u', 0x00FB}, {0x43, 'W', 0x0174}, {0x43, 'w', 0x0175},
    {0x43, 'Y', 0x0176}, {0x43, 'y', 0x0177}, {0x44, 'A', 0x00C3}, {0x44, 'a', 0x00E3},
    {0x44, 'I', 0x0128}, {0x44, 'i', 0x0129}, {0x44, 'N', 0x00D1}, {0x44, 'n', 0x00F1},
    {0x44, 'O', 0x00D5}, {0x44, 'o', 0x00F5}, {0x44, 'U', 0x0168}, {0x44, 'u', 0x0169},
    {0x45, 'A', 0x0100}, {0x45, 'a', 0x0101}, {0x45, 'E', 0x0112}, {0x45, 'e', 0x0113},
    {0x45, 'I', 0x012A}, {0x45, 'i', 0x012B}, {0x45, 'O', 0x014C}, {0x45, 'o', 0x014D},
    {0x45, 'U', 0x016A}, {0x45, 'u', 0x016B}, {0x45, 'Y', 0x0232}, {0x45, 'y', 0x0233},
    {0x46, 'A', 0x0102}, {0x46, 'a', 0x0103}, {0x46, 'E', 0x0114}, {0x46, 'e', 0x0115},
    {0x46, 'G', 0x011E}, {0x46, 'g', 0x011F}, {0x46, 'I', 0x012C}, {0x46, 'i', 0x012D},
    {0x46, 'O', 0x014E}, {0x46, 'o', 0x014F}, {0x46, 'U', 0x016C}, {0x46, 'u', 0x016D},
    {0x47, 'A', 0x0226}, {0x47, 'a', 0x0227}, {0x47, 'C', 0x010A}, {0x47, 'c', 0x010B},
    {0x47, 'E', 0x0116}, {0x47, 'e', 0x0117}, {0x47, 'G', 0x0120}, {0x47, 'g', 0x0121},
    {0x47, 'I', 0x0130}, {0x47, 'O', 0x022E}, {0x47, 'o', 0x022F}, {0x47, 'Z', 0x017B},
    {0x47, 'z', 0x017C}, {0x48, 'A', 0x00C4}, {0x48, 'a', 0x00E4}, {0x48, 'E', 0x00CB},
    {0x48, 'e', 0x00EB}, {0x48, 'I', 0x00CF}, {0x48, 'i', 0x00EF}, {0x48, 'O', 0x00D6},
    {0x48, 'o', 0x00F6}, {0x48, 'U', 0x00DC}, {0x48, 'u', 0x00FC}, {0x48, 'Y', 0x0178},
    {0x48, 'y', 0x00FF}, {0x4A, 'A', 0x00C5}, {0x4A, 'a', 0x00E5}, {0x4A, 'U', 0x016E},
    {0x4A, 'u', 0x016F}, {0x4B, 'C', 0x00C7}, {0x4B, 'c', 0x00E7}, {0x4B, 'E', 0x0228},
    {0x4B, 'e', 0x0229}, {0x4B, 'G', 0x0122}, {0x4B, 'g', 0x0123}, {0x4B, 'K', 0x0136},
    {0x4B, 'k', 0x0137}, {0x4B, 'L', 0x013B}, {0x4B, 'l', 0x013C}, {0x4B, 'N', 0x0145},
    {0x4B, 'n', 0x0146}, {0x4B, 'R', 0x0156}, {0x4B, 'r', 0x0157}, {0x4B, 'S', 0x015E},
    {0x4B, 's', 0x015F}, {0x4B, 'T', 0x0162}, {0x4B, 't', 0x0163}, {0x4D, 'O', 0x0150},
    {0x4D, 'o', 0x0151}, {0x4D, 'U', 0x0170}, {0x4D, 'u', 0x0171}, {0x4E, 'A', 0x0104},
    {0x4E, 'a', 0x0105}, {0x4E, 'E', 0x0118}, {0x4E, 'e', 0x0119}, {0x4E, 'I', 0x012E},
    {0x4E, 'i', 0x012F}, {0x4E, 'O', 0x01EA}, {0x4E, 'o', 0x01EB}, {0x4E, 'U', 0x0172},
    {0x4E, 'u', 0x0173}, {0x4F, 'A', 0x01CD}, {0x4F, 'a', 0x01CE}, {0x4F, 'C', 0x010C},
    {0x4F, 'c', 0x010D}, {0x4F, 'D', 0x010E}, {0x4F, 'd', 0x010F}, {0x4F, 'E', 0x011A},
    {0x4F, 'e', 0x011B}, {0x4F, 'G', 0x01E6}, {0x4F, 'g', 0x01E7}, {0x4F, 'H', 0x021E},
    {0x4F, 'h', 0x021F}, {0x4F, 'I', 0x01CF}, {0x4F, 'i', 0x01D0}, {0x4F, 'j', 0x01F0},
    {0x4F, 'K', 0x01E8}, {0x4F, 'k', 0x01E9}, {0x4F, 'L', 0x013D}, {0x4F, 'l', 0x013E},
    {0x4F, 'N', 0x0147}, {0x4F, 'n', 0x0148}, {0x4F, 'O', 0x01D1}, {0x4F, 'o', 0x01D2},
    {0x4F, 'R', 0x0158}, {0x4F, 'r', 0x0159}, {0x4F, 'S', 0x0160}, {0x4F, 's', 0x0161},
    {0x4F, 'T', 0x0164}, {0x4F, 't', 0x0165}, {0x4F, 'U', 0x01D3}, {0x4F, 'u', 0x01D4},
    {0x4F, 'Z', 0x017D}, {0x4F, 'z', 0x017E},
}};

// Standard UTF-8: the range of c picks one to four bytes, and each continuation byte carries six
// bits under 0x80. Example: U+00E9 gives 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) =
// 0xA9.
void utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A zero in a Text marks an unused slot, so a single character and a letter with a combining mark
// both come out without a trailing NUL.
void utf8(std::string& out, const Text& text) {
    for (char32_t c : text)
        if (c != 0) utf8(out, c);
}

namespace {

using namespace check;

// The shapes of the mosaics that are not 2 x 3 blocks: the smooth mosaics
// of G1 0x40-0x5F, their complements in G3 0x60-0x7D, and the line drawing
// of G3 0x40-0x5E.
enum class Shape : std::uint8_t { none, polygon, antipolygon, bar, checker, full, lines, dot, disc, ring, arrow };

struct Point {
    std::int8_t x, y;  // quarters of the width 0-4, sixths of the height 0-6
};
// Only the first n points of p are read, so a triangle leaves the last two unused. The coordinates
// use the 4 x 6 grid of Point.
struct Polygon {
    std::uint8_t n;
    std::array<Point, 5> p;
};

// The shapes of U+1FB3C-U+1FB51, the lower part filled; their complements
// are U+1FB52-U+1FB67.
constexpr std::array<Polygon, 22> DIAGONALS{{
    {3, {{{0, 4}, {2, 6}, {0, 6}}}},
    {3, {{{0, 4}, {4, 6}, {0, 6}}}},
    {3, {{{0, 2}, {2, 6}, {0, 6}}}},
    {3, {{{0, 2}, {4, 6}, {0, 6}}}},
    {3, {{{0, 0}, {2, 6}, {0, 6}}}},
    {5, {{{0, 2}, {2, 0}, {4, 0}, {4, 6}, {0, 6}}}},
    {4, {{{0, 2}, {4, 0}, {4, 6}, {0, 6}}}},
    {5, {{{0, 4}, {2, 0}, {4, 0}, {4, 6}, {0, 6}}}},
    {4, {{{0, 4}, {4, 0}, {4, 6}, {0, 6}}}},
    {4, {{{0, 6}, {2, 0}, {4, 0}, {4, 6}}}},
    {4, {{{0, 4}, {4, 2}, {4, 6}, {0, 6}}}},
    {3, {{{2, 6}, {4, 4}, {4, 6}}}},
    {3, {{{0, 6}, {4, 4}, {4, 6}}}},
    {3, {{{2, 6}, {4, 2}, {4, 6}}}},
    {3, {{{0, 6}, {4, 2}, {4, 6}}}},
    {3, {{{2, 6}, {4, 0}, {4, 6}}}},
    {5, {{{0, 0}, {2, 0}, {4, 2}, {4, 6}, {0, 6}}}},
    {4, {{{0, 0}, {4, 2}, {4, 6}, {0, 6}}}},
    {5, {{{0, 0}, {2, 0}, {4, 4}, {4, 6}, {0, 6}}}},
    {4, {{{0, 0}, {4, 4}, {4, 6}, {0, 6}}}},
    {4, {{{0, 0}, {2, 0}, {4, 6}, {0, 6}}}},
    {4, {{{0, 2}, {4, 4}, {4, 6}, {0, 6}}}},
}};
// The left, upper, right and lower triangles, each a quarter of the cell.
constexpr std::array<Polygon, 4> TRIANGLES{{
    {3, {{{0, 0}, {2, 3}, {0, 6}}}},
    {3, {{{0, 0}, {4, 0}, {2, 3}}}},
    {3, {{{4, 0}, {4, 6}, {2, 3}}}},
    {3, {{{0, 6}, {4, 6}, {2, 3}}}},
}};
// Half-cell triangles that are not in DIAGONALS. makepairs gives each a G1 glyph and its
// complement in G3.
constexpr Polygon LOWERLEFT{3, {{{0, 0}, {4, 6}, {0, 6}}}};   // ◣
constexpr Polygon LOWERRIGHT{3, {{{4, 0}, {4, 6}, {0, 6}}}};  // ◢

// Arms of the line drawing: light to the left, right, up and down, heavy
// to the left and right, and the thin diagonals between the middles of the
// cell's edges.
constexpr std::uint16_t L = 1, R = 2, U = 4, D = 8, HL = 16, HR = 32;
// Each diagonal joins the middle of the top or bottom edge (x 6) to the middle of the left or
// right edge (y h/2); linedot draws them.
constexpr std::uint16_t UPLEFT = 64, UPRIGHT = 128, DOWNLEFT = 256, DOWNRIGHT = 512;

// text is what glyphchars returns for the shape. shape selects the test in smoothdot, and polygon
// is read only for polygon and antipolygon. A default Smooth is a blank space with shape none,
// which smoothdot draws as background.
struct Smooth {
    char32_t text = U' ';
    Shape shape = Shape::none;
    const Polygon* polygon = nullptr;
    std::uint16_t bits = 0;  // lines: the arms; bar: its eighth (1-8); arrow: 0 right, 1 left, 2 up, 3 down
};

// G1 0x40-0x5F, and G3 0x60-0x7D as the complements of G1 0x40-0x5D.
struct Pair {
    // g3 stays default (blank) for the bar, checker and full entries 14, 15, 30 and 31, which have
    // no complement.
    Smooth g1, g3;
};
// Spreads the 22 DIAGONALS in order over the 32 G1 codes 0x40-0x5F. diag(k, i) puts DIAGONALS[i]
// at 0x40 + k. So k 0-4 takes 0-4, k 6-11 takes 5-10, k 16-20 takes 11-15 and k 22-27 takes 16-21.
// The half triangles, quarter triangles, bars, checker and full block fill the other slots.
constexpr std::array<Pair, 32> makepairs() {
    std::array<Pair, 32> t{};
    auto diag = [&t](int k, int i) {
        // The filled and complemented forms are 22 code points apart (0x1FB52 - 0x1FB3C = 0x16),
        // so the same i gives both.
        t[k] = {{U'\U0001FB3C' + i, Shape::polygon, &DIAGONALS[i], 0},
                {U'\U0001FB52' + i, Shape::antipolygon, &DIAGONALS[i], 0}};
    };
    for (int k = 0; k < 5; ++k) diag(k, k);
    t[5] = {{U'◣', Shape::polygon, &LOWERLEFT, 0}, {U'◥', Shape::antipolygon, &LOWERLEFT, 0}};
    for (int k = 6; k < 12; ++k) diag(k, k - 1);
    // The quarter triangles are the other way round: G1 draws the cell minus the triangle
    // (antipolygon), and G3 draws the triangle itself.
    t[12] = {{U'\U0001FB68', Shape::antipolygon, &TRIANGLES[0], 0}, {U'\U0001FB6C', Shape::polygon, &TRIANGLES[0], 0}};
    t[13] = {{U'\U0001FB69', Shape::antipolygon, &TRIANGLES[1], 0}, {U'\U0001FB6D', Shape::polygon, &TRIANGLES[1], 0}};
    // bits 2 is the second eighth: smoothdot fills x from 12 * 1 / 8 = 1 up to but not including
    // (24 + 7) / 8 = 3, so columns 1 and 2. For bits 7 on t[30] it fills columns 9 and 10.
    t[14] = {{U'\U0001FB70', Shape::bar, nullptr, 2}, {}};
    t[15] = {{U'\U0001FB95', Shape::checker, nullptr, 0}, {}};
    for (int k = 16; k < 21; ++k) diag(k, k - 5);
    t[21] = {{U'◢', Shape::polygon, &LOWERRIGHT, 0}, {U'◤', Shape::antipolygon, &LOWERRIGHT, 0}};
    for (int k = 22; k < 28; ++k) diag(k, k - 6);
    t[28] = {{U'\U0001FB6A', Shape::antipolygon, &TRIANGLES[2], 0}, {U'\U0001FB6E', Shape::polygon, &TRIANGLES[2], 0}};
    t[29] = {{U'\U0001FB6B', Shape::antipolygon, &TRIANGLES[3], 0}, {U'\U0001FB6F', Shape::polygon, &TRIANGLES[3], 0}};
    t[30] = {{U'\U0001FB75', Shape::bar, nullptr, 7}, {}};
    t[31] = {{U'█', Shape::full, nullptr, 0}, {}};
    return t;
}
constexpr std::array<Pair, 32> PAIRS = makepairs();

// G3, codes 0x20-0x7F.
constexpr std::array<Smooth, 96> makesmooth() {
    std::array<Smooth, 96> t{};
    constexpr std::array<std::pair<char32_t, std::uint16_t>, 13> lines1{{
        {U'┷', U | HL | HR}, {U'┯', D | HL | HR}, {U'┝', U | D | HR}, {U'┥', U | D | HL},
        {U'\U0001FBA4', UPLEFT | DOWNLEFT}, {U'\U0001FBA5', UPRIGHT | DOWNRIGHT},
        {U'\U0001FBA6', DOWNLEFT | DOWNRIGHT}, {U'\U0001FBA7', UPLEFT | UPRIGHT},
        {U'\U0001FBA0', UPLEFT}, {U'\U0001FBA1', UPRIGHT}, {U'\U0001FBA2', DOWNLEFT}, {U'\U0001FBA3', DOWNRIGHT},
        {U'┿', U | D | HL | HR},
    }};
    for (int k = 0; k < 13; ++k) t[0x20 + k] = {lines1[k].first, Shape::lines, nullptr, lines1[k].second};
    t[0x2D] = {U'•', Shape::dot, nullptr, 0};
    t[0x2E] = {U'●', Shape::disc, nullptr, 0};
    t[0x2F] = {U'○', Shape::ring, nullptr, 0};
    constexpr std::array<std::pair<char32_t, std::uint16_t>, 11> lines2{{
        {U'│', U | D}, {U'─', L | R}, {U'┌', R | D}, {U'┐', L | D}, {U'└', R | U}, {U'┘', L | U},
        {U'├', U | D | R}, {U'┤', U | D | L}, {U'┬', L | R | D}, {U'┴', L | R | U}, {U'┼', L | R | U | D},
    }};
    for (int k = 0; k < 11; ++k) t[0x30 + k] = {lines2[k].first, Shape::lines, nullptr, lines2[k].second};
    constexpr std::array<char32_t, 4> arrows{U'→', U'←', U'↑', U'↓'};
    for (int k = 0; k < 4; ++k) t[0x3B + k] = {arrows[k], Shape::arrow, nullptr, static_cast<std::uint16_t>(k)};
    // The first 30 G3 forms of PAIRS land at codes 0x60-0x7D. Entries 30 and 31 have no complement
    // and are left out.
    for (int k = 0; k < 30; ++k) t[0x40 + k] = PAIRS[k].g3;
    return t;
}
constexpr std::array<Smooth, 96> SMOOTH = makesmooth();

// Even-odd test: the point is inside when a ray from it to the right crosses the edges an odd
// number of times. The caller must give x and y in the polygon's grid units.
bool inside(const Polygon& poly, double x, double y) {
    bool in = false;
    for (int i = 0, j = poly.n - 1; i < poly.n; j = i++) {
        double xi = poly.p[i].x, yi = poly.p[i].y, xj = poly.p[j].x, yj = poly.p[j].y;
        // The first test skips horizontal edges, so yj - yi is never zero in the division. It also
        // counts a vertex on the ray for only one of its two edges.
        if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
}

// Is the dot at (px, py) within w of the segment (ax, ay)-(bx, by)?
bool nearsegment(double px, double py, double ax, double ay, double bx, double by, double w) {
    double dx = bx - ax, dy = by - ay;
    // Projects the point onto the segment and clamps t to 0..1, so the distance is measured to the
    // nearer end when the foot falls outside the segment.
    double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    double ex = ax + t * dx - px, ey = ay + t * dy - py;
    return ex * ex + ey * ey <= w * w;
}

// Rows and columns are dots of a 12-wide cell. The thin bar is the two rows mid - 1 and mid, and
// the heavy bar is the four rows mid - 2 to mid + 1. For h 10 these are rows 4-5 and rows 3-6.
// Horizontal arms include THINCOLUMN, so left and right meet. The up arm runs down to mid and the
// down arm up from mid - 1, so both overlap the horizontal bar without a gap.
bool linedot(std::uint16_t bits, int x, int y, int h) {
    int mid = h / 2;
    bool thin = y == mid - 1 || y == mid;
    bool heavy = y >= mid - 2 && y <= mid + 1;
    if ((bits & L) && thin && x <= THINCOLUMN) return true;
    if ((bits & R) && thin && x >= THINCOLUMN) return true;
    if ((bits & HL) && heavy && x <= THINCOLUMN) return true;
    if ((bits & HR) && heavy && x >= THINCOLUMN) return true;
    if ((bits & U) && x == THINCOLUMN && y <= mid) return true;
    if ((bits & D) && x == THINCOLUMN && y >= mid - 1) return true;
    // Dot centres (x + 0.5, y + 0.5) are measured against the diagonals in the same 12 x h dot
    // space.
    double px = x + 0.5, py = y + 0.5, hm = h / 2.0;
    if ((bits & UPLEFT) && nearsegment(px, py, 6, 0, 0, hm, DIAGONALWIDTH)) return true;
    if ((bits & UPRIGHT) && nearsegment(px, py, 6, 0, 12, hm, DIAGONALWIDTH)) return true;
    if ((bits & DOWNLEFT) && nearsegment(px, py, 0, hm, 6, h, DIAGONALWIDTH)) return true;
    if ((bits & DOWNRIGHT) && nearsegment(px, py, 12, hm, 6, h, DIAGONALWIDTH)) return true;
    return false;
}

// Left and down are drawn as right and up, mirrored: x becomes 11 - x for left, and y becomes h -
// 1 - y for down.
bool arrowdot(int direction, int x, int y, int h) {
    if (direction == 1) x = 11 - x;
    if (direction == 3) y = h - 1 - y;
    double px = x + 0.5, py = y + 0.5;
    if (direction <= 1) {
        // Pointing right: the shaft along the middle, the head at the right.
        if ((y == h / 2 - 1 || y == h / 2) && x >= 1) return true;
        // The head is a triangle from x 7 whose half-height shrinks by 0.8 per dot towards x 12.
        // At x 7 (px 7.5) rows with py within 3.6 of h/2 are filled.
        return x >= 7 && (py - h / 2.0 < 0 ? h / 2.0 - py : py - h / 2.0) <= (12 - px) * 0.8;
    }
    // Pointing up: the shaft down the middle, the head at the top.
    if ((x == 5 || x == 6) && y >= 1) return true;
    // The head fills the upper half, widening 1.2 per dot downwards. At y 0 (py 0.5) only dots
    // within 0.6 of x 6 are filled, which are columns 5 and 6.
    return y < h / 2 && (px < 6 ? 6 - px : px - 6) <= py * 1.2;
}

// Works on dot centres. cx and cy are offsets from the cell centre (6, h/2), and r2 is the squared
// distance used for the round shapes: the dot has radius 1.5 and the disc radius 4, and the ring
// keeps r2 between 7.8 and 17.6.
bool smoothdot(const Smooth& s, int x, int y, int h) {
    double px = x + 0.5, py = y + 0.5;
    double cx = px - 6, cy = py - h / 2.0, r2 = cx * cx + cy * cy;
    switch (s.shape) {
    case Shape::polygon:
    case Shape::antipolygon: {
        // Scales the 12 x h dot space to the polygon's 4 x 6 grid, so the same polygon serves
        // cells of any height.
        bool in = inside(*s.polygon, px * 4 / 12, py * 6 / h);
        return s.shape == Shape::polygon ? in : !in;
    }
    case Shape::bar:  // the bits-th eighth of the width
        return x >= 12 * (s.bits - 1) / 8 && x < (12 * s.bits + 7) / 8;
    case Shape::checker:
        // CHECKERFINE picks one-dot checks; otherwise the checks are 2 x 2 dots.
        return CHECKERFINE ? ((x + y) & 1) == 0 : ((x / 2 + y / 2) & 1) == 0;
    case Shape::full:
        return true;
    case Shape::lines:
        return linedot(s.bits, x, y, h);
    case Shape::dot:
        return r2 <= 2.25;
    case Shape::disc:
        return r2 <= 16;
    case Shape::ring:
        return r2 <= 17.6 && r2 >= 7.8;
    case Shape::arrow:
        return arrowdot(s.bits, x, y, h);
    case Shape::none:
        break;
    }
    return false;
}

// The six cells of a block mosaic: bit 0 upper left ... bit 5 lower right.
int sextants(std::uint8_t code) { return (code & 0x1F) | ((code & 0x40) ? 0x20 : 0); }

// Picks the sextant bit from the band (rows) and the half (columns 0-5 or 6-11). For h 12 the
// bands are 4-4-4 dots, since top = 13 / 3 = 4.
std::int16_t mosaicdot(std::uint8_t code, bool separated, int x, int y, int h) {
    int top = (h + 1) / 3, bottom = h - top;  // the bands: 3-4-3 dots of 10
    int band = y < top ? 0 : (y < bottom ? 1 : 2);
    int bit = band * 2 + (x >= 6 ? 1 : 0);
    if (!((sextants(code) >> bit) & 1)) return DOTBACKGROUND;
    if (separated) {
        // Each block drawn smaller, the background between them.
        int xs = x % 6;
        int last = band == 0 ? top - 1 : (band == 1 ? bottom - 1 : h - 1);
        // Separated mosaics drop each block's outer columns (0 and 5 of each half) and its last
        // row, so a gap shows between neighbours.
        if (xs == 0 || xs == 5 || y == last) return DOTBACKGROUND;
    }
    return DOTFOREGROUND;
}

// Maps the cell's 12 x h dots onto the character's own grid. For a 6 x 10 character in a 10-row
// cell, dot x 7 reads column 7 * 6 / 12 = 3. Four colours are looked up in drcscolours, which the
// colour definitions fill. Sixteen colours are palette numbers 16-31 taken straight from the dot.
std::int16_t drcsdot(const Screen& screen, std::uint8_t code, int x, int y, int h) {
    if (code < 0x21 || code > 0x7E) return DOTBACKGROUND;
    const Drcs& c = screen.drcs[code - 0x21];
    if (c.width == 0) return DOTBACKGROUND;
    int v = c.dots[(y * c.height / h) * c.width + x * c.width / 12];
    if (c.colours == 2) return v ? DOTFOREGROUND : DOTBACKGROUND;
    if (c.colours == 4) return screen.drcscolours[v & 3];
    return static_cast<std::int16_t>(16 + (v & 15));
}

}  // namespace

// Returns DOTFOREGROUND, DOTBACKGROUND or, for multi-colour DRCS, a palette number. Mosaic codes
// 0x40-0x5F are the smooth shapes of PAIRS, other mosaic codes are block mosaics, and sets other
// than mosaic, smooth and drcs are left as background here.
std::int16_t glyphdot(const Screen& screen, const Glyph& g, bool separated, int x, int y, int h) {
    switch (g.set) {
    case Set::mosaic:
        if (g.code >= 0x40 && g.code <= 0x5F)
            return smoothdot(PAIRS[g.code - 0x40].g1, x, y, h) ? DOTFOREGROUND : DOTBACKGROUND;
        return mosaicdot(g.code, separated, x, y, h);
    case Set::smooth:
        return smoothdot(SMOOTH[g.code - 0x20], x, y, h) ? DOTFOREGROUND : DOTBACKGROUND;
    case Set::drcs:
        return drcsdot(screen, g.code, x, y, h);
    default:
        return DOTBACKGROUND;
    }
}

// A transparent colour falls back to the row's background, then to the screen background. A
// transparent screen background, or a row in the window, gives a default Rgb. The modulo keeps any
// number inside the 32-entry palette.
Rgb resolve(const Screen& screen, int row, const Cell& cell, int number) {
    if (number == TRANSPARENT) number = cell.rowbg;
    if (number == TRANSPARENT) {
        if (screen.screenbg == TRANSPARENT || screen.window[static_cast<std::size_t>(row) % ROWS]) return Rgb{};
        number = screen.screenbg;
    }
    return screen.palette[static_cast<std::size_t>(number) % 32];
}

// Only primary codes outside 0x40-0x5F change set, so letters stay letters and their surroundings
// become block mosaics.
Glyph glyphof(const Cell& cell) {
    Glyph g{cell.set, cell.code, cell.mark};
    // The L set: the block mosaics around the letters of the primary set.
    if (cell.lset && g.set == Set::primary && (g.code < 0x40 || g.code >= 0x60)) g.set = Set::mosaic;
    return g;
}

// These are exactly the sets for which glyphdot draws anything other than background.
bool dotglyph(const Glyph& g) { return g.set == Set::mosaic || g.set == Set::smooth || g.set == Set::drcs; }

namespace {

// A letter with a mark: the precomposed letter where Unicode has one, else
// the letter and a combining mark; on a space, the mark's spacing form.
Text composed(std::uint8_t mark, char base) {
    // Indexing with the mark code itself reads the spacing forms stored at 0x40-0x4F of the table.
    if (base == ' ') return {SUPPLEMENTARY[mark - 0x20], 0};
    std::uint8_t m = mark == 0x49 ? 0x48 : mark;  // the second diaeresis
    for (const Composed& c : COMPOSED)
        if (c.mark == m && c.base == base) return {c.letter, 0};
    // Indexed by m - 0x41 for marks 0x41-0x4F. Example: mark 0x42 on 'q' has no COMPOSED entry, so
    // the result is 'q' followed by U+0301.
    constexpr std::array<char32_t, 15> combining{0x300, 0x301, 0x302, 0x303, 0x304, 0x306, 0x307, 0x308,
                                                0x308, 0x30A, 0x327, 0x332, 0x30B, 0x328, 0x30C};
    return {static_cast<char32_t>(base), combining[m - 0x41]};
}

}  // namespace

// Control codes below 0x20 show as a space and bit 7 is dropped before the lookup. The result
// holds one or two characters, with 0 in an unused second slot.
Text glyphchars(const Glyph& g) {
    std::uint8_t code = g.code < 0x20 ? 0x20 : (g.code & 0x7F);
    switch (g.set) {
    case Set::primary:
        if (code == 0x24) return {U'¤', 0};
        if (code == 0x7E) return {U'‾', 0};
        if (code == 0x7F) return {U'█', 0};
        // Marks apply only to the primary set; other sets ignore g.mark.
        if (g.mark >= 0x41 && g.mark <= 0x4F) return composed(g.mark, static_cast<char>(code));
        return {code, 0};
    case Set::supplementary:
        return {SUPPLEMENTARY[code - 0x20], 0};
    case Set::mosaic: {
        if (code >= 0x40 && code <= 0x5F) return {PAIRS[code - 0x40].g1.text, 0};
        int m = sextants(code);
        if (m == 0) return {U' ', 0};
        if (m == 63) return {U'█', 0};
        if (m == 21) return {U'▌', 0};
        if (m == 42) return {U'▐', 0};
        // The Unicode sextants leave out the empty block, the full block and the two half blocks,
        // so codes above 21 and above 42 shift down. m 1 gives U+1FB00, m 22 gives U+1FB14 and m
        // 62 gives U+1FB3B.
        return {U'\U0001FB00' + static_cast<char32_t>(m - 1 - (m > 21) - (m > 42)), 0};
    }
    case Set::smooth:
        return {SMOOTH[code - 0x20].text, 0};
    case Set::drcs:
        // A loaded character has no Unicode form, so text shows DRCSPLACEHOLDER for every valid
        // code whether or not it has been defined.
        return {(code >= 0x21 && code <= 0x7E) ? DRCSPLACEHOLDER : U' ', 0};
    }
    return {U' ', 0};
}

std::string glyphtext(const Glyph& g) {
    std::string out;
    utf8(out, glyphchars(g));
    return out;
}

}  // namespace cept
