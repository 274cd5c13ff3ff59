// The service's level-2 block protocol, receiving side. Blocks open with STX
// (or DLE STX for transparent data), close with ETX, ETB or BEL and carry a
// CRC-16/ARC in two check bytes, low byte first. A good block's payload goes
// to the client and is answered DLE '1' / DLE '0' alternately (ACK after BEL);
// a bad one is answered NAK and refused until a fresh STX. Bytes outside
// blocks go to the client through the buffered writer.
//
// A line the script set up in level-2 mode may carry plain data (today's
// services over TCP, or a modem service that needs the transparent relay).
// Such data can hold an STX in a page's character definitions, which would
// open a "block" that never ends and swallows the rest of the call. So the
// line is on trial from the start of the relay: a block end, whether its
// check holds or not, shows level-2 blocks and ends the trial for good;
// PLAINDATABYTES line bytes without one show plain data. Then the bytes an
// unfinished block holds go to the client, and the relay goes on
// transparently. What the protocol's rules dropped on trial (an SOH and the
// byte after it, ACK, the STX itself) stays dropped. There is no time-out.
#include "relay/internal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/core.h"

namespace {

constexpr int NUL = 0x00, SOH = 0x01, STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05,
              ACK = 0x06, BEL = 0x07, DLE = 0x10, NAK = 0x15, SYN = 0x16, ETB = 0x17;

constexpr std::size_t BLOCKSIZE = 2048;  // at most BLOCKSIZE - 1 bytes are delivered
constexpr unsigned long long OVERFLOWLOGGED = 1000;  // overflow records logged per relay
// (one record per run of dropped bytes)

// Outside transparent data these are control bytes; every other value is data.
constexpr std::array<bool, 256> controlbytes = [] {
    std::array<bool, 256> t{};
    for (int c : {NUL, SOH, STX, ETX, EOT, ENQ, ACK, BEL, DLE, NAK, SYN, ETB}) t[c] = true;
    return t;
}();

inline bool isdata(int c) { return c >= 0 && !controlbytes[c]; }

// The state of one block sequence.
//
// A block keeps BLOCKSIZE - 1 bytes and drops the rest. While the line is on
// trial the bytes past that are held too (fewer than PLAINDATABYTES come on
// trial), for the client should the line turn out to carry plain data; when
// the block ends they are dropped after all.
struct Block {
    std::array<unsigned char, PLAINDATABYTES> buf;
    std::size_t length = 0;  // bytes held: past BLOCKSIZE - 1 only on trial
    std::uint16_t crc = 0;
    unsigned char acktoggle = '0';
    bool refused = false;
    Level2Io& io;                    // whose counts and trial
    unsigned long long dropped = 0;  // bytes of this block dropped so far

    explicit Block(Level2Io& lineio) : io(lineio) {}
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { endrun(); }

