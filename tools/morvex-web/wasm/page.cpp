// The page's decoder: the CEPT library compiled to WebAssembly. The page's
// script only moves bytes: it copies what the call sends into the input
// area and feeds it, copies the picture to its canvas, and passes typed
// keys through the library's key reader. Every pixel is decided here: the
// cursor and flashing by the time the page gives (the library keeps no
// clock); the page shows the dots at the screen's proportions.
#include <cmath>
#include <cstdint>
#include <string>

#include "cept/cept.h"
#include "cept/picture.h"

namespace {

constexpr std::size_t INPUTMAX = 64 * 1024;

cept::Decoder decoder;
cept::KeyReader keyreader;
std::string tosend;
int reveals = 0;
std::uint8_t input[INPUTMAX];
cept::Picture picture;  // the last drawn

// A time from the page (milliseconds, performance.now()) as the library's;
// not a number (an argument left out) is 0, the phase where everything is shown.
std::int64_t milliseconds(double ms) {
    if (!std::isfinite(ms)) return 0;
    return static_cast<std::int64_t>(std::floor(std::fmax(std::fmin(ms, 9.0e15), -9.0e15)));
}

cept::LookOptions options(double ms) {
    cept::LookOptions o;
    o.reveal = reveals % 2 == 1;
    o.phase = cept::phaseat(milliseconds(ms));
    return o;
}

}  // namespace

extern "C" {

// The input area, for n bytes at most (INPUTMAX).
std::uint8_t* page_input(int n) { return n >= 0 && static_cast<std::size_t>(n) <= INPUTMAX ? input : nullptr; }

// A decoder just switched on, for a new call.
void page_reset() {
    decoder = cept::Decoder{};
    keyreader = {};
    reveals = 0;
}

// Feeds n bytes of the input area to the decoder.
void page_feed(int n) {
    if (n <= 0 || static_cast<std::size_t>(n) > INPUTMAX) return;
    cept::feed(decoder, std::string_view(reinterpret_cast<const char*>(input), static_cast<std::size_t>(n)));
}

// Draws the screen as the library does at the time ms: 480 x 240 dots,
// RGBA, row by row; the cursor and flashing characters in the phase of ms,
// concealed text shown after an odd number of reveal keys.
std::uint8_t* page_draw(double ms) {
    picture = cept::drawpicture(decoder.screen, options(ms));
    return picture.rgba.data();
}

// The time after ms (the same clock) at which the picture next changes by
// itself, -1 when nothing on the screen moves.
double page_next(double ms) { return static_cast<double>(cept::nextturn(decoder.screen, milliseconds(ms), options(ms))); }

// The proportions of a decoder's screen: a dot across pixels wide for down
// high.
int page_across() { return cept::SCREENACROSS; }
int page_down() { return cept::SCREENDOWN; }

// Reads n typed bytes (UTF-8 and terminal key sequences) from the input
// area; the bytes for the line wait in page_keys' result.
const char* page_keys(int n) {
    tosend.clear();
    if (n < 0 || static_cast<std::size_t>(n) > INPUTMAX) return tosend.c_str();
    cept::Keys keys = cept::readkeys(keyreader, std::string_view(reinterpret_cast<const char*>(input),
                                                                 static_cast<std::size_t>(n)));
    tosend = keys.tosend;
    reveals += keys.reveals;
    return tosend.data();
}
int page_keys_length() { return static_cast<int>(tosend.size()); }
// Times the reveal key was typed since the reset.
int page_reveals() { return reveals; }

}  // extern "C"
