// A page for a terminal: see termpage.h.
#include "termpage.h"

#include <array>

namespace {

Colour colour(cept::Rgb c) { return {cept::eightbit(c.r), cept::eightbit(c.g), cept::eightbit(c.b)}; }

int distance(cept::Rgb a, cept::Rgb b) {
    int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

// The dots of a cell: their two commonest colours (the first kept where
// they tie) and which dots are nearer the second (the ink).
struct TwoColours {
    cept::Rgb bg, ink;
    bool two = false;
    CellMask mask;
};

TwoColours twocolours(const cept::Look& l) {
    struct Count {
        cept::Rgb c;
        int n = 0;
    };
    std::array<Count, 12 * 12> counts;
    std::size_t kinds = 0;
    const int dots = 12 * l.height;
    for (int i = 0; i < dots; ++i) {
        const cept::Rgb& c = l.dots[static_cast<std::size_t>(i)];
        std::size_t k = 0;
        while (k < kinds && !(counts[k].c == c)) ++k;
        if (k == kinds) counts[kinds++] = {c, 0};
        ++counts[k].n;
    }
    std::size_t first = 0, second = kinds;
    for (std::size_t k = 1; k < kinds; ++k)
        if (counts[k].n > counts[first].n) first = k;
    for (std::size_t k = 0; k < kinds; ++k)
        if (k != first && (second == kinds || counts[k].n > counts[second].n)) second = k;
    TwoColours t;
    t.bg = t.ink = counts[first].c;
    t.two = second != kinds;
    if (t.two) t.ink = counts[second].c;
    t.mask.width = 12;
    t.mask.height = l.height;
    t.mask.ink.resize(static_cast<std::size_t>(dots));
    for (int i = 0; i < dots; ++i) {
        const cept::Rgb& c = l.dots[static_cast<std::size_t>(i)];
        t.mask.ink[static_cast<std::size_t>(i)] = t.two && !(c == t.bg) && distance(c, t.ink) <= distance(c, t.bg);
    }
    return t;
}

std::string sgr(const TermCell& c, ColourDepth depth) {
    std::string s = "\x1b[0;" + sgrcolour(c.fg, true, depth) + ";" + sgrcolour(c.bg, false, depth);
    if (c.underline) s += ";4";
    if (c.blink) s += ";5";
    return s + "m";
}

}  // namespace

cept::LookOptions termlook(const TermOptions& o) {
    return cept::LookOptions{.reveal = o.reveal, .phase = o.phase, .cursor = false, .steadyflash = true};
}

TermCell termcell(const cept::Screen& screen, int row, int column, const TermOptions& o) {
    // A letter needs no dots.
    const cept::Cell& cell = screen.cells[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
    cept::LookOptions options = termlook(o);
    options.dots = cept::dotglyph(cept::glyphof(cell));
    cept::Look l = cept::look(screen, row, column, options);
    TermCell t;
    t.fg = colour(l.fg);
    t.bg = colour(l.bg);
    if (l.letter) {
        // A letter is shown once, in the upper left cell it covers (its
        // other cells blanks), in the cell's colours; plain flashing blinks.
        if (!l.first || l.hidden || (l.text[0] == U' ' && !l.underline)) {
            t.text = " ";
            t.fg = t.bg;
            return t;
        }
        cept::utf8(t.text, l.text);
        t.underline = l.underline;
        t.blink = l.flash == cept::Flash::normal;
        return t;
    }
    // Dots: the nearest shape in their two commonest colours (a cell of one
    // colour is a blank).
    TwoColours two = twocolours(l);
    t.bg = colour(two.bg);
    t.fg = colour(two.ink);
    t.blink = l.flash == cept::Flash::normal && !l.hidden;
    Shape s = nearestshape(two.mask, o.shapes, l.glyph.set == cept::Set::drcs);
    if (s.inverse) std::swap(t.fg, t.bg);
    t.text = utf8text(s.code);
    return t;
}

std::string termrow(const cept::Screen& screen, int row, const TermOptions& o) {
    std::string out;
    TermCell shown;
    bool first = true;
    for (int column = 0; column < cept::COLUMNS; ++column) {
        TermCell c = termcell(screen, row, column, o);
        TermCell look = c;
        look.text.clear();
        if (first || !(look == shown)) out += sgr(c, o.depth);
        shown = look;
        first = false;
        out += c.text;
    }
    out += "\x1b[0m";
    return out;
}
