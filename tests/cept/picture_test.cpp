// The library's picture of a screen, dot by dot: backgrounds, block
// mosaics contiguous and separated, service-defined characters, letters
// from the bitmap font with their marks, enlarged characters as scaled
// pieces, underline, conceal and flash, the 20-row format.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "cept/cept.h"
#include "cept/picture.h"

using cepttest::bytes;

namespace {

// The colours of table 0 at full intensity, as 0xRRGGBB.
constexpr unsigned BLACK = 0x000000, RED = 0xFF0000, GREEN = 0x00FF00, YELLOW = 0xFFFF00, BLUE = 0x0000FF,
                   MAGENTA = 0xFF00FF, CYAN = 0x00FFFF, WHITE = 0xFFFFFF;

unsigned dotat(const cept::Picture& p, int px, int py) {
    const std::uint8_t* d = &p.rgba[(static_cast<std::size_t>(py) * p.width + px) * 4];
    EXPECT_EQ(d[3], 255) << "opaque at " << px << "," << py;
    return (d[0] << 16) | (d[1] << 8) | d[2];
}

// The dots of one cell (row and column from 0), cell height h.
struct CellDots {
    std::vector<unsigned> dot;
    int h = 10;
    unsigned at(int x, int y) const { return dot[static_cast<std::size_t>(y * 12 + x)]; }
    int count(unsigned colour) const {
        int n = 0;
        for (unsigned d : dot) n += d == colour;
        return n;
    }
    // The cell as text, one line a dot row, '#' where the colour is: for
    // failure messages.
    std::string show(unsigned colour) const {
        std::string s;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < 12; ++x) s.push_back(at(x, y) == colour ? '#' : '.');
            s.push_back('\n');
        }
        return s;
    }
};

CellDots celldotsof(const cept::Picture& p, int row, int column, int h = 10) {
    CellDots c;
    c.h = h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 12; ++x) c.dot.push_back(dotat(p, column * 12 + x, row * h + y));
    return c;
}

cept::Picture draw(const std::string& stream, cept::LookOptions options = {}) {
    return cept::drawpicture(cept::decode(bytes(stream)).screen, options);
}

// A screen built cell by cell, the palette of a decoder after a reset.
cept::Screen blankscreen() {
    cept::Screen s;
    for (int n = 0; n < 32; ++n) s.palette[static_cast<std::size_t>(n)] = cept::defaultcolour(n);
    s.screenbg = 0;
    return s;
}

cept::Cell letter(char c, cept::Size size = cept::Size::normal, std::uint8_t piece = 0) {
    cept::Cell cell;
    cell.code = static_cast<std::uint8_t>(c);
    cell.attr.fg = 7;
    cell.attr.bg = 0;
    cell.attr.size = size;
    cell.piece = piece;
    return cell;
}

TEST(CeptPicture, is_480_by_240_opaque_dots) {
    cept::Picture p = draw("");
    EXPECT_EQ(p.width, 480);
    EXPECT_EQ(p.height, 240);
    ASSERT_EQ(p.rgba.size(), 480u * 240 * 4);
    for (std::size_t i = 3; i < p.rgba.size(); i += 4) ASSERT_EQ(p.rgba[i], 255) << "dot " << i / 4;
}

