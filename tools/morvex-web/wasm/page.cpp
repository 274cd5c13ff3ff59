// The page's decoder: the CEPT library compiled to WebAssembly. The page's
// script only moves bytes: it copies what the call sends into the input
// area and feeds it, copies the picture to its canvas, and passes typed
// keys through the library's key reader. Every pixel is decided here.
#include <cstdint>
#include <string>

#include "cept.h"
#include "picture.h"

namespace {

constexpr std::size_t INPUTMAX = 64 * 1024;

cept::Decoder decoder;
cept::KeyReader keyreader;
std::string tosend;
int reveals = 0;
std::uint8_t input[INPUTMAX];
cept::Picture picture;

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

// Draws the screen as the library does: 480 x 240 dots, RGBA, row by row;
// concealed text shown after an odd number of reveal keys.
std::uint8_t* page_draw() {
    cept::PictureOptions options;
    options.reveal = reveals % 2 == 1;
    picture = cept::drawpicture(decoder.screen, options);
    return picture.rgba.data();
}

std::uint8_t* page_picture() { return picture.rgba.data(); }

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
