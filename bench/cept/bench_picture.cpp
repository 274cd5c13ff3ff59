// One full picture of a busy screen: every cell written, block mosaics
// contiguous and separated, smooth mosaics, service-defined characters in
// two and four colours, letters with marks, a double-size title. Reports
// pictures per second of drawpicture, of the PNG file morvex-view --png
// writes, and of the HTML page of --html.
#include <string>

#include <benchmark/benchmark.h>

#include "cept/cept.h"
#include "cept/picture.h"
#include "ceptpng/ceptpng.h"

namespace {

std::string busyscreen() {
    std::string s = "\x1f\x2f\x42\x0c";  // full reset, parallel mode
    // DRCS 21-2F in two colours (a checker), 30-3F in four (stripes).
    s += "\x1f\x23\x20\x47\x41";
    for (char c = 0x21; c < 0x30; ++c) s += std::string("\x1f\x23") + c + "\x30\x55\x6a\x6a\x55\x2e";
    s += "\x1f\x23\x20\x47\x42";
    for (char c = 0x30; c < 0x40; c += 2) s += std::string("\x1f\x23") + c + "\x30\x7f\x40\x2e\x31\x70\x70\x2e";
    s += "\x1f\x26\x20\x22\x20\x35\x40\x1f\x26\x30\x41\x42\x43\x44";
    // A double-size title over rows 1-2.
    s += "\x1f\x42\x41\x84\x93\x8f Picture \x8c";
    for (int row = 3; row <= 24; ++row) {
        s += std::string("\x1f") + static_cast<char>(0x40 + row) + "\x41";
        s += static_cast<char>(0x80 + row % 7 + 1);
        s += static_cast<char>(0x90 + (row + 3) % 8);
        switch (row % 4) {
        case 0:  // block mosaics, every other row separated
            s += row % 8 ? "\x9a" : "\x99";
            s += "\x0e";
            for (int c = 0; c < 40; ++c) s += static_cast<char>(c % 2 ? 0x20 + c % 32 : 0x60 + c % 31);
            s += "\x0f\x99";
            break;
        case 1:  // smooth mosaics and line drawing
            s += "\x1b\x6f";
            for (int c = 0; c < 40; ++c) s += static_cast<char>(0x40 + c % 62);
            s += "\x0f";
            break;
        case 2:  // service-defined characters
            s += "\x1b\x28\x20\x40";
            for (int c = 0; c < 40; ++c) s += static_cast<char>(c < 20 ? 0x21 + c % 15 : 0x30 + 2 * (c % 8));
            s += "\x1b\x28\x40";
            break;
        default:  // letters, some with marks
            for (int c = 0; c < 40; c += 2) s += c % 6 ? std::string("\xc8") + static_cast<char>('a' + c % 26) : "Wq";
        }
    }
    return s;
}

const cept::Screen& screen() {
    static const cept::Decoder d = cept::decode(busyscreen());
    return d.screen;
}

void BM_drawpicture(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(cept::drawpicture(screen()).rgba.data());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_drawpicture)->Unit(benchmark::kMicrosecond);

void BM_png_scale2(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(cept::encodepng(cept::scaled(cept::drawpicture(screen()), 2)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_png_scale2)->Unit(benchmark::kMicrosecond);

void BM_renderhtml(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(cept::renderhtml(screen(), 1, 1, {}, "bench"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_renderhtml)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