TEST(CeptPicture, block_mosaics_fill_their_sextants) {
    // Parallel mode, G1 into GL. Row 2: red on blue full block (all six
    // sextants, 7F); green upper left sextant (21) on black; the lower
    // right sextant (bit 6: 60) in yellow on black. Row 4: the full block
    // separated (underline on) in yellow on black.
    cept::Picture p = draw(
        "1B 22 41 1F 42 42 81 94 0E 7F "
        "1F 42 44 82 90 21 "
        "1F 42 46 83 60 "
        "1F 44 42 9A 83 7F");
    CellDots full = celldotsof(p, 1, 1);
    EXPECT_EQ(full.count(RED), 120) << full.show(RED);

    // A sextant is a third of the height (the cell's ten rows as 3, 4, 3)
    // and half the width.
    CellDots upperleft = celldotsof(p, 1, 3);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x)
            EXPECT_EQ(upperleft.at(x, y), x < 6 && y < 3 ? GREEN : BLACK) << x << "," << y << "\n"
                                                                          << upperleft.show(GREEN);
    CellDots lowerright = celldotsof(p, 1, 5);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x)
            EXPECT_EQ(lowerright.at(x, y), x >= 6 && y >= 7 ? YELLOW : BLACK) << x << "," << y << "\n"
                                                                              << lowerright.show(YELLOW);

    // Separated: each of the six blocks stands apart, the background between
    // them; so the cell's edges and the lines between the sextants are
    // background, while every sextant keeps dots of its own.
    CellDots separated = celldotsof(p, 3, 1);
    for (int y = 0; y < 10; ++y) EXPECT_EQ(separated.at(0, y), BLACK) << "left edge, row " << y;
    for (int x = 0; x < 12; ++x) EXPECT_EQ(separated.at(x, 9), BLACK) << "bottom edge, dot " << x;
    for (int y = 0; y < 10; ++y)
        EXPECT_TRUE(separated.at(5, y) == BLACK || separated.at(6, y) == BLACK) << "between the halves, row " << y;
    const int bandrows[3][2] = {{0, 3}, {3, 7}, {7, 10}};
    for (auto [top, bottom] : bandrows) {
        for (int side = 0; side < 2; ++side) {
            int set = 0;
            for (int y = top; y < bottom; ++y)
                for (int x = side * 6; x < side * 6 + 6; ++x) set += separated.at(x, y) == YELLOW;
            EXPECT_GT(set, 0) << "sextant at rows " << top << "-" << bottom << " side " << side;
            EXPECT_LT(set, (bottom - top) * 6) << "sextant at rows " << top << "-" << bottom << " side " << side;
        }
    }
}

TEST(CeptPicture, service_defined_characters_in_their_colours) {
    // DRCS 21: 12 x 10 in two colours, the left half set; DRCS 22: four
    // colours, plane 30 all set, plane 31 the left half: left 3, right 2
    // (30 the high bit). The DRCS colours 2 and 3 made red and blue. A
    // definition runs to the next US, so the mode is chosen before them.
    cept::Picture p = draw(
        "1B 22 41 1F 23 20 47 41 1F 23 21 30 7F 40 2E "
        "1F 23 20 47 42 1F 23 22 30 7F 7F 2E 31 7F 40 2E "
        "1F 26 20 22 20 35 40 1F 26 32 41 44 "
        "1F 44 42 85 96 1B 28 20 40 21 22");
    CellDots two = celldotsof(p, 3, 1);
    CellDots four = celldotsof(p, 3, 2);
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 12; ++x) {
            EXPECT_EQ(two.at(x, y), x < 6 ? MAGENTA : CYAN) << x << "," << y << "\n" << two.show(MAGENTA);
            EXPECT_EQ(four.at(x, y), x < 6 ? BLUE : RED) << x << "," << y << "\n" << four.show(BLUE);
        }
    }
}

TEST(CeptPicture, backgrounds_and_the_screen_colour) {
    // The screen background cyan; a red background behind a letter; a
    // green one, then a transparent one (9E) that shows the screen's colour.
    cept::Picture p = draw("1B 23 20 56 1B 22 41 1F 43 41 91 87 'a' 1F 45 41 92 '-' 9E '-'");
    EXPECT_EQ(celldotsof(p, 0, 0).count(CYAN), 120) << "nothing written";
    EXPECT_EQ(celldotsof(p, 23, 39).count(CYAN), 120) << "nothing written, last cell";
    CellDots a = celldotsof(p, 2, 0);
    EXPECT_EQ(a.count(RED) + a.count(WHITE), 120) << a.show(WHITE);
    EXPECT_GT(a.count(WHITE), 0) << "the letter";
    EXPECT_EQ(a.at(0, 0), RED) << "the letter's background";
    CellDots green = celldotsof(p, 4, 0), transparent = celldotsof(p, 4, 1);
    EXPECT_EQ(green.count(GREEN) + green.count(WHITE), 120) << green.show(GREEN);
    EXPECT_EQ(transparent.count(CYAN) + transparent.count(WHITE), 120) << transparent.show(CYAN);
    EXPECT_GT(transparent.count(CYAN), 100) << transparent.show(CYAN);
}

