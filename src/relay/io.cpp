// Relay I/O of a connected call. Line data is read in chunks of up to 1024
// bytes and handed out one byte at a time; while the relay waits for the
// line it passes whatever the client sends straight on to the line. Bytes
// for the client collect in a 2048-byte buffer that is written when it is
// full or 150 ms after the first byte of the batch.
//
// There is no timer signal: the relay's wait takes its time-out from the
// pending batch's deadline and flushes there, so a flush never lands in the
// middle of an append or of another write to the client. Every wait goes
// through pollwake(), so a teardown signal is served promptly wherever the
// relay stands. Writes to the client go through the core's one client
// writer, without a limit until the call is ending.
#include "relay/relay.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include "core/core.h"
#include "relay/internal.h"

namespace {

constexpr std::size_t LINEINPUTSIZE = 1024;
constexpr std::size_t CLIENTREADSIZE = 100;
constexpr std::size_t CLIENTOUTSIZE = 2048;
constexpr long FLUSHDELAYMS = 150;

std::array<unsigned char, LINEINPUTSIZE> lineinput;

struct ClientOut {
    std::array<unsigned char, CLIENTOUTSIZE> buf;
    std::size_t count = 0;
    bool error = false;     // a write to the client failed; never cleared
    bool writing = false;   // the batch is being written (a teardown that
                            // interrupts the write finishes it)
    long deadlinems = -1;   // when the pending batch must leave; -1 none
};
ClientOut clientout;

// What the relay did, for the call's closing log line.
RelayCounts counts;

// Milliseconds until the pending batch is due, 0 when it is due now, -1
// when nothing is pending.
int flushtimeoutms() {
    if (clientout.count == 0 || clientout.deadlinems < 0) return -1;
    long left = clientout.deadlinems - nowms();
    return left <= 0 ? 0 : static_cast<int>(left);
}

void flushifdue() {
    if (flushtimeoutms() == 0) flushclient();
}

// The relay runs transparently: the script chose it, or the line was found
// to carry plain data.
bool relayplain = false;
// The relay runs on a TCP line (noted when it starts: the teardown closes
// the line before the relay's last warning).
bool relayedtcpline = false;

// Starts the deadline of the batch that the first byte in an empty client
// buffer opens.
void armflushtimer(long ms) { clientout.deadlinems = nowms() + ms; }

// Bytes for the client, through the one client writer: without a limit
// while the call runs, TEARDOWNWRITEMS once it is ending. 0, or -1 (logged).
int toclient(const unsigned char* buf, std::size_t n) {
    ClientWrite how;
    how.limitms = tearingdown() ? TEARDOWNWRITEMS : -1;
    how.tally = &counts.toclient;
    if (writeclient(buf, n, how) == -1) {
        logmsg(LOG_DEBUG, "dowrite failed: %m");
        return -1;
    }
    return 0;
}

// One read(), retried on EINTR: the count, 0 at end of file, -1 on error.
ssize_t doread(int fd, void* buf, size_t size) {
    for (;;) {
        ssize_t n = read(fd, buf, size);
        if (n >= 0) return n;
        if (errno != EINTR) {
            logmsg(LOG_DEBUG, "doread failed: %m");
            return -1;
        }
        errno = 0;
        checkpending();
    }
}

// Writes all count bytes to the line: count, or -1. The line may be held by
// flow control: its room is waited for through pollwake, with a batch for
// the client that falls due meanwhile flushed, and the client watched: a
// client that leaves meanwhile ends the call, as its end of data would once
// the line took the rest (what the line still holds is flushed away by the
// hangup anyway).
// may end the call
ssize_t dowrite(int fd, const void* buf, size_t count) {
    auto p = static_cast<const unsigned char*>(buf);
    std::size_t done = 0;
    while (done < count) {
        checkpending();
        ssize_t w = write(fd, p + done, count - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w == -1 && errno == EINTR) {
            errno = 0;
            continue;
        }
        if (w == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf[2] = {{fd, POLLOUT, 0}, {conn.clientfd, POLLRDHUP, 0}};
            if (pollwake(pf, conn.clientfd >= 0 ? 2 : 1, flushtimeoutms()) == -1) {
                logmsg(LOG_DEBUG, "dowrite failed: %m");
                return -1;
            }
            if (conn.clientfd >= 0 && (pf[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                logmsg(LOG_DEBUG, "client left while the line took no data");
                endcall(0);
            }
            flushifdue();
            continue;
        }
        if (w == 0) errno = EIO;
        logmsg(LOG_DEBUG, "dowrite failed: %m");
        return -1;
    }
    return static_cast<ssize_t>(count);
}

// The line has ended: its input ended or failed, or (on a TCP line) a write
// to it failed. A modem's carrier loss has raised SIGHUP, served here; a TCP
// line's close, reset or time-out ends the call the same way, as a hangup
// (status HANGUP to the client). err is the failure's errno, 0 at the end of
// the line's input.
[[noreturn]] void lineended(int err) {
    if (conn.tcpline) {
        if (err == 0) {
            logmsg(LOG_INFO, "TCP line closed by the service");
        } else {
            errno = err;
            logmsg(LOG_INFO, "TCP line lost: %m");
        }
        endcall(SIGHUP);
    }
    logmsg(LOG_DEBUG, "modem read returned <= 0");
    checkpending();  // a carrier loss is reported as such
    endcall(0);
}

// Moves one read of up to 100 bytes from the client to the line: the count
// read, 0 when the client closed, -1 on a failed read or modem line write.
// A failed write to a TCP line ends the call as the line's end.
ssize_t clienttoline() {
    std::array<unsigned char, CLIENTREADSIZE> buf;
    ssize_t n = doread(conn.clientfd, buf.data(), buf.size());
    if (n > 0 && dowrite(conn.linefd, buf.data(), static_cast<std::size_t>(n)) == -1) {
        if (conn.tcpline) lineended(errno);
        return -1;
    }
    if (n > 0) counts.fromclient += static_cast<std::size_t>(n);
    return n;
}

// How the relay holds a slow TCP line in transparent mode.
struct LineHold {
    // The line's last read took less than a chunk: it had given all it had.
    bool quiet = false;
    // While a batch waits for its time the line is left alone: its bytes of
    // the wait stay in the kernel, to join the batch before it leaves.
    bool held = false;
    // The batch is due and the line was held: it is read before the flush.
    bool readfirst = false;
    // The call's end is taking what the line has into the client buffer (a
    // full batch flushed on the way comes back to takewhatthelinehas).
    bool taking = false;
};
LineHold hold;

// Waits until the line has data, serving the client and due flushes
// meanwhile; fills lineinput and returns its first byte, or -1 when the
// wait failed. The end of the client or of the line ends the call here.
//
// A slow TCP line in transparent mode is not read packet by packet: once a
// batch waits for its time and the line has given all it had, only the
// client is watched until the batch is due; then what the line got meanwhile
// is read into the batch and the batch leaves. The batch is the same, with
// one wake-up instead of one per packet. A fast line (full chunks) is read
// at once; level-2 mode reads every byte as it comes (its replies must not
// wait), and so does a modem line, whose carrier loss would flush what the
// device still holds.
int waitline(Level2Io& io) {
    for (;;) {
        int timeout = flushtimeoutms();
        hold.readfirst = false;
        if (timeout == 0) {
            if (hold.held) {
                hold.held = false;
                hold.readfirst = true;
            } else {
                flushclient();
                timeout = -1;
            }
        }
        bool holdnow = conn.tcpline && relayplain && hold.quiet && timeout > 0;
        if (holdnow) hold.held = true;
        pollfd fds[2] = {{conn.clientfd, POLLIN, 0}, {holdnow ? -1 : conn.linefd, POLLIN, 0}};
        int r = pollwake(fds, 2, hold.readfirst ? 0 : timeout);
        if (r == -1) return -1;
        if (r == 0) continue;
        if (fds[0].revents != 0 && clienttoline() <= 0) {
            logmsg(LOG_DEBUG, "socket input returned <= 0");
            endcall(0);
        }
        if (fds[1].revents != 0) {
            ssize_t n = doread(conn.linefd, lineinput.data(), lineinput.size());
            if (n <= 0) lineended(n == 0 ? 0 : errno);
            hold.quiet = static_cast<std::size_t>(n) < lineinput.size();
            // A full chunk read for a due batch: there may be more.
            if (hold.readfirst && !hold.quiet) hold.held = true;
            io.next = lineinput.data() + 1;
            io.end = lineinput.data() + n;
            return lineinput[0];
        }
    }
}

int linereply(Level2Io&, const unsigned char* buf, std::size_t n) {
    return dowrite(conn.linefd, buf, n) == -1 ? -1 : 1;
}

}  // namespace

int putclientbyte(unsigned char byte) {
    clientout.buf[clientout.count++] = byte;
    if (clientout.count == 1)
        armflushtimer(FLUSHDELAYMS);
    else if (clientout.count == CLIENTOUTSIZE)
        flushclient();
    return clientout.error ? -1 : 0;
}

namespace {

int clientbyte(Level2Io&, unsigned char byte) { return putclientbyte(byte); }

int clientpayload(Level2Io&, const unsigned char* buf, std::size_t n) {
    // Bytes that came before the block leave before it.
    if (clientout.count > 0) flushclient();
    return toclient(buf, n);
}

Level2Io lineio{.refill = waitline, .toline = linereply, .toclient = clientbyte, .payload = clientpayload};

// The next byte from the line (0..255), or -1 when waiting failed. While it
// waits it passes client data to the line and flushes a due batch; it does
// not return when the client or the line has gone (the call is ended).
int getlinebyte() { return nextbyte(lineio); }

// Puts what lineinput still holds into the client buffer in whole runs:
// the same batches as byte by byte, without a call per byte. 0, or -1 once
// a write to the client has failed.
int takelineinput() {
    while (lineio.next < lineio.end) {
        std::size_t n = std::min<std::size_t>(CLIENTOUTSIZE - clientout.count,
                                              static_cast<std::size_t>(lineio.end - lineio.next));
        if (clientout.count == 0) armflushtimer(FLUSHDELAYMS);
        std::memcpy(clientout.buf.data() + clientout.count, lineio.next, n);
        lineio.next += n;
        clientout.count += n;
        if (clientout.count == CLIENTOUTSIZE) flushclient();
        if (clientout.error) return -1;
    }
    return 0;
}

// The relay without the protocol (modem emulation): returns only -1.
int transparentrelay() {
    for (;;) {
        int c = getlinebyte();
        if (c < 0) return -1;
        if (putclientbyte(static_cast<unsigned char>(c)) == -1) return -1;
        if (takelineinput() == -1) return -1;
    }
}

// What the line was left holding while a batch waited, into the client
// buffer: at most a few chunks, nothing waited for.
void takeheldbytes() {
    for (int i = 0; i < 16; ++i) {
        pollfd p{conn.linefd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return;
        ssize_t n = read(conn.linefd, lineinput.data(), lineinput.size());
        if (n <= 0) return;
        lineio.next = lineinput.data();
        lineio.end = lineinput.data() + n;
        if (takelineinput() == -1) return;
    }
}

// The call is ending in transparent mode: what the line has already given
// (read and not yet in the client buffer, or left in the kernel while the
// batch waited) joins the client buffer, so it leaves with the last batch.
void takewhatthelinehas() {
    if (hold.taking || !relayplain || conn.linefd < 0) return;
    hold.taking = true;
    if (takelineinput() == 0 && hold.held) takeheldbytes();
    hold.taking = false;
}

}  // namespace

const RelayCounts& relaycounts() {
    // The byte counts are the relay's own; the protocol counts are the
    // level-2 machine's over the line.
    counts.blocks = lineio.counts.blocks;
    counts.naks = lineio.counts.naks;
    counts.crcerrors = lineio.counts.crcerrors;
    counts.overflowed = lineio.counts.overflowed;
    counts.enquiries = lineio.counts.enquiries;
    counts.outside = lineio.counts.outside;
    counts.modewarnings = lineio.counts.modewarnings;
    return counts;
}

const char* relaymodenote() {
    static_assert(PLAINDATABYTES == 4096, "the note names the count");
    return lineio.kind == LineKind::PLAIN && !conn.transparent ? ", transparent after 4096 bytes" : "";
}

void endrelay() {
    if (relayplain || !lineio.inblock || lineio.counts.blocks > 0) return;
    // The line is closed by now: the kind it was is the relay's note.
    modewarning(lineio.counts, ModeWarning::OPENBLOCK, relayedtcpline);
}

void flushclient() {
    if (tearingdown()) {
        // A write the teardown interrupted goes first; when it was this
        // batch, the batch has gone with it. Then what the line has given
        // joins what is left.
        finishclientwrite();
        if (clientout.writing) {
            clientout.count = 0;
            clientout.writing = false;
        }
        takewhatthelinehas();
    }
    if (clientout.count > 0) {
        clientout.writing = true;
        if (toclient(clientout.buf.data(), clientout.count) == -1) {
            logmsg(LOG_DEBUG, "write socket failed %m");
            clientout.error = true;
        }
    }
    clientout.writing = false;
    clientout.count = 0;
    clientout.deadlinems = -1;
}

int level2() {
    logmsg(LOG_DEBUG, "entering level2");
    relayedtcpline = conn.tcpline != 0;
    relayplain = conn.transparent != 0;
    if (relayplain) {
        lineio.kind = LineKind::PLAIN;  // the script's choice: no trial
    } else {
        if (runlevel2(lineio) != PLAINDATA) return -1;
        // The line carries plain data: what it gave after the trial's last
        // byte follows what the protocol passed on.
        relayplain = true;
    }
    return transparentrelay();
}
