// The CEPT byte stream into the screen model: the parser of controls,
// escape, control and US sequences, the character sets, the serial and
// parallel attributes, the cursor, scrolling and the service break. The
// definitions a service loads (DRCS, colours) are read in definitions.cpp.
#include "cept/cept.h"

#include <algorithm>

#include "cept/checks.h"
#include "cept/internal.h"

namespace cept {

namespace {

// What the bytes so far have started.
enum Parse : std::uint8_t {
    GROUND,
    ESCAPE,      // ESC and its intermediate bytes
    CONTROL,     // CSI and its parameters
    US,          // 0x1F, waiting for what it introduces
    ADDRESS,     // 0x1F and the row, waiting for the column
    RESET,       // 0x1F 0x2F
    BREAKROW,    // 0x1F 0x2F 0x40, waiting for the row
    FORMAT,      // 0x1F 0x2D
    FORMAT20,    // 0x1F 0x2D 0x42
    REPEAT,      // RPT, waiting for the count
    DEFINITION,  // a US definition (definitions.cpp), up to the next US
};

using namespace check;

constexpr std::array<Set, 4> DEFAULTSETS{Set::primary, Set::mosaic, Set::supplementary, Set::smooth};

int lastrow(const State& d) { return d.screen->rows - 1; }

void blankrow(State& d, int r, int from = 0) {
    Cell blank;
    blank.attr = d.rowattr[r];
    blank.attr.size = Size::normal;
    blank.rowbg = d.rowbg[r];
    for (int c = from; c < COLUMNS; ++c) {
        d.screen->cells[r][c] = blank;
        d.carried[r][c] = false;
    }
}

// The row blank, with nothing of what it was: no row attributes, no row
// background, no window.
void freshrow(State& d, int r) {
    d.rowattr[r] = Attributes{};
    d.rowbg[r] = TRANSPARENT;
    d.screen->window[r] = false;
    blankrow(d, r);
}

void clearscreen(State& d) {
    for (int r = 0; r < ROWS; ++r) freshrow(d, r);
    d.screen->row = 0;
    d.screen->column = 0;
    d.serialrow = -1;
}

// Moves rows top+1..bottom up one row (up) or top..bottom-1 down one row,
// and blanks the row that is left.
void scroll(State& d, bool up) {
    int top = d.scrolltop, bottom = d.scrollbottom;
    if (top < 0) {
        top = 0;
        bottom = lastrow(d);
    }
    auto move = [&d](int to, int from) {
        d.screen->cells[to] = d.screen->cells[from];
        d.carry[to] = d.carry[from];
        d.carried[to] = d.carried[from];
        d.rowattr[to] = d.rowattr[from];
        d.rowbg[to] = d.rowbg[from];
        d.screen->window[to] = d.screen->window[from];
    };
    if (up) {
        for (int r = top; r < bottom; ++r) move(r, r + 1);
        freshrow(d, bottom);
    } else {
        for (int r = bottom; r > top; --r) move(r, r - 1);
        freshrow(d, top);
    }
    d.serialrow = -1;
}

bool inscrollarea(const State& d) {
    return d.scrolltop >= 0 && d.screen->row >= d.scrolltop && d.screen->row <= d.scrollbottom;
}

// The cursor one row down: at the foot of a scroll area the area scrolls,
// past the last row it wraps to the first (or stays with wrap-around off).
void down(State& d) {
    Screen& s = *d.screen;
    if (inscrollarea(d) && d.scrolling && s.row == d.scrollbottom) {
        scroll(d, true);
    } else if (s.row < lastrow(d)) {
        ++s.row;
    } else if (d.wrap) {
        s.row = 0;
    }
}

void up(State& d) {
    Screen& s = *d.screen;
    if (inscrollarea(d) && d.scrolling && s.row == d.scrolltop) {
        scroll(d, false);
    } else if (s.row > 0) {
        --s.row;
    } else if (d.wrap) {
        s.row = lastrow(d);
    }
}

void right(State& d) {
    if (++d.screen->column >= COLUMNS) {
        d.screen->column = 0;
        down(d);
    }
}

void left(State& d) {
    if (--d.screen->column < 0) {
        d.screen->column = COLUMNS - 1;
        up(d);
    }
}

// The serial attributes at the start of row r.
State::Serial rowstart(const State& d, int r) {
    State::Serial s;
    s.attr = d.rowattr[r];
    s.attr.size = Size::normal;
    return s;
}

// Makes d.serial the attributes in force at the cursor: those already in
// force at its cell (serial codes stack: a code or character written into
// the same cell again starts from them), or those the nearest written cell
// to its left left behind, or the row's own.
void syncserial(State& d) {
    const Screen& s = *d.screen;
    if (s.row == d.serialrow && s.column == d.serialcolumn) return;
    d.serialrow = s.row;
    d.serialcolumn = s.column;
    if (d.carried[s.row][s.column]) {
        d.serial = d.carry[s.row][s.column];
        return;
    }
    d.serial = rowstart(d, s.row);
    for (int c = s.column - 1; c >= 0; --c) {
        if (d.carried[s.row][c]) {
            d.serial = d.carry[s.row][c];
            break;
        }
    }
}

// The serial attributes hold where the cursor is now.
void serialhere(State& d) {
    d.serialrow = d.screen->row;
    d.serialcolumn = d.screen->column;
}

bool tall(Size size) { return size == Size::doubleheight || size == Size::doublesize; }

// A lower cell of an enlarged character: later writes leave it alone.
bool lowerpiece(const Cell& cell) { return tall(cell.attr.size) && !(cell.piece & PIECEUPPER); }

// Writes one piece into the cell at (r, c), unless the cell is the lower
// part of an enlarged character.
void putpiece(State& d, int r, int c, const Cell& piece) {
    Cell& old = d.screen->cells[r][c];
    if (lowerpiece(old)) return;
    if (UPPERWRITEBLANKSLOWER && tall(old.attr.size) && (old.piece & PIECEUPPER) && r + 1 < ROWS) {
        Cell& below = d.screen->cells[r + 1][c];
        if (lowerpiece(below) && below.code == old.code && below.set == old.set) {
            below = Cell{};
            below.attr = d.rowattr[r + 1];
            below.attr.size = Size::normal;
            below.rowbg = d.rowbg[r + 1];
        }
    }
    old = piece;
    old.rowbg = d.rowbg[r];
}

// Puts cell at the cursor (every piece of an enlarged character) and moves
// the cursor on past it.
void place(State& d, Cell cell, bool serial) {
    Screen& s = *d.screen;
    int r = s.row, c = s.column;
    Size size = cell.attr.size;
    // An enlarged character grows to the right and, in parallel mode,
    // upwards (in serial mode downwards); where the screen has no room it
    // keeps the normal size in that direction.
    bool down = serial && SERIALTALLDOWN;
    bool high = tall(size) && (down ? r < lastrow(d) : r > 0);
    bool wide = (size == Size::doublewidth || size == Size::doublesize) && c < COLUMNS - 1;
    cell.attr.size = high ? (wide ? Size::doublesize : Size::doubleheight)
                          : (wide ? Size::doublewidth : Size::normal);
    int top = high && !down ? r - 1 : r;
    for (int dy = 0; dy <= (high ? 1 : 0); ++dy) {
        for (int dx = 0; dx <= (wide ? 1 : 0); ++dx) {
            Cell piece = cell;
            piece.piece = static_cast<std::uint8_t>((dx ? PIECERIGHT : 0) | (high && dy == 0 ? PIECEUPPER : 0));
            putpiece(d, top + dy, c + dx, piece);
        }
    }
    for (int dx = 0; dx <= (wide ? 1 : 0); ++dx) {
        d.carried[r][c + dx] = serial;
        if (serial) d.carry[r][c + dx] = d.serial;
    }
    int startrow = s.row;
    for (int i = 0; i <= (wide ? 1 : 0); ++i) right(d);
    if (serial && s.row == startrow) serialhere(d);
    else d.serialrow = -1;
}

void putchar(State& d, Set set, std::uint8_t code, std::uint8_t mark) {
    Cell cell;
    cell.set = set;
    cell.code = code;
    cell.mark = mark;
    bool serial = !d.parallel;
    if (serial) {
        syncserial(d);
        cell.attr = d.serial.attr;
        cell.lset = d.serial.lset;
        Glyph g = glyphof(cell);
        if (g.set == Set::mosaic) d.serial.held = g.code;
    } else {
        cell.attr = d.current;
    }
    d.last = cell;
    d.lastvalid = true;
    place(d, cell, serial);
}

// A byte of the left (0x20-0x7F) or right (0xA0-0xFF) half.
void graphic(State& d, std::uint8_t byte) {
    std::uint8_t code = byte & 0x7F;
    int which = d.singleshift != 0 ? d.singleshift : (byte >= 0x80 ? d.gr : d.gl);
    d.singleshift = 0;
    Set set = d.g[which];
    if (set == Set::supplementary && code >= 0x41 && code <= 0x4F) {
        // A non-spacing diacritical mark: it goes on the next character.
        d.pendingmark = code;
        return;
    }
    std::uint8_t mark = d.pendingmark;
    d.pendingmark = 0;
    putchar(d, set, code, mark);
}

// The colour number of colour code n (0-7) in the current table.
std::uint8_t colour(const State& d, int n) { return static_cast<std::uint8_t>(d.table * 8 + n); }

// Parallel attribute code (0x80-0x9F) applied to a.
void parallelattribute(const State& d, Attributes& a, std::uint8_t code) {
    if (code >= 0x80 && code <= 0x87) a.fg = colour(d, code - 0x80);
    else if (code >= 0x90 && code <= 0x97) a.bg = colour(d, code - 0x90);
    else if (code == 0x88) a.flash = Flash::normal;
    else if (code == 0x89) a.flash = Flash::steady;
    else if (code == 0x8C) a.size = Size::normal;
    else if (code == 0x8D) a.size = Size::doubleheight;
    else if (code == 0x8E) a.size = Size::doublewidth;
    else if (code == 0x8F) a.size = Size::doublesize;
    else if (code == 0x98) a.conceal = true;
    else if (code == 0x99) a.underline = false;
    else if (code == 0x9A) a.underline = true;
    else if (code == 0x9C) a.inverted = false;
    else if (code == 0x9D) a.inverted = true;
    else if (code == 0x9E) a.bg = TRANSPARENT;
    else if (code == 0x9F) a.conceal = false;
    // 0x8A, 0x8B (boxes) change nothing on this screen.
}

// A serial attribute: it takes the cell at the cursor and holds to the end
// of the row. Some take effect at their own cell, the others from the next
// cell on, as in teletext.
void serialattribute(State& d, std::uint8_t code, Flash flash = Flash::normal) {
    syncserial(d);
    State::Serial& s = d.serial;
    Attributes& a = s.attr;
    // Taking effect at the cell itself.
    switch (code) {
    case 0x89: a.flash = Flash::steady; break;
    case 0x8C: a.size = Size::normal; break;
    case 0x98: a.conceal = true; break;
    case 0x99: a.underline = false; break;
    case 0x9A: a.underline = true; break;
    case 0x9C: a.bg = 0; break;
    case 0x9D: a.bg = a.fg; break;
    case 0x9E: s.hold = true; break;
    default: break;
    }
    Cell cell;
    cell.attr = a;
    cell.attr.size = Size::normal;
    cell.lset = s.lset;
    if (s.hold && s.lset) {
        cell.set = Set::mosaic;
        cell.code = s.held;
    }
    // Taking effect after it.
    if (code >= 0x80 && code <= 0x87) {
        a.fg = colour(d, code - 0x80);
        a.conceal = false;
        s.lset = false;
    } else if (code >= 0x90 && code <= 0x97) {
        a.fg = colour(d, code - 0x90);
        a.conceal = false;
        s.lset = true;
    } else if (code == 0x88) {
        a.flash = flash;
    } else if (code == 0x8D) {
        a.size = Size::doubleheight;
    } else if (code == 0x8E) {
        a.size = Size::doublewidth;
    } else if (code == 0x8F) {
        a.size = Size::doublesize;
    } else if (code == 0x9F) {
        s.hold = false;
    }
    place(d, cell, true);
}

void c1(State& d, std::uint8_t code) {
    if (code == 0x9B) {
        d.parse = CONTROL;
        d.seqlen = 0;
    } else if (d.parallel) {
        parallelattribute(d, d.current, code);
    } else {
        serialattribute(d, code);
    }
}

// Whole-row attribute final byte f (0x40-0x5F) applied to a: the parallel
// attribute f + 0x40, save that only the normal size is one of them.
void rowattribute(const State& d, Attributes& a, std::uint8_t f) {
    if (f >= 0x40 && f <= 0x5F && (f < 0x4D || f > 0x4F))
        parallelattribute(d, a, static_cast<std::uint8_t>(f + 0x40));
}

void wholerow(State& d, int r, std::uint8_t f) {
    if (f == 0x4B || f == 0x4A) {
        // Window start and end: the screen background transparent in the row.
        d.screen->window[r] = f == 0x4B;
        return;
    }
    if ((f >= 0x50 && f <= 0x57) || f == 0x5E) {
        // The row's background: a plane beneath the characters' own.
        d.rowbg[r] = f == 0x5E ? TRANSPARENT : colour(d, f - 0x50);
        for (Cell& cell : d.screen->cells[r]) cell.rowbg = d.rowbg[r];
        return;
    }
    for (int c = 0; c < COLUMNS; ++c) {
        Cell& cell = d.screen->cells[r][c];
        rowattribute(d, cell.attr, f);
        if (f == 0x4C) cell.piece = 0;
        rowattribute(d, d.carry[r][c].attr, f);
    }
    rowattribute(d, d.rowattr[r], f);
    d.rowattr[r].size = Size::normal;
    if (d.serialrow == r) rowattribute(d, d.serial.attr, f);
}

void invokeleft(State& d, std::uint8_t which) {
    d.gl = which;
    // Invoking a set ends the row's mosaic drawing.
    if (!d.parallel) {
        syncserial(d);
        d.serial.lset = false;
    }
}

void escape(State& d) {
    const std::uint8_t* s = d.seq.data();
    int n = d.seqlen - 1;  // intermediates
    std::uint8_t f = s[n];
    if (n == 0) {
        if (f >= 0x40 && f <= 0x5F) c1(d, static_cast<std::uint8_t>(f + 0x40));
        else if (f == 0x6E) invokeleft(d, 2);
        else if (f == 0x6F) invokeleft(d, 3);
        else if (f == 0x7E) d.gr = 1;
        else if (f == 0x7D) d.gr = 2;
        else if (f == 0x7C) d.gr = 3;
        return;
    }
    if (n == 1 && s[0] == 0x22) {
        if (f == 0x40 || f == 0x41) {
            d.parallel = f == 0x41;
            d.serialrow = -1;
        }
        return;
    }
    if (n == 2 && s[0] == 0x23 && s[1] == 0x21) {
        wholerow(d, d.screen->row, f);
        return;
    }
    if (n == 2 && s[0] == 0x23 && s[1] == 0x20) {
        if (f >= 0x50 && f <= 0x57) d.screen->screenbg = colour(d, f - 0x50);
        else if (f == 0x5E) d.screen->screenbg = TRANSPARENT;
        else if (SCREENCODESTOEVERYROW)
            for (int r = 0; r < d.screen->rows; ++r) wholerow(d, r, f);
        return;
    }
    if (s[0] >= 0x28 && s[0] <= 0x2B) {
        int which = s[0] - 0x28;
        if (n == 1) {
            if (f == 0x40) d.g[which] = Set::primary;
            else if (f == 0x63) d.g[which] = Set::mosaic;
            else if (f == 0x62) d.g[which] = Set::supplementary;
            else if (f == 0x64) d.g[which] = Set::smooth;
        } else if (n == 2 && s[1] == 0x20 && f == 0x40) {
            d.g[which] = Set::drcs;
        }
    }
    // Anything else is recognised by its form and skipped.
}

// The decimal parameters of a control sequence, at most four.
int parameters(const State& d, std::array<int, 4>& p) {
    int count = 0;
    int value = -1;
    for (int i = 0; i + 1 < d.seqlen; ++i) {
        std::uint8_t b = d.seq[i];
        if (b >= 0x30 && b <= 0x39) {
            value = std::min((value < 0 ? 0 : value) * 10 + (b - 0x30), 999);
        } else if (b == 0x3B) {
            if (count < 4) p[count++] = value;
            value = -1;
        } else {
            return -1;  // an intermediate or private byte: not one of ours
        }
    }
    if (value >= 0 || count > 0) {
        if (count < 4) p[count++] = value;
    }
    return count;
}

void controlsequence(State& d) {
    std::uint8_t f = d.seq[d.seqlen - 1];
    std::array<int, 4> p{-1, -1, -1, -1};
    int n = parameters(d, p);
    if (n < 0) return;
    if (f == 0x42 && n == 0 && !d.parallel) {
        // Stop conceal in serial mode: from the cursor on, taking no cell.
        syncserial(d);
        d.serial.attr.conceal = false;
    } else if (f == 0x40 && n == 1 && p[0] >= 0 && p[0] <= 3) {
        d.table = static_cast<std::uint8_t>(p[0]);
    } else if (f == 0x41 && n == 1 && p[0] >= 0 && p[0] <= 6) {
        // The flash modes: inverted, between the colour tables, the three
        // phases of fast flashing, running right and left.
        constexpr std::array<Flash, 7> MODES{Flash::inverted, Flash::tables, Flash::fast1, Flash::fast2,
                                             Flash::fast3,    Flash::right,  Flash::left};
        Flash mode = MODES[static_cast<std::size_t>(p[0])];
        if (d.parallel) {
            d.current.flash = mode;
        } else if (SERIALFLASHMODETAKESCELL) {
            serialattribute(d, 0x88, mode);
        } else {
            syncserial(d);
            d.serial.attr.flash = mode;
        }
    } else if (f == 0x55 && n == 2 && p[0] >= 1 && p[0] <= p[1] && p[1] <= d.screen->rows) {
        d.scrolltop = p[0] - 1;
        d.scrollbottom = p[1] - 1;
    } else if (f == 0x56) {
        d.scrolltop = d.scrollbottom = -1;
    } else if (f == 0x60 && n == 1) {
        if (p[0] == 0 && d.scrolltop >= 0) scroll(d, true);
        else if (p[0] == 1 && d.scrolltop >= 0) scroll(d, false);
        else if (p[0] == 2) d.scrolling = true;
        else if (p[0] == 3) d.scrolling = false;
    }
    // Protected rows, marked areas and the terminal's own extensions
    // change nothing on this screen.
}

void defaultsets(State& d) {
    d.g = DEFAULTSETS;
    d.gl = 0;
    d.gr = 2;
    d.singleshift = 0;
    d.pendingmark = 0;
}

void fullreset(State& d, bool parallel) {
    clearscreen(d);
    defaultsets(d);
    if (!DRCSSURVIVEFULLRESET) d.screen->drcs = {};
    for (int n = 0; n < 32; ++n) d.screen->palette[n] = defaultcolour(n);
    d.screen->drcscolours = {0, 1, 2, 3};
    d.screen->screenbg = TRANSPARENT;
    d.screen->cursoron = false;
    d.parallel = parallel;
    d.table = 0;
    d.current = Attributes{};
    d.lastvalid = false;
    d.scrolltop = d.scrollbottom = -1;
    d.scrolling = true;
    d.inbreak = false;
}

void servicebreak(State& d, int r) {
    if (r < 0 || r > lastrow(d)) return;
    Screen& s = *d.screen;
    if (!d.inbreak) {
        syncserial(d);
        d.kept = State::Kept{s.row, s.column, d.g, d.gl, d.gr, d.parallel, d.table, d.current,
                               d.serial, s.cursoron};
        d.inbreak = true;
    }
    defaultsets(d);
    d.parallel = false;
    d.table = 0;
    d.current = Attributes{};
    s.row = r;
    s.column = 0;
    d.serialrow = -1;
}

void breakreturn(State& d) {
    if (!d.inbreak) return;
    const State::Kept& k = d.kept;
    d.screen->row = std::min(k.row, lastrow(d));
    d.screen->column = k.column;
    d.g = k.g;
    d.gl = k.gl;
    d.gr = k.gr;
    d.parallel = k.parallel;
    d.table = k.table;
    d.current = k.current;
    d.serial = k.serial;
    serialhere(d);
    d.screen->cursoron = k.cursoron;
    d.singleshift = 0;
    d.pendingmark = 0;
    d.inbreak = false;
}

void setformat(State& d, int rows, bool wrap) {
    d.screen->rows = rows;
    d.wrap = wrap;
    d.screen->row = std::min(d.screen->row, rows - 1);
    if (d.scrollbottom >= rows) d.scrolltop = d.scrollbottom = -1;
    d.serialrow = -1;
}

// 0x1F and the byte after it.
void us(State& d, std::uint8_t b) {
    if (b >= 0x40 && b <= 0x7F) {
        d.parse = ADDRESS;
        d.seq[0] = b;
    } else if (b == 0x2F) {
        d.parse = RESET;
    } else if (b == 0x2D) {
        setformat(d, ROWS, true);
        d.parse = FORMAT;
    } else {
        d.parse = DEFINITION;
        startdefinition(d, b);
    }
}

void address(State& d, std::uint8_t rowbyte, std::uint8_t columnbyte) {
    int r = rowbyte - 0x41, c = columnbyte - 0x41;
    // An address off the screen is ignored as a whole.
    if (r < 0 || r > lastrow(d) || c < 0 || c >= COLUMNS) return;
    d.screen->row = r;
    d.screen->column = c;
}

void c0(State& d, std::uint8_t b) {
    Screen& s = *d.screen;
    switch (b) {
    case 0x08: left(d); break;
    case 0x09: right(d); break;
    case 0x0A: down(d); break;
    case 0x0B: up(d); break;
    case 0x0C:
        clearscreen(d);
        break;
    case 0x0D: s.column = 0; break;
    case 0x0E: invokeleft(d, 1); break;
    case 0x0F: invokeleft(d, 0); break;
    case 0x11: s.cursoron = true; break;
    case 0x12: d.parse = REPEAT; break;
    case 0x13: putchar(d, Set::primary, '*', 0); break;
    case 0x14: s.cursoron = false; break;
    case 0x18: blankrow(d, s.row, s.column); break;
    case 0x19: d.singleshift = 2; break;
    case 0x1B:
        d.parse = ESCAPE;
        d.seqlen = 0;
        break;
    case 0x1C: putchar(d, Set::primary, '#', 0); break;
    case 0x1D: d.singleshift = 3; break;
    case 0x1E:
        s.row = 0;
        s.column = 0;
        break;
    case 0x1F: d.parse = US; break;
    default:
        break;  // link codes
    }
}

// Appends b to the sequence being read; a sequence longer than the buffer
// keeps its last byte in the last place, so its final byte is still seen
// (and the sequence, too long to be one of ours, is skipped).
void keep(State& d, std::uint8_t b) {
    if (d.seqlen < d.seq.size()) {
        d.seq[d.seqlen++] = b;
    } else {
        d.seq[d.seq.size() - 2] = 0x2F;
        d.seq[d.seq.size() - 1] = b;
    }
}

// A byte of an escape or control sequence: the first at or above firstfinal ends
// it, and done reads it.
void sequencebyte(State& d, std::uint8_t b, std::uint8_t firstfinal, void (*done)(State&)) {
    keep(d, b);
    if (b >= firstfinal) {
        d.parse = GROUND;
        done(d);
    }
}

void ground(State& d, std::uint8_t b) {
    if (b < 0x20) c0(d, b);
    else if (b >= 0x80 && b < 0xA0) c1(d, b);
    else graphic(d, b);
}

// One byte. Returns false when the byte ended a sequence without being part
// of it: it is then taken again from the ground state.
bool step(State& d, std::uint8_t b) {
    switch (d.parse) {
    case GROUND:
        ground(d, b);
        return true;
    case ESCAPE:
        if (b < 0x20 || b > 0x7E) break;
        sequencebyte(d, b, 0x30, escape);
        return true;
    case CONTROL:
        if (b < 0x20 || b > 0x7E) break;
        sequencebyte(d, b, 0x40, controlsequence);
        return true;
    case US:
        if (b < 0x20 || b > 0x7F) break;
        d.parse = GROUND;
        us(d, b);
        return true;
    case ADDRESS:
        if (b < 0x40 || b > 0x7F) break;
        d.parse = GROUND;
        address(d, d.seq[0], b);
        return true;
    case RESET:
        if (b < 0x20 || b > 0x7F) break;
        d.parse = GROUND;
        if (b == 0x40) d.parse = BREAKROW;
        else if (b == 0x41 || b == 0x42) fullreset(d, b == 0x42);
        else if (b == 0x43 || b == 0x44) {
            defaultsets(d);
            if (LIMITEDRESETATTRIBUTES) d.current = Attributes{};
            d.parallel = b == 0x44;
            d.serialrow = -1;
        } else if (b == 0x4F) {
            breakreturn(d);
        }
        return true;
    case BREAKROW:
        if (b < 0x40 || b > 0x7F) break;
        d.parse = GROUND;
        servicebreak(d, b - 0x41);
        return true;
    case FORMAT:
        d.parse = GROUND;
        if (b == 0x42) {
            setformat(d, 20, true);
            d.parse = FORMAT20;
            return true;
        }
        if (b == 0x71) {
            d.wrap = false;
            return true;
        }
        return false;
    case FORMAT20:
        d.parse = GROUND;
        if (b == 0x71) {
            d.wrap = false;
            return true;
        }
        return false;
    case REPEAT:
        d.parse = GROUND;
        if (b < 0x40 || b > 0x7F) return false;
        if (d.lastvalid)
            for (int i = 0; i < b - 0x40; ++i) putchar(d, d.last.set, d.last.code, d.last.mark);
        return true;
    case DEFINITION:
        // Only the next US ends a definition; other bytes outside
        // 0x20-0x7F in it are skipped.
        if (b == 0x1F) break;
        if (b >= 0x20 && b <= 0x7F) definitionbyte(d, b);
        return true;
    default:
        break;
    }
    d.parse = GROUND;
    return false;
}

}  // namespace

Decoder::Decoder() : state(std::make_unique<State>()) {}

Decoder::Decoder(const Decoder& other) : screen(other.screen), state(std::make_unique<State>(*other.state)) {}

Decoder& Decoder::operator=(const Decoder& other) {
    screen = other.screen;
    *state = *other.state;
    return *this;
}

Decoder::~Decoder() = default;

void reset(Decoder& d) {
    d.screen = Screen{};
    *d.state = State{};
    d.state->screen = &d.screen;
    fullreset(*d.state, false);
}

void feed(Decoder& d, std::string_view bytes) {
    State& s = *d.state;
    s.screen = &d.screen;
    for (char ch : bytes) {
        auto b = static_cast<std::uint8_t>(ch);
        if (!step(s, b)) step(s, b);
    }
}

}  // namespace cept
