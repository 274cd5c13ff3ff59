// A page for a terminal: see termpage.h.
#include "termpage.h"

#include <array>
#include <vector>

namespace {

struct Count {
    Colour c;
    int n = 0;
};

Colour dotat(const cept::Picture& p, int x, int y) {
    const std::uint8_t* d = &p.rgba[4 * (static_cast<std::size_t>(y) * p.width + x)];
    return {d[0], d[1], d[2]};
}

int distance(Colour a, Colour b) {
    int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

// The dots of a page cell: their two commonest colours and which dots are
// nearer the second (the ink).
struct CellDots {
    Colour bg, ink;
    bool twocolours = false;
    CellMask mask;
};

CellDots celldots(const cept::Picture& p, int rows, int row, int column) {
    CellDots cd;
    const int w = p.width / cept::COLUMNS, h = p.height / rows;
    const int x0 = column * w, y0 = row * h;
    std::vector<Count> counts;
    for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) {
            Colour c = dotat(p, x, y);
            bool found = false;
            for (Count& k : counts)
                if (k.c == c) {
                    ++k.n;
                    found = true;
                    break;
                }
            if (!found) counts.push_back({c, 1});
        }
    }
    std::size_t first = 0;
    for (std::size_t i = 1; i < counts.size(); ++i)
        if (counts[i].n > counts[first].n) first = i;
    cd.bg = counts[first].c;
    cd.ink = cd.bg;
    int second = -1;
    for (std::size_t i = 0; i < counts.size(); ++i)
        if (i != first && (second == -1 || counts[i].n > counts[static_cast<std::size_t>(second)].n))
            second = static_cast<int>(i);
    if (second >= 0) {
        cd.ink = counts[static_cast<std::size_t>(second)].c;
        cd.twocolours = true;
    }
    cd.mask.width = w;
    cd.mask.height = h;
    cd.mask.ink.resize(static_cast<std::size_t>(w * h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Colour c = dotat(p, x0 + x, y0 + y);
            cd.mask.ink[static_cast<std::size_t>(y * w + x)] =
                cd.twocolours && c != cd.bg && distance(c, cd.ink) <= distance(c, cd.bg);
        }
    }
    return cd;
}

std::string sgr(const TermCell& c, ColourDepth depth) {
    std::string s = "\x1b[0;" + sgrcolour(c.fg, true, depth) + ";" + sgrcolour(c.bg, false, depth);
    if (c.underline) s += ";4";
    if (c.blink) s += ";5";
    return s + "m";
}

}  // namespace

cept::Picture termpicture(const cept::Screen& screen, bool reveal) {
    cept::LookOptions o;
    o.reveal = reveal;
    o.cursor = false;
    o.steadyflash = true;
    return cept::drawpicture(screen, o);
}

TermCell termcell(const cept::Screen& screen, const cept::Picture& picture, int row, int column,
                  const TermOptions& o) {
    const cept::Cell& cell = screen.cells[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
    CellDots cd = celldots(picture, screen.rows, row, column);
    TermCell t;
    t.bg = cd.bg;
    t.fg = cd.ink;
    t.blink = cell.attr.flash == cept::Flash::normal;
    cept::Glyph g = cept::glyphof(cell);
    if (cept::dotglyph(g) || !cd.twocolours) {
        // Dots: the nearest shape (a cell of one colour is a blank).
        Shape s = nearestshape(cd.mask, o.shapes);
        if (s.inverse) std::swap(t.fg, t.bg);
        t.text = utf8text(s.code);
        return t;
    }
    // An enlarged letter is shown once, in the upper left cell it covers,
    // as the decoder's text has it; its other cells are blanks.
    const bool tall = cell.attr.size == cept::Size::doubleheight || cell.attr.size == cept::Size::doublesize;
    const bool first = !(cell.piece & cept::PIECERIGHT) && (!tall || (cell.piece & cept::PIECEUPPER));
    if (!first || (cell.attr.conceal && !o.reveal)) {
        t.text = " ";
        t.fg = t.bg;
        return t;
    }
    t.text = cept::glyphtext(g);
    t.underline = cell.attr.underline;
    return t;
}

std::string termrow(const cept::Screen& screen, const cept::Picture& picture, int row, const TermOptions& o) {
    std::string out;
    TermCell shown;
    bool first = true;
    for (int column = 0; column < cept::COLUMNS; ++column) {
        TermCell c = termcell(screen, picture, row, column, o);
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