TEST(CeptPicture, letters_sit_in_their_cells_with_marks_and_underline) {
    cept::Screen s = blankscreen();
    s.cells[0][0] = letter('W');
    s.cells[0][1] = letter('x');
    s.cells[0][2] = letter('x');
    s.cells[0][2].mark = 0x42;  // acute: no x with an acute in one character
    s.cells[0][3] = letter('e');
    s.cells[0][4] = letter('e');
    s.cells[0][4].mark = 0x48;  // diaeresis: ë
    s.cells[0][5] = letter('u');
    s.cells[0][5].attr.underline = true;
    s.cells[0][6] = letter('u');
    cept::Picture p = cept::drawpicture(s);
    // The font's box is centred: the widest letter leaves the outer three
    // dots on either side to the background.
    CellDots w = celldotsof(p, 0, 0);
    EXPECT_GT(w.count(WHITE), 10) << w.show(WHITE);
    for (int y = 0; y < 10; ++y)
        for (int x : {0, 1, 2, 9, 10, 11}) EXPECT_EQ(w.at(x, y), BLACK) << x << "," << y << "\n" << w.show(WHITE);

    // A mark with no precomposed letter: the letter's dots all kept, the
    // mark's dots above the letter's first row.
    CellDots x = celldotsof(p, 0, 1), xacute = celldotsof(p, 0, 2);
    int top = 10;
    for (int y = 9; y >= 0; --y)
        for (int c = 0; c < 12; ++c)
            if (x.at(c, y) == WHITE) top = y;
    for (int y = 0; y < 10; ++y)
        for (int c = 0; c < 12; ++c) {
            unsigned want = x.at(c, y) == WHITE ? WHITE : BLACK;
            if (want == WHITE || y >= top) {
                EXPECT_EQ(xacute.at(c, y), want) << c << "," << y << "\n" << xacute.show(WHITE);
            }
        }
    EXPECT_GT(xacute.count(WHITE), x.count(WHITE)) << "the acute\n" << xacute.show(WHITE);
    // A precomposed letter from the font differs from its base.
    CellDots e = celldotsof(p, 0, 3), ediaeresis = celldotsof(p, 0, 4);
    EXPECT_NE(e.dot, ediaeresis.dot) << ediaeresis.show(WHITE);

    // Underline: the cell's last dot row in the foreground, the rest as
    // without it.
    CellDots u = celldotsof(p, 0, 5), plain = celldotsof(p, 0, 6);
    for (int c = 0; c < 12; ++c) EXPECT_EQ(u.at(c, 9), WHITE) << c << "\n" << u.show(WHITE);
    for (int y = 0; y < 9; ++y)
        for (int c = 0; c < 12; ++c) EXPECT_EQ(u.at(c, y), plain.at(c, y)) << c << "," << y;
}

TEST(CeptPicture, full_stops_and_colons_are_square_dots) {
    // A date and a time read as the service's own pictures show them:
    // squares of 2 x 2 dots, not the font's crosses.
    struct Case {
        const char* what;
        const char* stream;
        std::vector<int> rows;  // the dot rows of columns 5 and 6 that are set; nothing else is
    };
    const Case cases[] = {
        {"full stop", "'.'", {6, 7}},
        {"colon", "':'", {3, 4, 6, 7}},
        {"middle dot of the supplementary set", "19 37", {4, 5}},
    };
    for (const Case& k : cases) {
        CellDots c = celldotsof(draw(k.stream), 0, 0);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 12; ++x) {
                bool set = (x == 5 || x == 6) && std::find(k.rows.begin(), k.rows.end(), y) != k.rows.end();
                EXPECT_EQ(c.at(x, y), set ? WHITE : BLACK) << k.what << " at " << x << "," << y << "\n" << c.show(WHITE);
            }
    }
    // The semicolon: the colon's upper square over the comma.
    CellDots semicolon = celldotsof(draw("';'"), 0, 0), comma = celldotsof(draw("','"), 0, 0);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x) {
            unsigned want = y >= 5 ? comma.at(x, y) : ((x == 5 || x == 6) && (y == 3 || y == 4) ? WHITE : BLACK);
            EXPECT_EQ(semicolon.at(x, y), want) << x << "," << y << "\n" << semicolon.show(WHITE);
        }
}

