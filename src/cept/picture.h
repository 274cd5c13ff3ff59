// The screen as a decoder shows it: what each cell looks like (look), and
// the 480 x 240 dots of the whole screen drawn from that (drawpicture). The
// one place where a cell's colours, character, dots, piece of an enlarged
// character, flashing and cursor are decided; every view (PNG, HTML,
// terminal, browser, text) shows this. And the screen as plain text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cept/cept.h"

namespace cept {

// The screen's clock. What moves by itself (flashing characters, the
// cursor's blink) goes round a cycle of PHASES phases in CYCLEMS
// milliseconds: phase k runs from k * CYCLEMS / PHASES (rounded up) to the
// start of the next. Plain flashing is shown in the first half of the
// cycle and hidden in the second (1 Hz); the fast phases each take one
// phase of a half cycle (2 Hz, three phases); the cursor blinks with plain
// flashing. The library keeps no clock: callers give a time, from an origin
// of their own, or a phase.
constexpr int PHASES = 6;
constexpr int CYCLEMS = 1000;
// The phase at ms (negative times count back from 0).
int phaseat(std::int64_t ms);

// What a view draws by itself and what it asks of the library.
struct LookOptions {
    bool reveal = false;       // concealed characters shown
    int phase = 0;             // of the screen's clock (0: everything that flashes plainly is shown)
    bool cursor = true;        // the cursor drawn where the screen has it on (false: a
                               // terminal's own cursor shows it)
    bool steadyflash = false;  // plain flashing drawn as shown in every phase (a terminal
                               // that makes it blink itself)
    bool dots = true;          // false: Look::dots left as the background, for a view
                               // that needs only the character and its colours
};

// The first time after ms at which the picture of the screen changes by
// itself (a flashing character or the cursor turns), with the same
// origin; -1 when nothing on the screen moves.
std::int64_t nextturn(const Screen& screen, std::int64_t ms, const LookOptions& options = {});

// What one cell shows at a phase.
struct Look {
    Rgb fg, bg;        // its two colours: polarity, transparency, flashing between
                       // colour tables and the cursor resolved
    Glyph glyph;       // what it shows, the L set resolved
    Text text;         // the glyph as Unicode (glyphchars)
    bool letter;       // drawn from the font (letters and signs); false: dots of its own
                       // (mosaics, line drawing, characters the service defined)
    Size size;         // of the character the cell shows a piece of
    std::uint8_t piece;  // which piece: PIECERIGHT, PIECEUPPER
    bool first;        // the cell the character is named in: an enlarged one's upper left
    Flash flash;
    bool hidden;       // only its background shows: concealed, or in a dark phase of its flashing
    bool cursor;       // the cursor is drawn on it
    bool underline;
    int height;        // its dot rows: 10, 12 in the 20-row format
    std::array<Rgb, 12 * 12> dots;  // 12 x height, row by row
};

// The cell at row, column (from 0) as the options have it. Block and
// smooth mosaics and service-defined characters as their dots; letters and
// signs from the library's bitmap font (12 x 10, centred in the 12 x 12
// cells of the 20-row format), a diacritical mark on its letter; the piece
// of an enlarged character scaled; underline as the cell's last dot row on
// letters. The cursor, when drawn, is a solid block over the cell.
Look look(const Screen& screen, int row, int column, const LookOptions& options = {});

// Four bytes a dot (red, green, blue, alpha 255), row by row, top left
// first.
struct Picture {
    std::vector<std::uint8_t> rgba;
    int width = SCREENWIDTH, height = SCREENHEIGHT;
};

// Every cell's look, SCREENWIDTH x SCREENHEIGHT dots.
Picture drawpicture(const Screen& screen, const LookOptions& options = {});

// The picture with each dot as across x down dots (nearest neighbour).
Picture scaled(const Picture& picture, int across, int down);
inline Picture scaled(const Picture& picture, int scale) { return scaled(picture, scale, scale); }

// One line per row (24, or 20), 40 characters each, no attributes: letters
// as themselves, mosaics and line drawing as the characters named for them,
// DRCS as DRCSPLACEHOLDER; an enlarged character once, in the upper left
// cell it covers, the other cells it covers as blanks. Concealed text is
// shown. The form for scripts and golden files.
std::string rendertext(const Screen& screen);

// The proportions of a decoder's screen: a dot is SCREENACROSS wide for
// SCREENDOWN high (480 x 240 dots at 3 x 4 make 1440 x 960, 1.5:1, as the
// service's own pictures of its pages are about 1.48:1). Square dots
// (1 x 1) stay the default for files that scripts compare.
constexpr int SCREENACROSS = 3;
constexpr int SCREENDOWN = 4;

}  // namespace cept
