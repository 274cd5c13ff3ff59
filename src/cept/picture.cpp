// What each cell looks like and the picture of the screen: backgrounds, the
// dots of mosaics and of the characters the service defined, and letters
// from the bitmap font made at build time (font.h, from the 6 x 10 dot X11
// fixed font, its letters centred in the 12 x 10 cell: half the cell wide
// with thin strokes, as the service's own pictures show its letters;
// double width doubles them); flashing and the cursor by the phase of the
// screen's clock.
#include "cept/picture.h"

#include <algorithm>
#include <array>

#include "cept/checks.h"
#include "cept/internal.h"
#include "font.h"

namespace cept {

namespace {

static_assert(font::WIDTH <= CELLWIDTH && font::HEIGHT <= 10, "the font fits the cell of 24 rows");
constexpr int LEFT = (CELLWIDTH - font::WIDTH) / 2;  // the font's box in the cell

using Rows = std::array<std::uint8_t, font::HEIGHT>;

// Signs the font draws as crosses or as one dot, drawn as the service's
// own pictures of its pages show them: square dots of 2 x 2 on the
// baseline (row 7) and at the middle of the small letters (rows 3-4, 4-5).
// Columns 2-3 of the font's six.
constexpr std::uint8_t SQUARE = 0b001100;
constexpr font::Letter REDRAWN[] = {
    {U'.', {0, 0, 0, 0, 0, 0, SQUARE, SQUARE, 0, 0}},
    {U':', {0, 0, 0, SQUARE, SQUARE, 0, SQUARE, SQUARE, 0, 0}},
    {U';', {0, 0, 0, SQUARE, SQUARE, 0, SQUARE, 0b001000, 0b010000, 0}},
    {U'\u00B7', {0, 0, 0, 0, SQUARE, SQUARE, 0, 0, 0, 0}},
};

const font::Letter* findletter(char32_t c) {
    for (const font::Letter& l : REDRAWN)
        if (l.code == c) return &l;
    const font::Letter* end = std::end(font::LETTERS);
    const font::Letter* at = std::lower_bound(std::begin(font::LETTERS), end, c,
                                              [](const font::Letter& l, char32_t v) { return l.code < v; });
    return at != end && at->code == c ? at : nullptr;
}

// The spacing form of a diacritical mark of the supplementary set
// (0x41-0x4F), drawn over (or under) a letter; 0 for the underline mark.
char32_t spacingmark(std::uint8_t mark) {
    constexpr std::array<char32_t, 15> SPACING{0x60,  0xB4,  0x5E, 0x2DC, 0xAF,  0x2D8, 0x2D9, 0xA8,
                                               0xA8,  0x2DA, 0xB8, 0,     0x2DD, 0x2DB, 0x2C7};
    return mark >= 0x41 && mark <= 0x4F ? SPACING[mark - 0x41] : 0;
}

int firstink(const Rows& rows) {
    for (int y = 0; y < font::HEIGHT; ++y)
        if (rows[y]) return y;
    return font::HEIGHT;
}
int lastink(const Rows& rows) {
    for (int y = font::HEIGHT - 1; y >= 0; --y)
        if (rows[y]) return y;
    return -1;
}

// The font's rows of a glyph drawn as a letter: the character (text) as
// one of the font's where it has it; else the letter and the mark put
// above it (the letter moved down into the room of its descent where they
// would touch) or under it.
Rows letterrows(const Glyph& g, const Text& text) {
    Rows rows{};
    const font::Letter* whole = text[1] == 0 ? findletter(text[0]) : nullptr;
    bool marked = g.set == Set::primary && g.code > 0x20 && spacingmark(g.mark) != 0;
    const font::Letter* base = whole != nullptr || !marked ? whole : findletter(g.code);
    if (base != nullptr) std::copy(std::begin(base->rows), std::end(base->rows), rows.begin());
    const font::Letter* m = whole == nullptr && marked ? findletter(spacingmark(g.mark)) : nullptr;
    if (m == nullptr) return rows;
    Rows mark{};
    std::copy(std::begin(m->rows), std::end(m->rows), mark.begin());
    bool below = g.mark == 0x4B || g.mark == 0x4E;  // cedilla, ogonek
    if (!below) {
        int room = font::HEIGHT - 1 - lastink(rows);
        int down = std::clamp(lastink(mark) + 1 - firstink(rows), 0, room);
        std::rotate(rows.rbegin(), rows.rbegin() + down, rows.rend());
        int up = std::max(0, lastink(mark) + 1 - firstink(rows));
        std::rotate(mark.begin(), mark.begin() + up, mark.end());
        std::fill(mark.end() - up, mark.end(), 0);
    }
    for (int y = 0; y < font::HEIGHT; ++y) rows[y] |= mark[y];
    return rows;
}

// The piece of an enlarged character a cell shows: the character drawn at
// across x down times its size, the cell's part from (x0, y0).
struct Piece {
    int across = 1, down = 1, x0 = 0, y0 = 0;
};
Piece pieceof(const Cell& cell, int h) {
    Size size = cell.attr.size;
    Piece p;
    p.across = (size == Size::doublewidth || size == Size::doublesize) ? 2 : 1;
    p.down = (size == Size::doubleheight || size == Size::doublesize) ? 2 : 1;
    p.x0 = (p.across == 2 && (cell.piece & PIECERIGHT)) ? CELLWIDTH : 0;
    p.y0 = (p.down == 2 && !(cell.piece & PIECEUPPER)) ? h : 0;
    return p;
}

// The cell's character starts here: not the right half of a double-width
// character, not the lower half of a double-height one.
bool firstpiece(const Cell& cell) {
    bool tall = cell.attr.size == Size::doubleheight || cell.attr.size == Size::doublesize;
    return !(cell.piece & PIECERIGHT) && (!tall || (cell.piece & PIECEUPPER));
}

// Bit k set for every phase k of the screen's clock.
constexpr unsigned EVERYPHASE = (1u << PHASES) - 1;

// The phases in which the cell at column shows its character (in its own
// colours for Flash::tables) as the options have it: every phase when it
// is steady.
unsigned shownphases(const Cell& cell, int column, const LookOptions& o) {
    Flash f = cell.attr.flash;
    if (f == Flash::steady || (f == Flash::normal && o.steadyflash)) return EVERYPHASE;
    if (f == Flash::right || f == Flash::left) {
        int k = (column - ((cell.piece & PIECERIGHT) ? 1 : 0)) % 3;  // of the character's first cell
        if (f == Flash::left) k = (3 - k) % 3;
        return check::FLASHSHOWN[static_cast<std::size_t>(Flash::fast1) + static_cast<std::size_t>(k)];
    }
    return check::FLASHSHOWN[static_cast<std::size_t>(f)];
}

// The cells whose look turns with the clock: their masks of shown phases.
// 0 for a cell that does not move.
unsigned moving(const Screen& s, int row, int column, const LookOptions& o) {
    const Cell& cell = s.cells[row][column];
    unsigned shown = shownphases(cell, column, o);
    if (shown == EVERYPHASE) return 0;
    if (cell.attr.conceal && !o.reveal) return 0;
    // A blank without underline looks the same in every phase.
    if (!cell.attr.underline && glyphchars(glyphof(cell))[0] == U' ') return 0;
    return shown;
}

}  // namespace

int phaseat(std::int64_t ms) {
    std::int64_t m = ((ms % CYCLEMS) + CYCLEMS) % CYCLEMS;
    return static_cast<int>(m * PHASES / CYCLEMS);
}

std::int64_t nextturn(const Screen& s, std::int64_t ms, const LookOptions& o) {
    // Bit k: the look changes from phase k to the next.
    unsigned turns = 0;
    auto add = [&turns](unsigned shown) {
        unsigned next = ((shown >> 1) | (shown << (PHASES - 1))) & EVERYPHASE;
        turns |= shown ^ next;
    };
    if (o.cursor && s.cursoron) add(check::CURSORSHOWN);
    int rows = std::clamp(s.rows, 1, ROWS);
    for (int r = 0; r < rows && turns != EVERYPHASE; ++r)
        for (int c = 0; c < COLUMNS; ++c)
            if (unsigned m = moving(s, r, c, o)) add(m);
    if (turns == 0) return -1;
    std::int64_t start = ms - (((ms % CYCLEMS) + CYCLEMS) % CYCLEMS);  // of the cycle ms is in
    int p = phaseat(ms);
    for (int j = 1; j <= PHASES; ++j) {
        if (!((turns >> ((p + j - 1) % PHASES)) & 1)) continue;
        int n = p + j;  // the phase that begins, counted from this cycle's start
        return start + (n / PHASES) * CYCLEMS + ((n % PHASES) * CYCLEMS + PHASES - 1) / PHASES;
    }
    return -1;
}

Look look(const Screen& s, int row, int column, const LookOptions& o) {
    const Cell& cell = s.cells[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
    const int h = SCREENHEIGHT / std::clamp(s.rows, 1, ROWS);
    const int phase = ((o.phase % PHASES) + PHASES) % PHASES;
    Look l{};
    l.glyph = glyphof(cell);
    l.text = glyphchars(l.glyph);
    l.letter = !dotglyph(l.glyph);
    l.size = cell.attr.size;
    l.piece = cell.piece;
    l.first = firstpiece(cell);
    l.flash = cell.attr.flash;
    l.underline = cell.attr.underline;
    l.height = h;

    // The colours at this phase.
    int fg = cell.attr.inverted ? cell.attr.bg : cell.attr.fg;
    int bg = cell.attr.inverted ? cell.attr.fg : cell.attr.bg;
    bool own = (shownphases(cell, column, o) >> phase) & 1;
    if (l.flash == Flash::tables && !own && fg != TRANSPARENT) fg ^= 8;
    l.fg = resolve(s, row, cell, fg);
    l.bg = resolve(s, row, cell, bg);
    l.hidden = (cell.attr.conceal && !o.reveal) || (l.flash != Flash::tables && !own);

    // The dots: background, foreground or a colour number.
    std::array<std::int16_t, 12 * 12> dots;
    dots.fill(DOTBACKGROUND);
    if (!l.hidden && o.dots) {
        const Piece p = pieceof(cell, h);
        if (!l.letter) {
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < CELLWIDTH; ++x)
                    dots[y * 12 + x] =
                        glyphdot(s, l.glyph, l.underline, (p.x0 + x) / p.across, (p.y0 + y) / p.down, h);
        } else {
            // The letter at 12 x h: the font's box centred in the cell; the
            // underline mark as its last dot row.
            Rows rows = letterrows(l.glyph, l.text);
            const int top = (h - font::HEIGHT) / 2;
            for (int y = 0; y < h; ++y) {
                int fy = (p.y0 + y) / p.down - top;
                if (fy < 0 || fy >= font::HEIGHT) continue;
                bool fullrow = l.glyph.mark == 0x4C && fy == font::HEIGHT - 1;
                for (int x = 0; x < CELLWIDTH; ++x) {
                    int fx = (p.x0 + x) / p.across - LEFT;
                    if (fullrow || (fx >= 0 && fx < font::WIDTH && ((rows[fy] >> (font::WIDTH - 1 - fx)) & 1)))
                        dots[y * 12 + x] = DOTFOREGROUND;
                }
            }
            // Underline: the cell's last dot row (of a double-height
            // character, the lower piece's).
            if (l.underline && !(p.down == 2 && (cell.piece & PIECEUPPER)))
                for (int x = 0; x < CELLWIDTH; ++x) dots[(h - 1) * 12 + x] = DOTFOREGROUND;
        }
    }

    // The cursor.
    l.cursor = o.cursor && s.cursoron && s.row == row && s.column == column &&
               ((check::CURSORSHOWN >> phase) & 1);
    if (l.cursor) {
        l.fg = l.bg == check::CURSORCOLOUR ? check::CURSORONWHITE : check::CURSORCOLOUR;
        dots.fill(DOTFOREGROUND);
    }

    for (int i = 0; i < h * 12; ++i) {
        int d = dots[static_cast<std::size_t>(i)];
        l.dots[static_cast<std::size_t>(i)] = d == DOTBACKGROUND ? l.bg : d == DOTFOREGROUND ? l.fg : resolve(s, row, cell, d);
    }
    return l;
}

Picture drawpicture(const Screen& screen, const LookOptions& options) {
    Picture p;
    p.rgba.resize(static_cast<std::size_t>(SCREENWIDTH) * SCREENHEIGHT * 4);
    int rows = std::clamp(screen.rows, 1, ROWS);
    int h = SCREENHEIGHT / rows;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < COLUMNS; ++column) {
            Look l = look(screen, row, column, options);
            for (int y = 0; y < h; ++y) {
                std::uint8_t* d = &p.rgba[(static_cast<std::size_t>(row * h + y) * SCREENWIDTH + column * CELLWIDTH) * 4];
                for (int x = 0; x < CELLWIDTH; ++x, d += 4) {
                    const Rgb& c = l.dots[static_cast<std::size_t>(y * 12 + x)];
                    d[0] = eightbit(c.r);
                    d[1] = eightbit(c.g);
                    d[2] = eightbit(c.b);
                    d[3] = 255;
                }
            }
        }
    }
    return p;
}

Picture scaled(const Picture& picture, int across, int down) {
    across = std::max(across, 1);
    down = std::max(down, 1);
    if (across == 1 && down == 1) return picture;
    Picture out;
    out.width = picture.width * across;
    out.height = picture.height * down;
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (int y = 0; y < picture.height; ++y) {
        const std::uint8_t* from = &picture.rgba[static_cast<std::size_t>(y) * picture.width * 4];
        std::uint8_t* first = &out.rgba[static_cast<std::size_t>(y) * down * out.width * 4];
        std::uint8_t* to = first;
        for (int x = 0; x < picture.width; ++x)
            for (int k = 0; k < across; ++k, to += 4) std::copy_n(from + x * 4, 4, to);
        // The other rows of this dot row are copies of the first.
        for (int k = 1; k < down; ++k)
            std::copy_n(first, static_cast<std::size_t>(out.width) * 4, first + static_cast<std::size_t>(k) * out.width * 4);
    }
    return out;
}

}  // namespace cept