TEST(CeptPicture, every_sign_of_the_sets_has_dots) {
    // Each printable code of the primary set, each sign of the
    // supplementary set and each letter with each mark the keys can type is
    // found in the font: none is drawn blank.
    struct Case {
        cept::Set set;
        std::uint8_t code, mark;
    };
    std::vector<Case> cases;
    for (int c = 0x21; c <= 0x7F; ++c) cases.push_back({cept::Set::primary, static_cast<std::uint8_t>(c), 0});
    for (int c = 0x21; c <= 0x7F; ++c) {
        cept::Glyph g{cept::Set::supplementary, static_cast<std::uint8_t>(c), 0};
        if (cept::glyphtext(g) != " ") cases.push_back({cept::Set::supplementary, static_cast<std::uint8_t>(c), 0});
    }
    for (int mark = 0x41; mark <= 0x4F; ++mark)
        for (char base : std::string("AEIOUaeiouCcNnSsZz"))
            cases.push_back({cept::Set::primary, static_cast<std::uint8_t>(base), static_cast<std::uint8_t>(mark)});
    cept::Screen s = blankscreen();
    for (std::size_t i = 0; i < cases.size(); i += cept::COLUMNS * 24) {
        for (std::size_t k = i; k < cases.size() && k < i + cept::COLUMNS * 24; ++k) {
            cept::Cell cell = letter(' ');
            cell.set = cases[k].set;
            cell.code = cases[k].code;
            cell.mark = cases[k].mark;
            s.cells[(k - i) / cept::COLUMNS][(k - i) % cept::COLUMNS] = cell;
        }
        cept::Picture p = cept::drawpicture(s);
        for (std::size_t k = i; k < cases.size() && k < i + cept::COLUMNS * 24; ++k) {
            int row = static_cast<int>((k - i) / cept::COLUMNS), column = static_cast<int>((k - i) % cept::COLUMNS);
            char name[64];
            snprintf(name, sizeof name, "set %d code %02X mark %02X", static_cast<int>(cases[k].set), cases[k].code,
                     cases[k].mark);
            EXPECT_GT(celldotsof(p, row, column).count(WHITE), 0) << name;
        }
    }
}

TEST(CeptPicture, enlarged_letters_are_the_normal_letter_scaled_in_pieces) {
    // Each piece of a double height, width or size letter shows its part of
    // the normal letter with each dot made two high, two wide, or both.
    struct Case {
        cept::Size size;
        int wm, hm;
    };
    for (Case k : {Case{cept::Size::doubleheight, 1, 2}, Case{cept::Size::doublewidth, 2, 1},
                   Case{cept::Size::doublesize, 2, 2}}) {
        SCOPED_TRACE(static_cast<int>(k.size));
        cept::Screen s = blankscreen();
        s.cells[10][0] = letter('M');
        // The pieces at rows 2-3, columns 0-1 (as many as the size covers).
        for (int dy = 0; dy < k.hm; ++dy)
            for (int dx = 0; dx < k.wm; ++dx) {
                std::uint8_t piece = (dx ? cept::PIECERIGHT : 0) | (k.hm == 2 && dy == 0 ? cept::PIECEUPPER : 0);
                s.cells[2 + dy][dx] = letter('M', k.size, piece);
            }
        cept::Picture p = cept::drawpicture(s);
        CellDots normal = celldotsof(p, 10, 0);
        ASSERT_GT(normal.count(WHITE), 0);
        for (int y = 0; y < 10 * k.hm; ++y)
            for (int x = 0; x < 12 * k.wm; ++x)
                EXPECT_EQ(dotat(p, x, 20 + y), normal.at(x / k.wm, y / k.hm)) << x << "," << y;
    }
}

