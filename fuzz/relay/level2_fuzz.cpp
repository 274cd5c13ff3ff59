// Feeds arbitrary line bytes to the level-2 receiver. The first input byte
// sets how the bytes are cut into reads, so state carried from one read of
// the line to the next is exercised too, and how often the rest is sent
// (one to four times: a line found plain takes 4096 bytes). Besides the sanitizers' checks:
// no payload is longer than 2047 bytes, every reply is one the protocol
// knows, every delivered payload came with a matching acknowledgement, and
// a line found to carry plain data had no block end in the 4096 bytes the
// machine took from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "relay/internal.h"

namespace {

struct Feed {
    const std::uint8_t* data;
    std::size_t size;   // of data
    std::size_t total;  // bytes of the stream: data sent over again
    std::size_t pos;    // in the stream
    std::size_t chunk;
    std::size_t payloads;
    std::size_t acks;  // DLE '0'/'1' and ACK replies
};

int refill(Level2Io& io) {
    auto& f = *static_cast<Feed*>(io.user);
    if (f.pos >= f.total) return -1;
    std::size_t at = f.pos % f.size;
    std::size_t n = f.size - at < f.chunk ? f.size - at : f.chunk;
    io.next = f.data + at + 1;
    io.end = f.data + at + n;
    f.pos += n;
    return io.next[-1];
}

int toline(Level2Io& io, const unsigned char* b, std::size_t n) {
    auto& f = *static_cast<Feed*>(io.user);
    bool known = (n == 1 && (b[0] == 0x15 || b[0] == 0x06)) ||
                 (n == 2 && b[0] == 0x10 && (b[1] == '0' || b[1] == '1')) ||
                 (n == 4 && b[0] == 0x01 && b[1] == '@' && b[2] == '5' && b[3] == 0x03);
    if (!known) abort();
    if ((n == 1 && b[0] == 0x06) || (n == 2 && f.payloads > f.acks)) ++f.acks;
    return 1;
}

int toclient(Level2Io&, unsigned char) { return 0; }

int payload(Level2Io& io, const unsigned char*, std::size_t n) {
    if (n > 2047) abort();
    ++static_cast<Feed*>(io.user)->payloads;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t times = static_cast<std::size_t>(data[0] / 64) + 1;
    Feed f{data + 1, size - 1, (size - 1) * times, 0, static_cast<std::size_t>(data[0] % 64) + 1, 0, 0};
    Level2Io io;
    io.refill = refill;
    io.toline = toline;
    io.toclient = toclient;
    io.payload = payload;
    io.user = &f;
    int r = runlevel2(io);
    if (f.payloads != f.acks) abort();
    if (r == PLAINDATA) {
        std::size_t taken = f.pos - static_cast<std::size_t>(io.end - io.next);
        if (taken != PLAINDATABYTES || f.payloads != 0 || io.kind != LineKind::PLAIN) abort();
    } else if (r != -1 || io.kind == LineKind::PLAIN) {
        abort();
    }
    return 0;
}
