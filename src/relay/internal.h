// The level-2 machine over any byte source and sinks, and the CRC-16 it
// checks blocks with. The daemon's relay (io.cpp) runs it over the line and
// the client; tests, the fuzzer and the benchmark run the very same code
// over memory. Nothing here waits or writes by itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "relay/relay.h"

// What the line is found to carry. A block end (good check or bad) shows
// level-2 blocks; PLAINDATABYTES line bytes with no block end show plain
// data, relayed transparently from there on (a line the script set up in
// the wrong mode). Until either, the line is on trial.
enum class LineKind { ONTRIAL, BLOCKS, PLAIN };
inline constexpr std::size_t PLAINDATABYTES = 4096;

struct Level2Io {
    const unsigned char* next = nullptr;  // line bytes not yet handed out
    const unsigned char* end = nullptr;
    // Called when next == end: makes more bytes available (next/end) and
    // returns the first of them, consumed, or -1 when waiting failed.
    int (*refill)(Level2Io& io) = nullptr;
    // A reply on the line; its result is ignored.
    int (*toline)(Level2Io& io, const unsigned char* buf, std::size_t n) = nullptr;
    // A data byte for the client outside a block: 0, or -1 once the client
    // is lost.
    int (*toclient)(Level2Io& io, unsigned char byte) = nullptr;
    // The payload of an accepted block (n may be 0): -1 when it failed.
    int (*payload)(Level2Io& io, const unsigned char* buf, std::size_t n) = nullptr;
    void* user = nullptr;
    RelayCounts counts{};  // what the machine did on this byte source
    bool inblock = false;  // inside a block sequence (between STX and EOT), or
                           // ended inside one
    LineKind kind = LineKind::ONTRIAL;
    std::size_t trialleft = PLAINDATABYTES;  // line bytes still to come on trial
    // While the trial's last byte is in the chunk at hand, end stops there
    // and the chunk's true end waits here (nullptr otherwise).
    const unsigned char* chunkend = nullptr;
};

// What nextbyte gives, and runlevel2 returns, when the trial has found the
// line to carry plain data: the line's bytes from io.next on are the
// caller's to relay transparently.
inline constexpr int PLAINDATA = -2;

// The rest of nextbyte: a refill, and the trial's bookkeeping.
int morebytes(Level2Io& io);
// The next line byte 0..255, -1 (waiting failed) or PLAINDATA.
inline int nextbyte(Level2Io& io) { return io.next < io.end ? *io.next++ : morebytes(io); }

// Appends a byte for the client; the batch leaves 150 ms after its first
// byte (at the relay's next wait), or at once when it reaches 2048 bytes.
// 0, or -1 once a write to the client has failed.
int putclientbyte(unsigned char byte);

// The protocol proper, from Idle: -1 when a wait or a client write failed,
// PLAINDATA when the line carries plain data (the bytes an unfinished block
// held have gone to toclient); it never returns otherwise.
int runlevel2(Level2Io& io);

// What made the relay think the line carries no level-2 blocks.
enum class ModeWarning {
    NOBLOCKEND,  // PLAINDATABYTES came without a block end: relayed transparently
    OPENBLOCK,  // the call ended inside a block, none complete
};
// The warning's text for the kind of line: a modem line's service may need
// the transparent relay; a TCP line is relayed transparently unless the
// script turned it off, so its script should leave that alone.
const char* modewarningtext(ModeWarning what, bool tcpline);
// Warns, once per relay, that the line does not look like level-2 blocks:
// a plain service relayed in the wrong mode (the text for the kind of line).
void modewarning(RelayCounts& counts, ModeWarning what, bool tcpline);

// CRC-16/ARC: polynomial 0x8005 reflected (0xA001), initial 0, no final XOR.
using CrcTable = std::array<std::uint16_t, 256>;
constexpr void initcrctable(CrcTable& table) {
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        table[i] = crc;
    }
}
inline constexpr CrcTable crctable = [] {
    CrcTable t{};
    initcrctable(t);
    return t;
}();
static_assert(crctable[1] == 0xC0C1 && crctable[128] == 0xA001);

constexpr std::uint16_t crcstep(std::uint16_t crc, unsigned byte) {
    return static_cast<std::uint16_t>((crc >> 8) ^ crctable[(crc ^ byte) & 0xFF]);
}

// Eight bytes at a time: slice[k][b] is the CRC register contribution of
// byte b followed by k zero bytes.
inline constexpr std::array<CrcTable, 8> crcslices = [] {
    std::array<CrcTable, 8> t{};
    t[0] = crctable;
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ crctable[t[k - 1][i] & 0xFF]);
    return t;
}();

// The CRC of n bytes continued from crc (0 for a fresh one).
constexpr std::uint16_t crc16(const unsigned char* p, std::size_t n, std::uint16_t crc = 0) {
    while (n >= 8) {
        unsigned a = (crc ^ p[0]) & 0xFF, b = ((crc >> 8) ^ p[1]) & 0xFF;
        crc = static_cast<std::uint16_t>(
            crcslices[7][a] ^ crcslices[6][b] ^ crcslices[5][p[2]] ^ crcslices[4][p[3]] ^
            crcslices[3][p[4]] ^ crcslices[2][p[5]] ^ crcslices[1][p[6]] ^ crcslices[0][p[7]]);
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = crcstep(crc, *p++);
    return crc;
}
