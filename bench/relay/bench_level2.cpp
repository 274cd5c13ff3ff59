// The level-2 receiver on a stream of good 256-byte blocks (normal and
// DLE-transparent), fed from memory in the relay's 1024-byte reads.
// Reports bytes per second of line data decoded.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "relay/internal.h"

namespace {

constexpr unsigned char STX = 0x02, ETX = 0x03, DLE = 0x10;

std::vector<unsigned char> stream(bool transparent, std::size_t blocks) {
    std::vector<unsigned char> out;
    // A fixed seed and a linear congruential step build the same stream on every run; bits 16-23
    // of the state give each byte.
    unsigned x = 7;
    for (std::size_t b = 0; b < blocks; ++b) {
        std::vector<unsigned char> payload;
        while (payload.size() < 256) {
            x = x * 1103515245u + 12345u;
            // In normal blocks a byte below 0x20 gets bit 5 set, so 0x03 becomes 0x23 and no ETX
            // or DLE appears inside the payload.
            unsigned char c = static_cast<unsigned char>(x >> 16);
            // Normal blocks carry data bytes only (CEPT text and attributes).
            if (!transparent && (c < 0x20)) c = static_cast<unsigned char>(c | 0x20);
            payload.push_back(c);
        }
        // The check covers the payload and then the closing ETX, which crcstep folds in.
        std::uint16_t crc = crc16(payload.data(), payload.size());
        crc = crcstep(crc, ETX);
        if (transparent) {
            out.push_back(DLE);
            out.push_back(STX);
            for (unsigned char c : payload) {
                // A payload DLE is sent twice, so a single DLE before ETX marks the end of the
                // block.
                if (c == DLE) out.push_back(DLE);
                out.push_back(c);
            }
            out.push_back(DLE);
        } else {
            out.push_back(STX);
            out.insert(out.end(), payload.begin(), payload.end());
        }
        out.push_back(ETX);
        // The check goes out low byte first.
        out.push_back(static_cast<unsigned char>(crc & 0xFF));
        out.push_back(static_cast<unsigned char>(crc >> 8));
    }
    out.push_back(0x04);  // EOT
    return out;
}

struct Feed {
    const std::vector<unsigned char>* data;
    std::size_t pos;
    std::size_t delivered;
};

// Serves the stream in reads of at most 1024 bytes and returns each read's first byte, leaving
// next one past it, or -1 at the end. 4096 normal blocks of 260 bytes plus EOT make 1064961 bytes,
// so there are 1040 full reads and a last read that holds only EOT.
int refill(Level2Io& io) {
    auto& f = *static_cast<Feed*>(io.user);
    if (f.pos >= f.data->size()) return -1;
    std::size_t n = std::min<std::size_t>(1024, f.data->size() - f.pos);
    io.next = f.data->data() + f.pos + 1;
    io.end = f.data->data() + f.pos + n;
    f.pos += n;
    return io.next[-1];
}

void decode(benchmark::State& state, bool transparent) {
    auto data = stream(transparent, 4096);
    for (auto _ : state) {
        // A fresh Feed restarts the stream from its first byte on each iteration.
        Feed f{&data, 0, 0};
        Level2Io io;
        io.user = &f;
        io.refill = refill;
        io.toline = [](Level2Io&, const unsigned char*, std::size_t) { return 1; };
        io.toclient = [](Level2Io&, unsigned char) { return 0; };
        io.payload = [](Level2Io& i, const unsigned char* p, std::size_t n) {
            benchmark::DoNotOptimize(p);
            static_cast<Feed*>(i.user)->delivered += n;
            return 0;
        };
        runlevel2(io);
        // Each of the 4096 blocks must pass 256 bytes to payload, 1048576 in all.
        if (f.delivered != 4096 * 256) state.SkipWithError("blocks were not all delivered");
        benchmark::DoNotOptimize(f.delivered);
    }
    // Throughput counts every stream byte, including framing and doubled DLEs.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Level2Normal(benchmark::State& state) { decode(state, false); }
void BM_Level2Transparent(benchmark::State& state) { decode(state, true); }
BENCHMARK(BM_Level2Normal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Level2Transparent)->Unit(benchmark::kMillisecond);

void BM_Crc16(benchmark::State& state) {
    std::vector<unsigned char> data(65536, 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(crc16(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc16);

}  // namespace

BENCHMARK_MAIN();
