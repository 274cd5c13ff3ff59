// The choices the decoder makes where what is known of CEPT as BTX services
// send it leaves the behaviour open: each a named constant, all in this one
// place, so that a page that shows otherwise changes one line (and the
// test that pins it).
#pragma once

#include <array>
#include <cstdint>

#include "cept/cept.h"

namespace cept::check {

// The decoder.

// Serial double height and double size cover the row below the cursor
// (false: the row above, as in parallel mode).
constexpr bool SERIALTALLDOWN = true;
// A character written into an upper cell of an enlarged character replaces
// it, and its lower cells are blanked (false: they keep their piece).
constexpr bool UPPERWRITEBLANKSLOWER = true;
// The codes after ESC 0x23 0x20 other than the screen background apply
// to every row as whole-row codes.
constexpr bool SCREENCODESTOEVERYROW = true;
// A limited reset also brings back the default attributes that travel with
// the cursor (a page after one that left a background colour set starts
// without it); the colour table stays.
constexpr bool LIMITEDRESETATTRIBUTES = true;
// DRCS survive a full reset (services send them once).
constexpr bool DRCSSURVIVEFULLRESET = true;
// In serial mode the flash modes (CSI 0x30-0x36 0x41) act as stop conceal
// does: from the cursor on, taking no cell (true: as the flash code 0x88,
// taking a cell and flashing from the next).
constexpr bool SERIALFLASHMODETAKESCELL = false;

// The shapes.

// G1 0x4F: dots alternate one by one (false: 2 x 2 squares).
constexpr bool CHECKERFINE = true;
// The one dot column of a thin vertical line (of 0-11).
constexpr int THINCOLUMN = 5;
// Half the width of a thin diagonal, in dots.
constexpr double DIAGONALWIDTH = 0.75;

// The screen's clock (picture.h): bit k of each mask is phase k of the six
// of a second.

// The phases in which a flashing character is shown, by its kind of
// flashing (Flash::tables: in its own colour table, in the neighbouring
// table's colour in the others). Plain and inverted flashing at 1 Hz, the
// fast phases at 2 Hz, each shown in one phase of three.
constexpr std::array<std::uint8_t, 9> FLASHSHOWN{
    0b111111,  // steady
    0b000111,  // normal: the first half second
    0b111000,  // inverted: the second
    0b000111,  // tables
    0b001001,  // fast1
    0b010010,  // fast2
    0b100100,  // fast3
    0,         // right and left: the fast phase of the character's first
    0,         // column (fast1 in columns 1, 4, ...), so the lit character
               // moves one column a phase, rightwards or leftwards
};
// The cursor blinks with plain flashing (0b111111: a steady cursor).
constexpr std::uint8_t CURSORSHOWN = 0b000111;
// The cursor is a solid block of one cell in white, whatever the cell's
// colours (both pictures the service's community made of its pages show
// it so: on a white-on-blue cell and on a cell whose colours are both
// transparent); on a white background, in black.
constexpr Rgb CURSORCOLOUR{15, 15, 15};
constexpr Rgb CURSORONWHITE{0, 0, 0};

}  // namespace cept::check