    // The end of a block that overflowed: what it held past the buffer is
    // dropped, and one record gives the count of the bytes it dropped. A
    // line that keeps sending without ending its blocks gets one record per
    // run, not one per byte, and the first OVERFLOWLOGGED runs of a relay
    // only (the call's closing log line gives the total).
    void endrun() {
        if (length > BLOCKSIZE - 1) {
            drop(length - (BLOCKSIZE - 1));
            length = BLOCKSIZE - 1;
        }
        if (dropped == 0) return;
        if (io.counts.overflowruns < OVERFLOWLOGGED)
            logmsg(LOG_NOTICE, "Blockbuffer overflow ! %llu bytes dropped", dropped);
        if (++io.counts.overflowruns == OVERFLOWLOGGED)
            logmsg(LOG_NOTICE, "Blockbuffer overflow: no more of this call are logged");
        dropped = 0;
    }
    void start() {
        endrun();
        crc = 0;
        length = 0;
        refused = false;
    }
    void step(int c) { crc = crcstep(crc, static_cast<unsigned>(c) & 0xFF); }
    void drop(std::size_t n) {
        dropped += n;
        io.counts.overflowed += n;
    }
    // n data bytes held as far as room lasts, the rest dropped.
    void hold(const unsigned char* p, std::size_t n) {
        std::size_t limit = io.kind == LineKind::ONTRIAL ? buf.size() : BLOCKSIZE - 1;
        std::size_t take = length < limit ? std::min(n, limit - length) : 0;
        std::memcpy(buf.data() + length, p, take);
        length += take;
        if (take < n) drop(n - take);
    }
    void store(int c) {
        unsigned char byte = static_cast<unsigned char>(c);
        hold(&byte, 1);
    }
    // A run of n data bytes: into the CRC, and held.
    void storerun(const unsigned char* p, std::size_t n) {
        crc = crc16(p, n, crc);
        hold(p, n);
    }
};

void sendline(Level2Io& io, std::initializer_list<unsigned char> bytes) {
    io.toline(io, bytes.begin(), bytes.size());
}

// Refuses a block, or answers an enquiry inside one, with NAK.
void sendnak(Level2Io& io) {
    sendline(io, {NAK});
    ++io.counts.naks;
}

// The two check bytes, taken as they come; the CRC register after them,
// 0 for a good block. A failed wait counts as the byte 0xFF.
std::uint16_t checkcrc(Level2Io& io, Block& b) {
    b.step(nextbyte(io));
    b.step(nextbyte(io));
    if (b.crc != 0) {
        logmsg(LOG_DEBUG, "CRC checksum error!");
        ++io.counts.crcerrors;
    }
    return b.crc;
}

// After the end byte: check, then deliver and acknowledge, or refuse. The
// end byte ends the trial: the line carries blocks (the check bytes that
// follow are the block's whatever comes).
int endblock(Level2Io& io, Block& b, int endbyte) {
    io.kind = LineKind::BLOCKS;
    b.endrun();
    b.step(endbyte);
    if (checkcrc(io, b) != 0 || b.refused) {
        b.length = 0;
        b.crc = 0;
        b.refused = true;
        sendnak(io);
        return 0;
    }
    if (io.payload(io, b.buf.data(), b.length) == -1) return -1;
    ++io.counts.blocks;
    b.length = 0;
    if (endbyte == BEL) {
        sendline(io, {ACK});
    } else {
        b.acktoggle = b.acktoggle == '0' ? '1' : '0';
        sendline(io, {DLE, b.acktoggle});
    }
    return 0;
}

// Sends SOH '@' '5' ETX.
void answerenquiry(Level2Io& io) {
    sendline(io, {SOH, '@', '5', ETX});
    ++io.counts.enquiries;
}

// The trial found plain data inside a block: the bytes the block holds go to
// the client before the rest of the line. -1 when the client is lost.
int handheldbytes(Level2Io& io, Block& b) {
    for (std::size_t i = 0; i < b.length; ++i)
        if (io.toclient(io, b.buf[i]) == -1) return -1;
    b.length = 0;
    return PLAINDATA;
}

// What a control byte does in a block, in normal data or after DLE in
// transparent data.
enum class Control { GOESON, BLOCKENDED, SEQUENCEENDED, FAILED };
Control control(Level2Io& io, Block& b, int c) {
    switch (c) {
    case STX:
        b.start();
        return Control::GOESON;
    case ETX:
    case ETB:
    case BEL:
        return endblock(io, b, c) == -1 ? Control::FAILED : Control::BLOCKENDED;
    case EOT:
        return Control::SEQUENCEENDED;
    case ENQ:
        b.step(c);
        sendnak(io);
        return Control::GOESON;
    default:  // counted, not stored; a failed wait counts as 0xFF
        b.step(c);
        return Control::GOESON;
    }
}

// One block sequence, entered after STX (transparent 0) or DLE STX (1):
// 0 at EOT, -1 on failure, PLAINDATA when the trial found plain data.
int getblocks(Level2Io& io, int transparent) {
    enum class State { BLOCK, BLOCKDLE, TBLOCK, TDLE };
    Block b(io);
    b.start();
    State state = transparent ? State::TBLOCK : State::BLOCK;

    for (;;) {
        // The run of data bytes already read from the line, the bulk of a
        // block, in one go.
        if (state == State::BLOCK) {
            const unsigned char* p = io.next;
            while (p < io.end && !controlbytes[*p]) ++p;
            b.storerun(io.next, static_cast<std::size_t>(p - io.next));
            io.next = p;
        } else if (state == State::TBLOCK && io.next < io.end) {
            auto* dle = static_cast<const unsigned char*>(
                std::memchr(io.next, DLE, static_cast<std::size_t>(io.end - io.next)));
            const unsigned char* p = dle != nullptr ? dle : io.end;
            b.storerun(io.next, static_cast<std::size_t>(p - io.next));
            io.next = p;
        }
        int c = nextbyte(io);
        if (c == PLAINDATA) return handheldbytes(io, b);

        Control done = Control::GOESON;
        switch (state) {
        case State::BLOCK:
            if (c < 0) return -1;
            if (!controlbytes[c]) {
                b.step(c);
                b.store(c);
            } else if (c == DLE) {
                b.step(c);
                state = State::BLOCKDLE;
            } else {
                done = control(io, b, c);
            }
            break;
        case State::BLOCKDLE:
            if (c == STX) {
                b.start();
                state = State::TBLOCK;
            } else {
                state = State::BLOCK;  // the byte after a lone DLE is dropped
            }
            break;
        case State::TBLOCK:
            if (c < 0) return -1;
            if (c == DLE) {
                state = State::TDLE;  // no CRC step for this DLE
            } else {
                b.step(c);
                b.store(c);
            }
            break;
        case State::TDLE:
            state = State::TBLOCK;
            if (c == DLE) {
                b.step(c);
                b.store(c);
            } else {
                done = control(io, b, c);
            }
            break;
        }
        switch (done) {
        case Control::GOESON:
            break;
        case Control::BLOCKENDED:
            state = State::BLOCK;  // each block in transparent data needs its DLE STX
            break;
        case Control::SEQUENCEENDED:
            return 0;
        case Control::FAILED:
            return -1;
        }
    }
}

// getblocks, with the relay marked as inside a block sequence until its EOT
// (a failure leaves the mark: the relay ended inside the sequence).
int getblock(Level2Io& io, int transparent) {
    io.inblock = true;
    int r = getblocks(io, transparent);
    if (r != -1) io.inblock = false;
    return r;
}

// The trial is over without a block end: the line carries plain data.
void plaindata(Level2Io& io) {
    io.kind = LineKind::PLAIN;
    modewarning(io.counts, ModeWarning::NOBLOCKEND, conn.tcpline != 0);
}

}  // namespace

