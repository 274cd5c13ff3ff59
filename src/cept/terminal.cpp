// The screen for a terminal with 24-bit colour. A terminal cell has one
// character in two colours, so what the screen draws in dots is brought to
// the nearest sextant character where no character matches it exactly.
#include "render.h"

#include <array>
#include <cstdio>

namespace cept {

namespace {

struct Look {
    Rgb fg, bg;
    bool underline = false, flash = false;
    bool operator==(const Look&) const = default;
};

std::string sgr(const Look& l) {
    char buf[80];
    snprintf(buf, sizeof buf, "\x1b[0;38;2;%d;%d;%d;48;2;%d;%d;%d%s%sm", l.fg.r * 17, l.fg.g * 17, l.fg.b * 17,
             l.bg.r * 17, l.bg.g * 17, l.bg.b * 17, l.underline ? ";4" : "", l.flash ? ";5" : "");
    return buf;
}

// The sextant nearest to a cell's dots: the commonest colour is the
// background (the cell's own background where it shows), the next commonest
// the foreground; a sextant is set where most of its dots have that colour.
std::string nearestsextant(const Screen& screen, const Cell& cell, const Dots& d, Look& look) {
    constexpr int H = 10;
    // How many dots have each value: DOTFOREGROUND, DOTBACKGROUND, then the
    // colour numbers 0-31.
    std::array<int, 34> counts{};
    for (int i = 0; i < 12 * H; ++i) ++counts[d[i] - DOTFOREGROUND];
    auto count = [&counts](int v) { return counts[v - DOTFOREGROUND]; };
    int back = DOTBACKGROUND, backn = count(DOTBACKGROUND);
    int fore = DOTFOREGROUND, foren = -1;
    for (int i = 0; i < 12 * H; ++i) {
        int v = d[i];
        int n = count(v);
        if (backn == 0 && n > backn) {
            back = v;
            backn = n;
        }
    }
    for (int i = 0; i < 12 * H; ++i) {
        int v = d[i];
        if (v == back) continue;
        int n = count(v);
        if (n > foren) {
            fore = v;
            foren = n;
        }
    }
    int mask = 0;
    const int top[3] = {0, 3, 7}, bottom[3] = {3, 7, 10};
    for (int band = 0; band < 3; ++band) {
        for (int side = 0; side < 2; ++side) {
            int on = 0, all = 0;
            for (int y = top[band]; y < bottom[band]; ++y)
                for (int x = side * 6; x < side * 6 + 6; ++x, ++all) on += d[y * 12 + x] == fore;
            if (2 * on >= all) mask |= 1 << (band * 2 + side);
        }
    }
    look.fg = dotcolour(screen, cell, fore);
    look.bg = dotcolour(screen, cell, back);
    Glyph g{Set::mosaic, static_cast<std::uint8_t>(0x20 + (mask & 0x1F) + ((mask & 0x20) ? 0x40 : 0)), 0};
    return glyphtext(g);
}

}  // namespace

std::string renderterminalrow(const Screen& screen, int row, bool reveal) {
    std::string out;
    Look shown;
    bool first = true;
    for (const Cell& cell : screen.cells[row]) {
        Look look{foreground(screen, cell), background(screen, cell), false, cell.attr.flash};
        Glyph g = glyphof(cell);
        std::string text;
        Dots d;
        if (cell.attr.conceal && !reveal) {
            text = " ";
        } else if (dotglyph(g)) {
            bool exact = cell.attr.size == Size::normal && g.set != Set::drcs;
            if (exact) text = glyphtext(g);
            else if (celldots(screen, cell, 10, d)) text = nearestsextant(screen, cell, d, look);
        } else if (cell.piece != 0) {
            text = " ";
        } else {
            text = glyphtext(g);
            look.underline = cell.attr.underline;
        }
        if (first || !(look == shown)) out += sgr(look);
        shown = look;
        first = false;
        out += text;
    }
    out += "\x1b[0m";
    return out;
}

}  // namespace cept
