// The page's decoder: the CEPT library compiled to WebAssembly. The page's
// script only moves bytes: it copies what the call sends into the input
// area and feeds it, copies the picture to its canvas, and passes typed
// keys through the library's key reader. Every pixel is decided here.
#include <cstdint>
#include <string>

#include "cept.h"

namespace {

constexpr std::size_t INPUTMAX = 64 * 1024;

cept::Decoder decoder;
cept::KeyReader keyreader;
std::string tosend;
int reveals = 0;
std::uint8_t input[INPUTMAX];
std::uint8_t picture[cept::SCREENWIDTH * cept::SCREENHEIGHT * 4];

void put(int x, int y, cept::Rgb c) {
    std::uint8_t* p = picture + (static_cast<std::size_t>(y) * cept::SCREENWIDTH + x) * 4;
    // Four bits a component: 0-15 spread over 0-255.
    p[0] = static_cast<std::uint8_t>(c.r * 17);
    p[1] = static_cast<std::uint8_t>(c.g * 17);
    p[2] = static_cast<std::uint8_t>(c.b * 17);
    p[3] = 255;
}

}  // namespace

extern "C" {

// The input area, for n bytes at most (INPUTMAX).
std::uint8_t* page_input(int n) { return n >= 0 && static_cast<std::size_t>(n) <= INPUTMAX ? input : nullptr; }

void page_reset() {
    decoder = cept::Decoder{};
    cept::reset(decoder);
    keyreader = {};
    reveals = 0;
}

// Feeds n bytes of the input area to the decoder.
void page_feed(int n) {
    if (n <= 0 || static_cast<std::size_t>(n) > INPUTMAX) return;
    cept::feed(decoder, std::string_view(reinterpret_cast<const char*>(input), static_cast<std::size_t>(n)));
}

// Draws the screen: 480 x 240 dots, RGBA, row by row.
std::uint8_t* page_draw() {
    const cept::Screen& screen = decoder.screen;
    int height = cept::SCREENHEIGHT / screen.rows;
    for (int row = 0; row < screen.rows; ++row) {
        for (int col = 0; col < cept::COLUMNS; ++col) {
            const cept::Cell& cell = screen.cells[row][col];
            cept::Dots dots{};
            bool dotted = cept::celldots(screen, cell, height, dots);
            cept::Rgb bg = cept::background(screen, cell);
            cept::Rgb fg = cept::foreground(screen, cell);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < cept::CELLWIDTH; ++x) {
                    cept::Rgb c = bg;
                    if (dotted) c = cept::dotcolour(screen, cell, dots[y * cept::CELLWIDTH + x]);
                    put(col * cept::CELLWIDTH + x, row * height + y, c);
                }
            (void)fg;
        }
    }
    return picture;
}

std::uint8_t* page_picture() { return picture; }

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
