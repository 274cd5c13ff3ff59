// Feeds arbitrary bytes to the CEPT decoder, cut into pieces whose size the
// first input byte sets, reads the same bytes as typed keys, draws the text
// form and, for one input in four, the picture (the PNG, HTML and terminal
// forms are drawn from it; the terminal's search for the nearest shapes is
// left out, as under the instrumentation it took nine runs in ten) at a
// phase of the screen's clock, and the clock's next turn. Besides the
// sanitizers' checks: the cursor and every cell stay within the screen
// model's bounds, the output of the renderers stays within a fixed size
// however long the input, and the next turn is within a cycle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cept/cept.h"
#include "cept/picture.h"

namespace {

void require(bool ok) {
    if (!ok) abort();
}

void checkscreen(const cept::Screen& s) {
    require(s.rows == 20 || s.rows == 24);
    require(s.row >= 0 && s.row < s.rows && s.column >= 0 && s.column < cept::COLUMNS);
    for (const auto& row : s.cells) {
        for (const cept::Cell& c : row) {
            require(c.code >= 0x20 && c.code <= 0x7F);
            require(c.piece <= 3);
            require(c.attr.fg < 32 && c.attr.bg < 32);
            require(c.mark == 0 || (c.mark >= 0x41 && c.mark <= 0x4F));
        }
    }
    for (const cept::Drcs& d : s.drcs) {
        require(d.width == 0 || d.width == 6 || d.width == 12);
        require(d.width == 0 || d.height == 5 || d.height == 6 || d.height == 10 || d.height == 12);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t chunk = static_cast<std::size_t>(data[0] % 32) + 1;
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    cept::Decoder d;
    cept::reset(d);
    for (std::size_t at = 0; at < in.size(); at += chunk) {
        cept::feed(d, in.substr(at, chunk));
        checkscreen(d.screen);
    }
    require(cept::rendertext(d.screen).size() <= 24 * (40 * 8 + 1));
    cept::KeyReader keys;
    for (std::size_t at = 0; at < in.size(); at += chunk) {
        cept::Keys k = cept::readkeys(keys, in.substr(at, chunk));
        require(keys.pending.size() <= 16);
        require(k.tosend.size() <= 3 * (chunk + 16));
    }
    // Drawing costs many times what decoding does under the instrumentation:
    // the first byte picks the inputs drawn, so the decoder keeps most runs.
    if ((data[0] & 0x30) != 0x30) return 0;
    cept::LookOptions options;
    options.reveal = data[0] & 1;
    options.phase = static_cast<int>(size % cept::PHASES);
    options.cursor = data[0] & 2;
    options.steadyflash = data[0] & 4;
    cept::Picture picture = cept::drawpicture(d.screen, options);
    require(picture.rgba.size() == 480 * 240 * 4);
    // The next turn of the clock is later than now, within one cycle.
    std::int64_t now = static_cast<std::int64_t>(size) * 37 - 500;
    std::int64_t next = cept::nextturn(d.screen, now, options);
    require(next == -1 || (next > now && next <= now + cept::CYCLEMS));
    return 0;
}
