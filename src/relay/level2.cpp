// The service's level-2 block protocol, receiving side. Blocks open with STX
// (or DLE STX for transparent data), close with ETX, ETB or BEL and carry a
// CRC-16/ARC in two check bytes, low byte first. A good block's payload goes
// to the client and is answered DLE '1' / DLE '0' alternately (ACK after BEL);
// a bad one is answered NAK and refused until a fresh STX. Bytes outside
// blocks go to the client through the buffered writer.
#include "relay/internal.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "core/core.h"

namespace {

constexpr int NUL = 0x00, SOH = 0x01, STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05,
              ACK = 0x06, BEL = 0x07, DLE = 0x10, NAK = 0x15, SYN = 0x16, ETB = 0x17;

constexpr std::size_t BLOCKSIZE = 2048;  // at most BLOCKSIZE - 1 bytes are stored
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
struct Block {
    std::array<unsigned char, BLOCKSIZE> buf;
    std::size_t length = 0;
    std::uint16_t crc = 0;
    unsigned char acktoggle = '0';
    bool refused = false;
    RelayCounts* counts = nullptr;  // where dropped bytes are counted
    unsigned long long dropped = 0;  // bytes of this block dropped past the buffer

    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { endrun(); }

    // The end of a block that overflowed: one record with the count of the
    // bytes it dropped. A line that keeps sending without ending its blocks
    // gets one record per run, not one per byte, and the first
    // OVERFLOWLOGGED runs of a relay only (the call's closing log line
    // gives the total).
    void endrun() {
        if (dropped == 0) return;
        if (counts->overflowruns < OVERFLOWLOGGED)
            logmsg(LOG_NOTICE, "Blockbuffer overflow ! %llu bytes dropped", dropped);
        if (++counts->overflowruns == OVERFLOWLOGGED)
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
    void store(int c) {
        if (length < BLOCKSIZE - 1) {
            buf[length++] = static_cast<unsigned char>(c);
        } else {
            overflow();
        }
    }
    // One byte dropped past the buffer, counted for the block's record.
    // A block of 2048 bytes and more before any block was complete is no
    // level-2 block: the service is warned about as in the wrong mode.
    void overflow() {
        if (counts->overflowed == 0 && counts->blocks == 0)
            modewarning(*counts, ModeWarning::NOBLOCK, conn.tcpline != 0);
        ++counts->overflowed;
        ++dropped;
    }
    // A run of n data bytes: into the CRC, and stored as far as room lasts.
    void storerun(const unsigned char* p, std::size_t n) {
        crc = crc16(p, n, crc);
        std::size_t room = BLOCKSIZE - 1 - length;
        std::size_t take = n < room ? n : room;
        std::memcpy(buf.data() + length, p, take);
        length += take;
        for (std::size_t i = take; i < n; ++i) overflow();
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

// After the end byte: check, then deliver and acknowledge, or refuse.
int endblock(Level2Io& io, Block& b, int endbyte) {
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

// One block sequence, entered after STX (transparent 0) or DLE STX (1):
// 0 at EOT, -1 on failure.
int getblocks(Level2Io& io, int transparent) {
    enum class State { BLOCK, BLOCKDLE, TBLOCK, TDLE };
    Block b;
    b.counts = &io.counts;
    b.start();
    State state = transparent ? State::TBLOCK : State::BLOCK;

    for (;;) {
        switch (state) {
        case State::BLOCK: {
            // The run of data bytes already read from the line, the bulk
            // of a block, in one go.
            const unsigned char* run = io.next;
            const unsigned char* p = run;
            const unsigned char* end = io.end;
            while (p < end && !controlbytes[*p]) ++p;
            io.next = p;
            b.storerun(run, static_cast<std::size_t>(p - run));
            int c = nextbyte(io);
            if (c < 0) return -1;
            if (!controlbytes[c]) {
                b.step(c);
                b.store(c);
                break;
            }
            switch (c) {
            case STX:
                b.start();
                break;
            case ETX:
            case ETB:
            case BEL:
                if (endblock(io, b, c) == -1) return -1;
                break;
            case EOT:
                return 0;
            case ENQ:
                b.step(c);
                sendnak(io);
                break;
            case DLE:
                b.step(c);
                state = State::BLOCKDLE;
                break;
            default:  // NUL, SOH, ACK, NAK, SYN: counted, not stored
                b.step(c);
                break;
            }
            break;
        }
        case State::BLOCKDLE: {
            int c = nextbyte(io);
            if (c == STX) {
                b.start();
                state = State::TBLOCK;
            } else {
                state = State::BLOCK;  // the byte after a lone DLE is dropped
            }
            break;
        }
        case State::TBLOCK: {
            if (io.next < io.end) {
                const unsigned char* run = io.next;
                auto* dle = static_cast<const unsigned char*>(
                    std::memchr(run, DLE, static_cast<std::size_t>(io.end - run)));
                io.next = dle != nullptr ? dle : io.end;
                b.storerun(run, static_cast<std::size_t>(io.next - run));
            }
            int c = nextbyte(io);
            if (c < 0) return -1;
            if (c == DLE) {
                state = State::TDLE;
            } else {
                b.step(c);
                b.store(c);
            }
            break;
        }
        case State::TDLE: {
            int c = nextbyte(io);
            state = State::TBLOCK;
            switch (c) {
            case DLE:
                b.step(c);
                b.store(c);
                break;
            case STX:
                b.start();
                break;
            case ETX:
            case ETB:
            case BEL:
                if (endblock(io, b, c) == -1) return -1;
                state = State::BLOCK;
                break;
            case EOT:
                return 0;
            case ENQ:
                b.step(c);
                sendnak(io);
                break;
            default:  // counted, not stored; a failed wait counts as 0xFF
                b.step(c);
                break;
            }
            break;
        }
        }
    }
}

// getblocks, with the relay marked as inside a block sequence until its EOT
// (a failure leaves the mark: the relay ended inside the sequence).
int getblock(Level2Io& io, int transparent) {
    io.inblock = true;
    int r = getblocks(io, transparent);
    if (r == 0) io.inblock = false;
    return r;
}

// A byte taken outside blocks: the 2048th of them before any block was
// complete warns that the service may not speak level-2.
void outsidebyte(Level2Io& io) {
    if (++io.counts.outside == NOBLOCKBYTES && io.counts.blocks == 0)
        modewarning(io.counts, ModeWarning::NOBLOCK, conn.tcpline != 0);
}

}  // namespace

const char* modewarningtext(ModeWarning what, bool tcpline) {
    if (what == ModeWarning::NOBLOCK)
        return tcpline ? "no level-2 block in 2048 bytes: the TCP line's service sends plain data; "
                         "leave MorvexISDNEmulatesModem transparent (not OFF)"
                       : "no level-2 block in 2048 bytes: does the service need MorvexISDNEmulatesModem ON?";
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
        switch (state) {
        case State::IDLE:
            if (c < 0) return -1;
            if (c == STX) {
                if (getblock(io, 0) == -1) return -1;
                break;
            }
            if (c == DLE) {  // counted with the byte after it, unless that opens a block
                state = State::DLE1;
                break;
            }
            outsidebyte(io);
            if (isdata(c)) {
                if (io.toclient(io, static_cast<unsigned char>(c)) == -1) return -1;
            } else if (c == SOH) {
                state = State::SOH1;
            }
            break;
        case State::SOH1:
            state = State::IDLE;
            if (c >= 0) outsidebyte(io);
            if (c == '@')
                state = State::SOHAT;
            else if (c == ENQ)
                answerenquiry(io);
            break;
        case State::SOHAT:
            state = State::IDLE;
            if (c >= 0) outsidebyte(io);
            if (c == ENQ) answerenquiry(io);
            break;
        case State::DLE1:
            state = State::IDLE;
            if (c < 0) return -1;
            if (c == STX) {
                if (getblock(io, 1) == -1) return -1;
                break;
            }
            outsidebyte(io);
            outsidebyte(io);
            if (c == ENQ) {
                sendline(io, {DLE, '0'});
                ++io.counts.enquiries;
            }
            break;
        }
    }
}
