// The nearest character for a page cell's dots: see shapes.h.
#include "shapes.h"

#include <array>
#include <bitset>
#include <map>

#include "cept/cept.h"

namespace {

// Which cells a candidate is for.
enum class Kind : std::uint8_t {
    every,    // every cell of dots
    sextant,  // only with ShapeSet::sextants
    sign,     // only for the characters the service defined
};

// A candidate's ink as a test on a point of the unit cell (x to the right,
// y downwards, both 0 to 1).
struct Candidate {
    char32_t code;
    bool (*covers)(double x, double y, int detail);
    int detail;  // passed to covers: a sextant mask, an eighth count, a sign
    Kind kind = Kind::every;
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
// Box drawing: detail bit 0 a line to the left edge, 1 to the right, 2 up,
// 3 down; bit 4 heavy. A light line is a tenth of the cell thick, a heavy
// one a fifth, about as a font draws them.
bool boxlines(double x, double y, int d) {
    double half = (d & 16) ? 0.1 : 0.05;
    bool across = y >= 0.5 - half && y < 0.5 + half, along = x >= 0.5 - half && x < 0.5 + half;
    return (across && (((d & 1) && x < 0.5 + half) || ((d & 2) && x >= 0.5 - half))) ||
           (along && (((d & 4) && y < 0.5 + half) || ((d & 8) && y >= 0.5 - half)));
}
// Sextants: bit 0 upper left, 1 upper right, 2 middle left, 3 middle
// right, 4 lower left, 5 lower right; the bands are 3, 4 and 3 tenths high,
// as a mosaic's.
bool sextants(double x, double y, int m) {
    int band = y < 0.3 ? 0 : y < 0.7 ? 1 : 2;
    return (m >> (band * 2 + (x < 0.5 ? 0 : 1))) & 1;
}

// Common text signs where DejaVu Sans Mono draws them in its cell (its
// baseline at 0.8 of the height): one or two boxes each, the second empty
// when its x0 equals its x1. (The underscore and the vertical bar have the
// dots of the lower eighth and the light vertical line, which come first.)
struct Box {
    double x0, x1, y0, y1;
};
struct Sign {
    char32_t code;
    std::array<Box, 2> boxes;
};
constexpr std::array<Sign, 6> SIGNS{{
    {U'.', {{{0.40, 0.60, 0.69, 0.80}, {}}}},
    {U':', {{{0.40, 0.60, 0.33, 0.44}, {0.40, 0.60, 0.69, 0.80}}}},
    {U'\u00B7', {{{0.40, 0.60, 0.44, 0.55}, {}}}},
    {U',', {{{0.38, 0.56, 0.69, 0.88}, {}}}},
    {U'\'', {{{0.44, 0.56, 0.15, 0.40}, {}}}},
    {U'-', {{{0.28, 0.72, 0.52, 0.60}, {}}}},
}};
bool sign(double x, double y, int which) {
    for (const Box& b : SIGNS[static_cast<std::size_t>(which)].boxes)
        if (x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1) return true;
    return false;
}

std::vector<Candidate> makecandidates() {
    std::vector<Candidate> c{
        {U' ', none, 0},          {U'\u2588', all, 0},
        {U'\u2580', quadrants, 3}, {U'\u2584', quadrants, 12},
        {U'\u258C', quadrants, 5}, {U'\u2590', quadrants, 10},
        {U'\u2598', quadrants, 1}, {U'\u259D', quadrants, 2},
        {U'\u2596', quadrants, 4}, {U'\u2597', quadrants, 8},
        {U'\u259A', quadrants, 9}, {U'\u259E', quadrants, 6},
        {U'\u259B', quadrants, 7}, {U'\u259C', quadrants, 11},
        {U'\u2599', quadrants, 13}, {U'\u259F', quadrants, 14},
    };
    // The sextants that are not block elements already (the left and right
    // columns are the half blocks).
    for (int m = 1; m < 63; ++m) {
        if (m == 21 || m == 42) continue;
        c.push_back({static_cast<char32_t>(0x1FB00 + m - 1 - (m > 21) - (m > 42)), sextants, m, Kind::sextant});
    }
    // Lines: light and heavy, straight, crossing, corners and tees.
    const std::array<std::pair<char32_t, int>, 14> lines{{
        {U'\u2500', 3}, {U'\u2501', 3 | 16}, {U'\u2502', 12}, {U'\u2503', 12 | 16},
        {U'\u253C', 15}, {U'\u254B', 15 | 16}, {U'\u250C', 2 | 8}, {U'\u2510', 1 | 8},
        {U'\u2514', 2 | 4}, {U'\u2518', 1 | 4}, {U'\u251C', 2 | 12}, {U'\u2524', 1 | 12},
        {U'\u252C', 3 | 8}, {U'\u2534', 3 | 4},
    }};
    for (const auto& [code, d] : lines) c.push_back({code, boxlines, d});
    // Lower eighths U+2581-2587 (1 to 7 eighths), left eighths U+2589-258F
    // (7 down to 1 eighth).
    for (int n = 1; n <= 7; ++n) {
        if (n != 4) c.push_back({static_cast<char32_t>(0x2580 + n), lowereighths, n});
        if (n != 4) c.push_back({static_cast<char32_t>(0x2590 - n), lefteighths, n});
    }
    c.push_back({U'\u2594', uppereighth, 0});
    c.push_back({U'\u2595', righteighth, 0});
    for (int corner = 0; corner < 4; ++corner) c.push_back({static_cast<char32_t>(0x25E2 + corner), triangle, corner});
    for (std::size_t k = 0; k < SIGNS.size(); ++k) c.push_back({SIGNS[k].code, sign, static_cast<int>(k), Kind::sign});
    return c;
}

const std::vector<Candidate>& candidates() {
    static const std::vector<Candidate> c = makecandidates();
    return c;
}

// Dots as bits, row by row; a page cell has at most 12 x 12.
using Bits = std::bitset<144>;

// The bits and the bits grown by one dot in every direction (a dot counts
// as matched by one of the other shape next to it); for a candidate, also
// its bare dots, which stand for the ink when it is drawn inverted.
struct Raster {
    Bits ink, grown;
    Bits bare, baregrown;
};

Bits grow(const Bits& b, int w, int h) {
    Bits g;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!b[static_cast<std::size_t>(y * w + x)]) continue;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    int gx = x + dx, gy = y + dy;
                    if (gx >= 0 && gx < w && gy >= 0 && gy < h) g.set(static_cast<std::size_t>(gy * w + gx));
                }
        }
    return g;
}

