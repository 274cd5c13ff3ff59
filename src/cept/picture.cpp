// The picture of a screen: backgrounds, the dots of mosaics and of the
// characters the service defined, and letters from the bitmap font made at
// build time (font.h, from the 6 x 10 dot X11 fixed font, its letters
// centred in the 12 x 10 cell: half the cell wide with thin strokes, as the
// service's own pictures show its letters; double width doubles them).
#include "picture.h"

#include <algorithm>
#include <array>
#include <string>

#include "font.h"

namespace cept {

namespace {

static_assert(font::WIDTH <= CELLWIDTH && font::HEIGHT <= 10, "the font fits the cell of 24 rows");
constexpr int LEFT = (CELLWIDTH - font::WIDTH) / 2;  // the font's box in the cell

// A letter at 12 x 12 dots at most, row by row.
using Raster = std::array<bool, 12 * 12>;

const font::Letter* findletter(char32_t c) {
    const font::Letter* end = std::end(font::LETTERS);
    const font::Letter* at = std::lower_bound(std::begin(font::LETTERS), end, c,
                                              [](const font::Letter& l, char32_t v) { return l.code < v; });
    return at != end && at->code == c ? at : nullptr;
}

// The code points of UTF-8 text (what glyphtext gives: one character, or a
// letter and a combining mark).
std::array<char32_t, 2> codepoints(const std::string& text) {
    std::array<char32_t, 2> out{};
    std::size_t i = 0;
    for (char32_t& c : out) {
        if (i >= text.size()) break;
        auto b = static_cast<unsigned char>(text[i]);
        int more = b < 0x80 ? 0 : (b < 0xE0 ? 1 : (b < 0xF0 ? 2 : 3));
        c = more == 0 ? b : (b & (0x3F >> more));
        for (int k = 1; k <= more && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += static_cast<std::size_t>(more) + 1;
    }
    return out;
}

// The spacing form of a diacritical mark of the supplementary set
// (0x41-0x4F), drawn over (or under) a letter; 0 for the underline mark.
char32_t spacingmark(std::uint8_t mark) {
    constexpr std::array<char32_t, 15> SPACING{0x60,  0xB4,  0x5E, 0x2DC, 0xAF,  0x2D8, 0x2D9, 0xA8,
                                               0xA8,  0x2DA, 0xB8, 0,     0x2DD, 0x2DB, 0x2C7};
    return mark >= 0x41 && mark <= 0x4F ? SPACING[mark - 0x41] : 0;
}

int firstink(const std::array<std::uint8_t, font::HEIGHT>& rows) {
    for (int y = 0; y < font::HEIGHT; ++y)
        if (rows[y]) return y;
    return font::HEIGHT;
}
int lastink(const std::array<std::uint8_t, font::HEIGHT>& rows) {
    for (int y = font::HEIGHT - 1; y >= 0; --y)
        if (rows[y]) return y;
    return -1;
}

// The font's rows of a glyph drawn as a letter: the letter with its mark
// as one character of the font where it has one; else the letter and the
// mark put above it (the letter moved down into the room of its descent
// where they would touch) or under it.
std::array<std::uint8_t, font::HEIGHT> letterrows(const Glyph& g) {
    std::array<std::uint8_t, font::HEIGHT> rows{};
    auto [shown, combining] = codepoints(glyphtext(g));
    const font::Letter* whole = combining ? nullptr : findletter(shown);
    bool marked = g.set == Set::primary && g.code > 0x20 && spacingmark(g.mark) != 0;
    const font::Letter* base = whole != nullptr || !marked ? whole : findletter(g.code);
    if (base != nullptr) std::copy(std::begin(base->rows), std::end(base->rows), rows.begin());
    const font::Letter* m = whole == nullptr && marked ? findletter(spacingmark(g.mark)) : nullptr;
    if (m == nullptr) return rows;
    std::array<std::uint8_t, font::HEIGHT> mark{};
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

// The letter at 12 x h dots: the font's box centred in the cell.
Raster letterraster(const Glyph& g, int h) {
    Raster r{};
    auto rows = letterrows(g);
    int top = (h - font::HEIGHT) / 2;
    for (int y = 0; y < font::HEIGHT; ++y)
        for (int x = 0; x < font::WIDTH; ++x) r[(top + y) * 12 + LEFT + x] = (rows[y] >> (font::WIDTH - 1 - x)) & 1;
    // The underline mark: the letter's last dot row.
    if (g.mark == 0x4C)
        for (int x = 0; x < CELLWIDTH; ++x) r[(top + font::HEIGHT - 1) * 12 + x] = true;
    return r;
}

void put(Picture& p, int x, int y, Rgb c) {
    std::uint8_t* d = &p.rgba[(static_cast<std::size_t>(y) * SCREENWIDTH + x) * 4];
    d[0] = static_cast<std::uint8_t>((c.r & 15) * 17);
    d[1] = static_cast<std::uint8_t>((c.g & 15) * 17);
    d[2] = static_cast<std::uint8_t>((c.b & 15) * 17);
    d[3] = 255;
}

}  // namespace

Picture drawpicture(const Screen& screen, const PictureOptions& options) {
    Picture p;
    p.rgba.resize(static_cast<std::size_t>(SCREENWIDTH) * SCREENHEIGHT * 4);
    int rows = std::clamp(screen.rows, 1, ROWS);
    int h = SCREENHEIGHT / rows;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < COLUMNS; ++column) {
            const Cell& cell = screen.cells[row][column];
            int x0 = column * CELLWIDTH, y0 = row * h;
            Rgb bg = background(screen, cell);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < CELLWIDTH; ++x) put(p, x0 + x, y0 + y, bg);
            if ((cell.attr.conceal && !options.reveal) || (cell.attr.flash && !options.flashshown)) continue;
            Dots dots;
            if (celldots(screen, cell, h, dots)) {
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < CELLWIDTH; ++x)
                        if (int dot = dots[y * 12 + x]; dot != DOTBACKGROUND)
                            put(p, x0 + x, y0 + y, dotcolour(screen, cell, dot));
                continue;
            }
            // A letter, or the piece of an enlarged one that this cell shows.
            Size size = cell.attr.size;
            int wm = (size == Size::doublewidth || size == Size::doublesize) ? 2 : 1;
            int hm = (size == Size::doubleheight || size == Size::doublesize) ? 2 : 1;
            int ox = (wm == 2 && (cell.piece & PIECERIGHT)) ? CELLWIDTH : 0;
            int oy = (hm == 2 && !(cell.piece & PIECEUPPER)) ? h : 0;
            Raster r = letterraster(glyphof(cell), h);
            Rgb fg = foreground(screen, cell);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < CELLWIDTH; ++x)
                    if (r[((oy + y) / hm) * 12 + (ox + x) / wm]) put(p, x0 + x, y0 + y, fg);
            if (cell.attr.underline && !(hm == 2 && (cell.piece & PIECEUPPER)))
                for (int x = 0; x < CELLWIDTH; ++x) put(p, x0 + x, y0 + h - 1, fg);
        }
    }
    return p;
}

Picture scaled(const Picture& picture, int scale) {
    if (scale <= 1) return picture;
    Picture out;
    out.width = picture.width * scale;
    out.height = picture.height * scale;
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y) {
        const std::uint8_t* from = &picture.rgba[static_cast<std::size_t>(y / scale) * picture.width * 4];
        std::uint8_t* to = &out.rgba[static_cast<std::size_t>(y) * out.width * 4];
        for (int x = 0; x < out.width; ++x) std::copy_n(from + (x / scale) * 4, 4, to + x * 4);
    }
    return out;
}

}  // namespace cept
