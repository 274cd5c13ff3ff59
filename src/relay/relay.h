// The relay: bytes between client and line once the call is up, the client
// output buffer, and the level-2 block protocol on the line side.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Relays until the call ends; returns only -1 (the caller then tears down).
int level2();

// One read(), retried on EINTR: the count, 0 at end of file, -1 on error.
ssize_t doread(int fd, void* buf, size_t size);
// Writes all count bytes; count, or -1. A descriptor that has no room yet
// (the line held by flow control, a client that is slow to read) is waited
// for, with pending teardown signals served meanwhile.
ssize_t dowrite(int fd, const void* buf, size_t count);
// Writes what the client output buffer holds. Called by teardown too: once
// the teardown signals are ignored it waits at most a few seconds for room.
void flushclient();

// The next byte from the line (0..255), or -1 when waiting failed. While it
// waits it passes client data to the line and flushes a due batch; it does
// not return when the client or the line has gone (the call is torn down).
int getlinebyte();
// One byte to the line: 1, or -1.
int putlinebyte(unsigned char byte);
// Moves one read of up to 100 bytes from the client to the line: the count
// read, 0 when the client closed, -1 on a failed read or line write.
ssize_t clienttoline();
// Appends a byte for the client; the batch leaves 150 ms after its first
// byte, or at once when it reaches 2048 bytes. 0, or -1 once a write to the
// client has failed.
int putclientbyte(unsigned char byte);
// Sets the deadline of the pending batch to microseconds from now; the
// relay's wait flushes there.
void armflushtimer(long microseconds);
// The relay without the protocol (modem emulation): returns only -1.
int transparentrelay();

// What a call's relay did, for the line the daemon logs when the call ends.
struct RelayCounts {
    unsigned long long fromclient = 0;  // client bytes passed to the line
    unsigned long long toclient = 0;    // bytes written to the client
    unsigned long long blocks = 0;      // blocks accepted
    unsigned long long naks = 0;        // NAKs sent
    unsigned long long crcerrors = 0;   // blocks with a bad check
    unsigned long long overflowed = 0;  // block bytes dropped past the buffer
    unsigned long long enquiries = 0;   // enquiries answered
};
// The counts of this process's relay.
const RelayCounts& relaycounts();

// ---- the level-2 machine over any byte source and sinks ----
//
// The daemon runs it over the line and the client; tests, the fuzzer and
// the benchmark run the very same code over memory.
struct Level2Io {
    const unsigned char* next = nullptr;  // line bytes not yet handed out
    const unsigned char* end = nullptr;
    // Called when next == end: makes more bytes available (next/end) and
    // returns the first of them, consumed, or -1 when waiting failed.
    int (*refill)(Level2Io& io) = nullptr;
    // A reply on the line; its result is ignored.
    int (*toline)(Level2Io& io, const unsigned char* buf, std::size_t n) = nullptr;
    // A data byte that came outside blocks: 0, or -1 once the client is lost.
    int (*toclient)(Level2Io& io, unsigned char byte) = nullptr;
    // The payload of an accepted block (n may be 0): -1 when it failed.
    int (*payload)(Level2Io& io, const unsigned char* buf, std::size_t n) = nullptr;
    void* user = nullptr;
    RelayCounts counts{};  // what the machine did on this byte source
};

// The next line byte 0..255, or -1.
inline int nextbyte(Level2Io& io) { return io.next < io.end ? *io.next++ : io.refill(io); }

// The protocol proper, from Idle: returns -1 when a wait or a client write
// failed; it never returns otherwise.
int runlevel2(Level2Io& io);
// One block sequence, entered after STX (transparent 0) or DLE STX (1):
// 0 at EOT, -1 on failure.
int getblock(Level2Io& io, int transparent);
// Sends SOH '@' '5' ETX.
void answerenquiry(Level2Io& io);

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