Raster raster(const Bits& b, const Bits& every, int w, int h) {
    return {b, grow(b, w, h), every & ~b, grow(every & ~b, w, h)};
}

// The candidates drawn at w x h dots, made once per size.
const std::vector<Raster>& rasters(int w, int h) {
    static std::map<int, std::vector<Raster>> made;
    std::vector<Raster>& r = made[w * 1000 + h];
    if (r.empty()) {
        Bits every;
        for (int i = 0; i < w * h; ++i) every.set(static_cast<std::size_t>(i));
        for (const Candidate& c : candidates()) {
            Bits b;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (c.covers((x + 0.5) / w, (y + 0.5) / h, c.detail)) b.set(static_cast<std::size_t>(y * w + x));
            r.push_back(raster(b, every, w, h));
        }
    }
    return r;
}

// How far a shape's dots (ink, grown) are from the cell's ink dots: the
// dots that differ, plus those that have no match even within one dot; so
// a thin line a dot off is nearer a line than a blank or an edge, while a
// block of mosaic stays nearest the block it is. Only the ink is grown,
// never the background, in which a thin line would vanish.
struct Distance {
    int loose = 0, exact = 0;
    bool operator<(const Distance& o) const {
        return loose + exact != o.loose + o.exact ? loose + exact < o.loose + o.exact : exact < o.exact;
    }
    bool operator==(const Distance&) const = default;
};

Distance distance(const Raster& dots, const Bits& ink, const Bits& grown) {
    return {static_cast<int>((dots.ink & ~grown).count() + (ink & ~dots.grown).count()),
            static_cast<int>((dots.ink ^ ink).count())};
}

// Whether nearestshape may give the candidate.
bool offered(const Candidate& c, ShapeSet set, bool signs) {
    return c.kind == Kind::every || (c.kind == Kind::sextant && set == ShapeSet::sextants) ||
           (c.kind == Kind::sign && signs);
}

}  // namespace

Shape nearestshape(const CellMask& mask, ShapeSet set, bool signs) {
    const int w = mask.width, h = mask.height;
    Bits on, every;
    for (int i = 0; i < w * h; ++i) {
        every.set(static_cast<std::size_t>(i));
        if (mask.ink[static_cast<std::size_t>(i)]) on.set(static_cast<std::size_t>(i));
    }
    const Raster dots = raster(on, every, w, h);
    // Dots of two colours never come out as a blank (or a full block):
    // a thin line must not vanish.
    const bool twocolours = on.any() && (every & ~on).any();
    const std::vector<Candidate>& cands = candidates();
    const std::vector<Raster>& shapes = rasters(w, h);
    Shape best;
    Distance bestd{w * h + 1, w * h + 1};
    for (std::size_t i = 0; i < cands.size(); ++i) {
        const Candidate& c = cands[i];
        if (!offered(c, set, signs)) continue;
        if (twocolours && (c.covers == none || c.covers == all)) continue;
        const Raster& r = shapes[i];
        Distance d = distance(dots, r.ink, r.grown), inv = distance(dots, r.bare, r.baregrown);
        // At equal distance a shape in its own colours beats one inverted.
        if (d < bestd || (d == bestd && best.inverse)) {
            best = {c.code, false, d.exact};
            bestd = d;
        }
        if (inv < bestd) {
            best = {c.code, true, inv.exact};
            bestd = inv;
        }
    }
    return best;
}

std::vector<char32_t> shapecharacters(ShapeSet set, bool signs) {
    std::vector<char32_t> out;
    for (const Candidate& c : candidates())
        if (offered(c, set, signs)) out.push_back(c.code);
    return out;
}

std::string utf8text(char32_t c) {
    std::string out;
    cept::utf8(out, c);
    return out;
}