TEST(CeptPicture, conceal_and_flash) {
    // A concealed and a flashing letter, each on a red background.
    struct Case {
        const char* what;
        const char* stream;
        cept::LookOptions options;
        bool shown;
    };
    const Case cases[] = {
        {"concealed", "1B 22 41 91 98 'H'", {}, false},
        {"concealed, revealed", "1B 22 41 91 98 'H'", {.reveal = true}, true},
        {"flashing, shown phase", "1B 22 41 91 88 'H'", {.phase = 0}, true},
        {"flashing, hidden phase", "1B 22 41 91 88 'H'", {.phase = 3}, false},
        {"flashing drawn steady, hidden phase", "1B 22 41 91 88 'H'", {.phase = 3, .steadyflash = true}, true},
        {"steady, hidden phase", "1B 22 41 91 'H'", {.phase = 3}, true},
    };
    CellDots plain = celldotsof(draw("1B 22 41 91 'H'"), 0, 0);
    ASSERT_GT(plain.count(WHITE), 0);
    for (const Case& k : cases) {
        CellDots c = celldotsof(draw(k.stream, k.options), 0, 0);
        if (k.shown) {
            EXPECT_EQ(c.dot, plain.dot) << k.what << "\n" << c.show(WHITE);
        } else {
            EXPECT_EQ(c.count(RED), 120) << k.what << "\n" << c.show(WHITE);
        }
    }
}

TEST(CeptPicture, the_cursor_is_a_white_block_and_blinks) {
    constexpr unsigned NONE = 0xFFFFFFFF;
    struct Case {
        const char* what;
        const char* stream;
        int row, column;  // the cell looked at, from 0
        cept::LookOptions options;
        unsigned block;   // all the cell's dots in this colour; NONE: the cell as without a cursor
        int h = 10;       // the cell's height
    };
    const Case cases[] = {
        // The cursor at an input field the page has not written, in
        // white, not the yellow the page has set for what comes.
        {"on an empty cell", "1B 23 20 54 1B 22 41 1F 52 5A 83 94 11", 17, 25, {}, WHITE},
        {"in its dark phase", "1B 23 20 54 1B 22 41 1F 52 5A 83 94 11", 17, 25, {.phase = 3}, NONE},
        {"the last phase it is shown in", "1B 23 20 54 1B 22 41 1F 52 5A 83 94 11", 17, 25, {.phase = 2}, WHITE},
        {"not drawn for a view with a cursor of its own", "1B 23 20 54 1F 52 5A 11", 17, 25, {.cursor = false}, NONE},
        {"turned off", "1B 23 20 54 1F 52 5A 11 14", 17, 25, {}, NONE},
        {"on a cell whose colours are both transparent (a page's frame)",
         "1B 23 20 54 1F 58 41 9B 31 40 80 08 9D 08 9B 30 40 87 1F 58 41 11", 23, 0, {}, WHITE},
        {"on a white background: black", "1B 22 41 97 ' ' 1E 11", 0, 0, {}, BLACK},
        {"on a letter: over it", "1B 22 41 81 94 'A' 1E 11", 0, 0, {}, WHITE},
        {"the 20-row format", "1F 2D 42 1F 54 68 11", 19, 39, {}, WHITE, 12},
    };
    for (const Case& k : cases) {
        cept::LookOptions plain = k.options;
        plain.cursor = false;
        CellDots with = celldotsof(draw(k.stream, k.options), k.row, k.column, k.h);
        CellDots without = celldotsof(draw(k.stream, plain), k.row, k.column, k.h);
        if (k.block != NONE) {
            EXPECT_EQ(with.count(k.block), with.h * 12) << k.what << "\n" << with.show(k.block);
        } else {
            EXPECT_EQ(with.dot, without.dot) << k.what << "\n" << with.show(WHITE);
        }
    }
}