int morebytes(Level2Io& io) {
    bool trialover = io.kind == LineKind::ONTRIAL && io.trialleft == 0;
    if (io.chunkend != nullptr) {
        io.end = io.chunkend;
        io.chunkend = nullptr;
    }
    if (trialover) {
        plaindata(io);
        return PLAINDATA;
    }
    if (io.next < io.end) return *io.next++;
    int c = io.refill(io);
    if (c >= 0 && io.kind == LineKind::ONTRIAL) {
        // The trial's last byte may be in this chunk: the machine sees no
        // further until the trial has ended.
        std::size_t n = 1 + static_cast<std::size_t>(io.end - io.next);
        if (n > io.trialleft) {
            io.chunkend = io.end;
            io.end = io.next + (io.trialleft - 1);
            io.trialleft = 0;
        } else {
            io.trialleft -= n;
        }
    }
    return c;
}

const char* modewarningtext(ModeWarning what, bool tcpline) {
    if (what == ModeWarning::NOBLOCKEND)
        return tcpline ? "no level-2 block ended in 4096 bytes, relayed transparently from here on: the TCP "
                         "line's service sends plain data; leave MorvexISDNEmulatesModem transparent (not OFF)"
                       : "no level-2 block ended in 4096 bytes, relayed transparently from here on: does the "
                         "service need MorvexISDNEmulatesModem ON?";
    return tcpline ? "a level-2 block was left open and none was complete: the TCP line's service sends "
                     "plain data; leave MorvexISDNEmulatesModem transparent (not OFF)"
                   : "a level-2 block was left open and none was complete: does the service need "
                     "MorvexISDNEmulatesModem ON?";
}

void modewarning(RelayCounts& counts, ModeWarning what, bool tcpline) {
    if (counts.modewarnings > 0) return;
    logmsg(LOG_NOTICE, "%s", modewarningtext(what, tcpline));
    ++counts.modewarnings;
}

int runlevel2(Level2Io& io) {
    enum class State { IDLE, SOH1, SOHAT, DLE1 };
    State state = State::IDLE;
    for (;;) {
        int c = nextbyte(io);
        if (c == PLAINDATA) return PLAINDATA;
        int r = 0;
        switch (state) {
        case State::IDLE:
            if (c < 0) return -1;
            if (c == STX) {
                r = getblock(io, 0);
                break;
            }
            if (c == DLE) {  // counted with the byte after it, unless that opens a block
                state = State::DLE1;
                break;
            }
            ++io.counts.outside;
            if (isdata(c)) {
                r = io.toclient(io, static_cast<unsigned char>(c));
            } else if (c == SOH) {
                state = State::SOH1;
            }
            break;
        case State::SOH1:
            state = State::IDLE;
            if (c >= 0) ++io.counts.outside;
            if (c == '@')
                state = State::SOHAT;
            else if (c == ENQ)
                answerenquiry(io);
            break;
        case State::SOHAT:
            state = State::IDLE;
            if (c >= 0) ++io.counts.outside;
            if (c == ENQ) answerenquiry(io);
            break;
        case State::DLE1:
            state = State::IDLE;
            if (c < 0) return -1;
            if (c == STX) {
                r = getblock(io, 1);
                break;
            }
            io.counts.outside += 2;
            if (c == ENQ) {
                sendline(io, {DLE, '0'});
                ++io.counts.enquiries;
            }
            break;
        }
        if (r < 0) return r;
    }
}
