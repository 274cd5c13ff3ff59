// Terminal colours: see colours.h.
#include "colours.h"

#include <cstring>

namespace {

// The component levels of the 6×6×6 colour cube, palette entries 16 to 231.
constexpr int CUBE[6] = {0, 95, 135, 175, 215, 255};

// Squared distance in RGB; leaving out the square root keeps the order of comparisons the same.
int distance(Colour a, Colour b) {
    int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

}  // namespace

ColourDepth colourdepth(const char* colorterm) {
    if (colorterm != nullptr && (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0))
        return ColourDepth::truecolour;
    return ColourDepth::palette256;
}

Colour palette256(int n) {
    if (n >= 232) {
        // The grey ramp 232 to 255 runs from 8 to 238 in steps of 10.
        auto v = static_cast<std::uint8_t>(8 + 10 * (n - 232));
        return {v, v, v};
    }
    n -= 16;
    // Entry 16 + 36r + 6g + b; e.g. 196 gives 180, so r = 5, g = 0, b = 0, which is 255, 0, 0.
    return {static_cast<std::uint8_t>(CUBE[n / 36]), static_cast<std::uint8_t>(CUBE[(n / 6) % 6]),
            static_cast<std::uint8_t>(CUBE[n % 6])};
}

int nearest256(Colour c) {
    int best = 16, bestd = distance(c, palette256(16));
    for (int n = 17; n < 256; ++n) {
        int d = distance(c, palette256(n));
        // A strict comparison keeps the lowest entry on a tie, so a cube grey wins over an equal
        // ramp grey.
        if (d < bestd) {
            best = n;
            bestd = d;
        }
    }
    return best;
}

std::string sgrcolour(Colour c, bool foreground, ColourDepth depth) {
    std::string s = foreground ? "38" : "48";
    if (depth == ColourDepth::truecolour)
        return s + ";2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b);
    return s + ";5;" + std::to_string(nearest256(c));
}
