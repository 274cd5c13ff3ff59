// The nearest character for a page cell's dots: see shapes.h.
#include "shapes.h"

#include <array>

namespace {

// A candidate's ink as a test on a point of the unit cell (x to the right,
// y downwards, both 0 to 1).
struct Candidate {
    char32_t code;
    bool (*covers)(double x, double y, int detail);
    int detail;  // passed to covers: a sextant mask, an eighth count
    bool extra;  // only in ShapeSet::sextants
};

bool none(double, double, int) { return false; }
bool all(double, double, int) { return true; }
// Quadrants: detail bit 0 upper left, 1 upper right, 2 lower left, 3 lower right.
bool quadrants(double x, double y, int q) {
    int bit = (y < 0.5 ? 0 : 2) + (x < 0.5 ? 0 : 1);
    return (q >> bit) & 1;
}
bool lowereighths(double, double y, int n) { return y >= 1.0 - n / 8.0; }
bool lefteighths(double x, double, int n) { return x < n / 8.0; }
bool uppereighth(double, double y, int) { return y < 1.0 / 8.0; }
bool righteighth(double x, double, int) { return x >= 7.0 / 8.0; }
// Triangles: detail 0 lower right, 1 lower left, 2 upper left, 3 upper right.
bool triangle(double x, double y, int corner) {
    switch (corner) {
    case 0: return x + y >= 1.0;
    case 1: return y >= x;
    case 2: return x + y < 1.0;
    default: return x > y;
    }
}
// Sextants: bit 0 upper left, 1 upper right, 2 middle left, 3 middle
// right, 4 lower left, 5 lower right; the bands are 3, 4 and 3 tenths high,
// as a mosaic's.
bool sextants(double x, double y, int m) {
    int band = y < 0.3 ? 0 : y < 0.7 ? 1 : 2;
    return (m >> (band * 2 + (x < 0.5 ? 0 : 1))) & 1;
}

std::vector<Candidate> makecandidates() {
    std::vector<Candidate> c{
        {U' ', none, 0, false},         {U'\u2588', all, 0, false},
        {U'\u2580', quadrants, 3, false}, {U'\u2584', quadrants, 12, false},
        {U'\u258C', quadrants, 5, false}, {U'\u2590', quadrants, 10, false},
        {U'\u2598', quadrants, 1, false}, {U'\u259D', quadrants, 2, false},
        {U'\u2596', quadrants, 4, false}, {U'\u2597', quadrants, 8, false},
        {U'\u259A', quadrants, 9, false}, {U'\u259E', quadrants, 6, false},
        {U'\u259B', quadrants, 7, false}, {U'\u259C', quadrants, 11, false},
        {U'\u2599', quadrants, 13, false}, {U'\u259F', quadrants, 14, false},
        {U'\u2594', uppereighth, 0, false}, {U'\u2595', righteighth, 0, false},
        {U'\u25E2', triangle, 0, false}, {U'\u25E3', triangle, 1, false},
        {U'\u25E4', triangle, 2, false}, {U'\u25E5', triangle, 3, false},
    };
    // Lower eighths U+2581-2587 (1 to 7 eighths), left eighths U+2589-258F
    // (7 down to 1 eighth).
    for (int n = 1; n <= 7; ++n) {
        if (n != 4) c.push_back({static_cast<char32_t>(0x2580 + n), lowereighths, n, false});
        if (n != 4) c.push_back({static_cast<char32_t>(0x2590 - n), lefteighths, n, false});
    }
    // The sextants that are not block elements already (the left and right
    // columns are the half blocks).
    for (int m = 1; m < 63; ++m) {
        if (m == 21 || m == 42) continue;
        c.push_back({static_cast<char32_t>(0x1FB00 + m - 1 - (m > 21) - (m > 42)), sextants, m, true});
    }
    return c;
}

const std::vector<Candidate>& candidates() {
    static const std::vector<Candidate> c = makecandidates();
    return c;
}

}  // namespace

Shape nearestshape(const CellMask& mask, ShapeSet set) {
    Shape best;
    best.misses = mask.width * mask.height + 1;
    for (const Candidate& c : candidates()) {
        if (c.extra && set != ShapeSet::sextants) continue;
        int differ = 0;
        for (int y = 0; y < mask.height; ++y) {
            for (int x = 0; x < mask.width; ++x) {
                bool on = c.covers((x + 0.5) / mask.width, (y + 0.5) / mask.height, c.detail);
                differ += on != mask.ink[static_cast<std::size_t>(y * mask.width + x)];
            }
        }
        int inverse = mask.width * mask.height - differ;
        // At equal misses a shape in its own colours beats one inverted.
        if (differ < best.misses || (differ == best.misses && best.inverse)) best = {c.code, false, differ};
        if (inverse < best.misses) best = {c.code, true, inverse};
    }
    return best;
}

std::vector<char32_t> shapecharacters(ShapeSet set) {
    std::vector<char32_t> out;
    for (const Candidate& c : candidates())
        if (!c.extra || set == ShapeSet::sextants) out.push_back(c.code);
    return out;
}

std::string utf8text(char32_t c) {
    std::string out;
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
    return out;
}