TEST(CeptPicture, flashing_characters_in_each_phase) {
    // White letters H on blue, in parallel mode: one of each kind of
    // flashing. Row 1: plain (88), inverted (CSI 30 41), red between the
    // colour tables (CSI 31 41), the three fast phases (CSI 32-34 41);
    // rows 2 and 3: three letters running right (CSI 35 41) and left
    // (CSI 36 41); row 4 steady (89).
    cept::Picture steady = draw("1B 22 41 94 87 'H'");
    cept::Picture steadyred = draw("1B 22 41 94 81 'H'");
    const std::string page =
        "1B 22 41 94 87 "
        "1F 41 41 88 'H' 1F 41 43 9B 30 41 'H' 1F 41 45 81 9B 31 41 'H' 87 "
        "1F 41 47 9B 32 41 'H' 1F 41 49 9B 33 41 'H' 1F 41 4B 9B 34 41 'H' "
        "1F 42 41 9B 35 41 'HHH' 1F 43 41 9B 36 41 'HHH' 1F 44 41 89 'H'";
    struct Case {
        const char* what;
        int row, column;
        const char* phases;  // for phases 0-5: 's' shown, '-' background only, 'h' in half-intensity red
    };
    const Case cases[] = {
        {"plain", 0, 0, "sss---"},         {"inverted", 0, 2, "---sss"},     {"between the tables", 0, 4, "ssshhh"},
        {"fast, phase 1", 0, 6, "s--s--"}, {"fast, phase 2", 0, 8, "-s--s-"}, {"fast, phase 3", 0, 10, "--s--s"},
        {"running right, 1st", 1, 0, "s--s--"}, {"running right, 2nd", 1, 1, "-s--s-"},
        {"running right, 3rd", 1, 2, "--s--s"}, {"running left, 1st", 2, 0, "s--s--"},
        {"running left, 2nd", 2, 1, "--s--s"},  {"running left, 3rd", 2, 2, "-s--s-"},
        {"steady", 3, 0, "ssssss"},
    };
    const CellDots white = celldotsof(steady, 0, 0), red = celldotsof(steadyred, 0, 0);
    ASSERT_GT(white.count(WHITE), 0);
    for (int phase = 0; phase < cept::PHASES; ++phase) {
        cept::Picture p = draw(page, {.phase = phase});
        for (const Case& k : cases) {
            CellDots c = celldotsof(p, k.row, k.column);
            switch (k.phases[phase]) {
            case 's':
                if (k.column == 4 && k.row == 0) {
                    EXPECT_EQ(c.dot, red.dot) << k.what << ", phase " << phase << "\n" << c.show(RED);
                } else {
                    EXPECT_EQ(c.dot, white.dot) << k.what << ", phase " << phase << "\n" << c.show(WHITE);
                }
                break;
            case 'h':
                EXPECT_EQ(c.count(0x770000), red.count(RED)) << k.what << ", phase " << phase << "\n" << c.show(0x770000);
                EXPECT_EQ(c.count(BLUE), red.count(BLUE)) << k.what << ", phase " << phase;
                break;
            default:
                EXPECT_EQ(c.count(BLUE), 120) << k.what << ", phase " << phase << "\n" << c.show(WHITE);
            }
        }
    }
}

