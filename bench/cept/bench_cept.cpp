// The decoder on a page stream of the kind a service sends: the frame,
// character definitions (two and four colours, compressed and not), colour
// redefinitions, block mosaics in serial and parallel mode, smooth mosaics
// and lines, double-height titles and text with colours and marks. Reports
// bytes per second through feed, and the time of drawing the decoded screen
// as an HTML page and as a full terminal screen (the rows the terminal view
// writes).
#include <string>

#include <benchmark/benchmark.h>

#include "cept/cept.h"
#include "ceptpng/ceptpng.h"
#include "termpage.h"

namespace {

std::string page() {
    std::string p;
    auto add = [&p](std::initializer_list<int> codes) {
        for (int c : codes) p.push_back(static_cast<char>(c));
    };
    // The frame: format, clear, serial limited reset, row 1 transparent.
    add({0x1F, 0x2D, 0x0C, 0x1F, 0x2F, 0x43, 0x1E, 0x9B, 0x31, 0x40, 0x80, 0x08, 0x9D, 0x08, 0x9B, 0x30, 0x40,
         0x87, 0x1E, 0x9B, 0x30, 0x40, 0x9B, 0x31, 0x50, 0x0A});
    // Colours 16-23 redefined, and the colours of four-colour characters.
    add({0x1F, 0x26, 0x20, 0x1F, 0x26, 0x31, 0x36});
    for (int i = 0; i < 8; ++i) add({0x40 | (i & 0x3F), 0x40 | ((i * 5) & 0x3F)});
    add({0x1F, 0x26, 0x20, 0x22, 0x20, 0x35, 0x40, 0x1F, 0x26, 0x30, 0x40, 0x41, 0x52, 0x57});
    // Forty two-colour characters of 12 x 10, uncompressed, and eight
    // four-colour ones with compression codes.
    add({0x1F, 0x23, 0x20, 0x28, 0x20, 0x40, 0x47, 0x41, 0x1F, 0x23, 0x21});
    for (int ch = 0; ch < 40; ++ch) {
        add({0x30});
        for (int y = 0; y < 10; ++y) add({0x40 | ((ch * 7 + y) & 0x3F), 0x40 | ((ch + y * 3) & 0x3F)});
    }
    add({0x1F, 0x23, 0x20, 0x47, 0x42, 0x1F, 0x23, 0x41});
    for (int ch = 0; ch < 8; ++ch) {
        add({0x30, 0x7F, 0x7F, 0x41, 0x60, 0x23, 0x2D, 0x2E, 0x31, 0x55, 0x6A, 0x2C, 0x2A, 0x2F});
    }
    // Block mosaics in serial mode, six rows of them in six colours.
    for (int r = 0; r < 6; ++r) {
        add({0x1F, 0x43 + r, 0x41, 0x91 + r});
        for (int c = 0; c < 38; ++c) p.push_back(static_cast<char>(0x21 + (r * 38 + c) % 0x5E));
    }
    // A double-height title in parallel mode, then rows of text with
    // colours, marks and the DRCS in between.
    add({0x1B, 0x22, 0x41, 0x1F, 0x48, 0x43, 0x93, 0x81, 0x8D, 0x0A});
    p += "Bildschirmtext  Mitteilungen  Anbieter";
    add({0x8C, 0x0B});
    for (int r = 0; r < 10; ++r) {
        add({0x1F, 0x4A + r, 0x41, 0x80 + (r % 7) + 1, 0x90 + (r % 3)});
        p += "Seite ";
        add({0x19, 0x48, 0x61, 0xC8, 0x75, 'b', 'e', 'r', ' '});
        add({0x1B, 0x28, 0x20, 0x40, 0x21 + r, 0x22 + r, 0x41 + r, 0x1B, 0x28, 0x40});
        p += " 0,12 DM  weiter mit #";
        add({0x12, 0x44});
    }
    // Smooth mosaics and lines from G3, and the block mosaics of G1's
    // middle columns, in serial mode again.
    add({0x1B, 0x22, 0x40, 0x1F, 0x54, 0x41, 0x82, 0x1B, 0x6F});
    for (int c = 0; c < 39; ++c) p.push_back(static_cast<char>(0x40 + c % 0x3E));
    add({0x0E, 0x1F, 0x55, 0x41, 0x86});
    for (int c = 0; c < 39; ++c) p.push_back(static_cast<char>(0x40 + c % 0x20));
    add({0x0F, 0x1F, 0x56, 0x41, 0x1D, 0x51, 0x12, 0x66});
    return p;
}

void feedpage(benchmark::State& state) {
    std::string p = page();
    cept::Decoder d = cept::decode("");
    for (auto _ : state) {
        cept::feed(d, p);
        benchmark::DoNotOptimize(d.screen.cells[0][0]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
    state.counters["page_bytes"] = static_cast<double>(p.size());
}
BENCHMARK(feedpage);

void html(benchmark::State& state) {
    cept::Decoder d = cept::decode(page());
    for (auto _ : state) {
        std::string out = cept::renderhtml(d.screen, 2, 2, {}, "page");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(html);

void terminalscreen(benchmark::State& state) {
    cept::Decoder d = cept::decode(page());
    for (auto _ : state) {
        // The rows the terminal view writes.
        std::string out;
        for (int r = 0; r < d.screen.rows; ++r) out += termrow(d.screen, r, TermOptions{});
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(terminalscreen);

}  // namespace

BENCHMARK_MAIN();
