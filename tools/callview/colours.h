// Colours for a terminal: 24-bit where the terminal says it has them
// (COLORTERM is "truecolor" or "24bit"), else the nearest of the 256 of
// xterm's palette (its colour cube and grey ramp; the first 16 are left out,
// since every terminal theme sets them differently).
#pragma once

#include <cstdint>
#include <string>

struct Colour {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Colour&) const = default;
};

enum class ColourDepth : std::uint8_t { truecolour, palette256 };

// What the environment says the terminal has.
ColourDepth colourdepth(const char* colorterm);
// The palette entry (16-255) nearest to c.
int nearest256(Colour c);
// The colour palette entry n (16-255) stands for.
Colour palette256(int n);
// The SGR parameters for c as foreground or background ("38;2;r;g;b",
// "48;5;n"), without the escape or the final m.
std::string sgrcolour(Colour c, bool foreground, ColourDepth depth);