TEST(CeptPicture, the_next_turn_of_what_moves) {
    struct Case {
        const char* what;
        const char* stream;
        cept::LookOptions options;
        std::vector<std::pair<std::int64_t, std::int64_t>> turns;  // from ms, the next turn
    };
    const Case cases[] = {
        {"nothing moves", "'Hello'", {}, {{0, -1}, {12345, -1}}},
        {"plain flashing: every half second", "1B 22 41 88 'H'", {}, {{0, 500}, {499, 500}, {500, 1000}, {1999, 2000}, {-1, 0}}},
        {"the first fast phase: shown in phases 0 and 3", "1B 22 41 9B 32 41 'H'", {},
         {{0, 167}, {166, 167}, {167, 500}, {500, 667}, {667, 1000}}},
        {"the cursor blinks", "11", {}, {{0, 500}, {700, 1000}}},
        {"a view's own cursor", "11", {.cursor = false}, {{0, -1}}},
        {"plain flashing that the view makes blink", "1B 22 41 88 'H'", {.steadyflash = true}, {{0, -1}}},
        {"but not the other kinds", "1B 22 41 88 'H' 9B 30 41 'I'", {.steadyflash = true}, {{0, 500}}},
        {"a concealed flashing letter", "1B 22 41 98 88 'H'", {}, {{0, -1}}},
        {"revealed", "1B 22 41 98 88 'H'", {.reveal = true}, {{0, 500}}},
        {"a flashing blank", "1B 22 41 88 ' '", {}, {{0, -1}}},
        {"all kinds: every phase", "1B 22 41 9B 32 41 'a' 9B 33 41 'b'", {}, {{0, 167}, {167, 334}, {334, 500}}},
    };
    for (const Case& k : cases) {
        cept::Decoder d = cept::decode(bytes(k.stream));
        for (auto [from, next] : k.turns) EXPECT_EQ(cept::nextturn(d.screen, from, k.options), next) << k.what << " from " << from;
    }
    // Each turn is the start of a phase.
    for (int phase = 0; phase < cept::PHASES; ++phase) {
        EXPECT_EQ(cept::phaseat((phase * 1000 + 5) / 6), phase);
        EXPECT_EQ(cept::phaseat((phase * 1000 + 5) / 6 - 1), (phase + 5) % 6);
        EXPECT_EQ(cept::phaseat(7000 + (phase * 1000 + 5) / 6), phase);
    }
}

TEST(CeptPicture, the_20_row_format_has_cells_12_dots_high) {
    // 1F 2D 42: 20 rows of 12 dots. A full block fills its 12 x 12 cell; a
    // letter is the letter of the 24-row cell one dot lower, the first and
    // last dot rows background.
    const std::string cells = "1B 22 41 1F 42 41 81 94 0E 7F 0F 87 'E'";
    cept::Picture p = draw("1F 2D 42 " + cells);
    CellDots block = celldotsof(p, 1, 0, 12);
    EXPECT_EQ(block.count(RED), 144) << block.show(RED);
    CellDots e = celldotsof(p, 1, 1, 12), e24 = celldotsof(draw(cells), 1, 1);
    ASSERT_GT(e24.count(WHITE), 0);
    for (int x = 0; x < 12; ++x) {
        EXPECT_EQ(e.at(x, 0), BLUE) << x << "\n" << e.show(WHITE);
        EXPECT_EQ(e.at(x, 11), BLUE) << x << "\n" << e.show(WHITE);
        for (int y = 0; y < 10; ++y) EXPECT_EQ(e.at(x, y + 1), e24.at(x, y)) << x << "," << y << "\n" << e.show(WHITE);
    }
    EXPECT_EQ(celldotsof(p, 19, 39, 12).count(BLACK), 144) << "the last cell";
}

TEST(CeptPicture, scaled_repeats_each_dot) {
    cept::Picture p = draw("1B 22 41 1F 42 44 82 90 0E 21");
    for (auto [across, down] : {std::pair{1, 1}, std::pair{3, 3}, std::pair{cept::SCREENACROSS, cept::SCREENDOWN},
                                std::pair{2, 1}}) {
        cept::Picture big = cept::scaled(p, across, down);
        ASSERT_EQ(big.width, 480 * across);
        ASSERT_EQ(big.height, 240 * down);
        ASSERT_EQ(big.rgba.size(), static_cast<std::size_t>(big.width) * big.height * 4);
        for (int y = 0; y < big.height; ++y)
            for (int x = 0; x < big.width; ++x)
                ASSERT_EQ(dotat(big, x, y), dotat(p, x / across, y / down)) << across << "x" << down << ": " << x << "," << y;
    }
}

}  // namespace
