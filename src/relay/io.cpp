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
// relay stands.
#include "relay/relay.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

#include "daemon/connection.h"

namespace {

constexpr std::size_t LINEINPUTSIZE = 1024;
constexpr std::size_t CLIENTREADSIZE = 100;
constexpr std::size_t CLIENTOUTSIZE = 2048;
constexpr long FLUSHDELAYUS = 150000;
// How long a flush during teardown waits for a client that does not read.
constexpr long TEARDOWNFLUSHMS = 3000;

std::array<unsigned char, LINEINPUTSIZE> lineinput;

struct ClientOut {
    std::array<unsigned char, CLIENTOUTSIZE> buf;
    std::size_t count = 0;
    bool error = false;     // a write to the client failed; never cleared
    long deadlineus = -1;   // when the pending batch must leave; -1 none
};
ClientOut clientout;

// The write to the client in progress, if any: a teardown that interrupts
// it finishes it before anything else goes out, so the client never sees
// half a payload followed by other bytes, nor loses the rest.
struct InFlight {
    const unsigned char* p = nullptr;
    std::size_t left = 0;
};
InFlight inflight;

// What the relay did, for the call's closing log line.
RelayCounts counts;

long nowus() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000L;
}

// Milliseconds until the pending batch is due (rounded up), 0 when it is
// due now, -1 when nothing is pending.
int flushtimeoutms() {
    if (clientout.count == 0 || clientout.deadlineus < 0) return -1;
    long left = clientout.deadlineus - nowus();
    if (left <= 0) return 0;
    return static_cast<int>((left + 999) / 1000);
}

void flushifdue() {
    if (flushtimeoutms() == 0) flushclient();
}


// Writes count bytes to fd. The descriptor may be non-blocking: when it has
// no room the write waits for it through pollwake (at most limitms in all,
// -1 without limit). Client writes are sent without blocking so a pending
// signal is always served between attempts. While the line is held, a batch
// for the client that falls due is flushed meanwhile.
ssize_t writeall(int fd, const unsigned char* buf, std::size_t count, long limitms) {
    bool client = fd == conn.clientfd;
    bool issocket = client;
    if (client) inflight = {buf, count};
    long start = limitms >= 0 ? nowus() : 0;
    std::size_t done = 0;
    while (done < count) {
        checkpending();
        ssize_t w;
        if (issocket) {
            w = send(fd, buf + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w == -1 && errno == ENOTSOCK) {
                issocket = false;
                continue;
            }
        } else {
            w = write(fd, buf + done, count - done);
        }
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            if (client) {
                inflight = {buf + done, count - done};
                counts.toclient += static_cast<std::size_t>(w);
            }
            continue;
        }
        if (w == -1 && errno == EINTR) {
            errno = 0;
            continue;
        }
        if (w == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int timeout = -1;
            if (limitms >= 0) {
                long left = limitms - (nowus() - start) / 1000;
                if (left <= 0) {
                    logmsg(LOG_DEBUG, "dowrite failed: %m");
                    if (client) inflight = {};
                    return -1;
                }
                timeout = static_cast<int>(left);
            }
            if (!client) {
                int due = flushtimeoutms();
                if (due >= 0 && (timeout < 0 || due < timeout)) timeout = due;
            }
            pollfd p{fd, POLLOUT, 0};
            if (pollwake(&p, 1, timeout) == -1) {
                logmsg(LOG_DEBUG, "dowrite failed: %m");
                if (client) inflight = {};
                return -1;
            }
            if (!client) flushifdue();
            continue;
        }
        if (w == 0) errno = EIO;
        logmsg(LOG_DEBUG, "dowrite failed: %m");
        if (client) inflight = {};
        return -1;
    }
    if (client) inflight = {};
    return static_cast<ssize_t>(count);
}

// Waits until the line has data, serving the client and due flushes
// meanwhile; fills lineinput and returns its first byte, or -1 when the
// wait failed. The end of the client or of the line ends the call here.
int waitline(Level2Io& io) {
    for (;;) {
        flushifdue();
        pollfd fds[2] = {{conn.clientfd, POLLIN, 0}, {conn.linefd, POLLIN, 0}};
        int r = pollwake(fds, 2, flushtimeoutms());
        if (r == -1) return -1;
        if (r == 0) continue;
        if (fds[0].revents != 0 && clienttoline() <= 0) {
            logmsg(LOG_DEBUG, "socket input returned <= 0");
            teardown(0);
        }
        if (fds[1].revents != 0) {
            ssize_t n = doread(conn.linefd, lineinput.data(), lineinput.size());
            if (n <= 0) {
                logmsg(LOG_DEBUG, "modem read returned <= 0");
                checkpending();  // a carrier loss is reported as such
                teardown(0);
            }
            io.next = lineinput.data() + 1;
            io.end = lineinput.data() + n;
            return lineinput[0];
        }
    }
}

int linereply(Level2Io&, const unsigned char* buf, std::size_t n) {
    return dowrite(conn.linefd, buf, n) == -1 ? -1 : 1;
}

int clientbyte(Level2Io&, unsigned char byte);

int clientpayload(Level2Io&, const unsigned char* buf, std::size_t n) {
    // Bytes that came before the block leave before it.
    if (clientout.count > 0) flushclient();
    return dowrite(conn.clientfd, buf, n) == -1 ? -1 : 0;
}

Level2Io lineio{nullptr, nullptr, waitline, linereply, clientbyte, clientpayload, nullptr};

}  // namespace

// Starts the deadline of the batch that the first byte in an empty client
// buffer opens.
void armflushtimer(long microseconds) { clientout.deadlineus = nowus() + microseconds; }

int putclientbyte(unsigned char byte) {
    clientout.buf[clientout.count++] = byte;
    if (clientout.count == 1)
        armflushtimer(FLUSHDELAYUS);
    else if (clientout.count == CLIENTOUTSIZE)
        flushclient();
    return clientout.error ? -1 : 0;
}

namespace {
int clientbyte(Level2Io&, unsigned char byte) { return putclientbyte(byte); }
}  // namespace

int getlinebyte() { return nextbyte(lineio); }

ssize_t clienttoline() {
    std::array<unsigned char, CLIENTREADSIZE> buf;
    ssize_t n = doread(conn.clientfd, buf.data(), buf.size());
    if (n > 0 && dowrite(conn.linefd, buf.data(), static_cast<std::size_t>(n)) == -1) return -1;
    if (n > 0) counts.fromclient += static_cast<std::size_t>(n);
    return n;
}

const RelayCounts& relaycounts() {
    // The byte counts are the relay's own; the protocol counts are the
    // level-2 machine's over the line.
    counts.blocks = lineio.counts.blocks;
    counts.naks = lineio.counts.naks;
    counts.crcerrors = lineio.counts.crcerrors;
    counts.overflowed = lineio.counts.overflowed;
    counts.enquiries = lineio.counts.enquiries;
    return counts;
}

int putlinebyte(unsigned char byte) { return static_cast<int>(dowrite(conn.linefd, &byte, 1)); }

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

ssize_t dowrite(int fd, const void* buf, size_t count) {
    return writeall(fd, static_cast<const unsigned char*>(buf), count, -1);
}

void flushclient() {
    long limit = tearingdown() ? TEARDOWNFLUSHMS : -1;
    if (limit >= 0 && inflight.left > 0) {
        // Teardown interrupted a write to the client: finish it first.
        InFlight rest = inflight;
        bool wasbatch = rest.p >= clientout.buf.data() && rest.p <= clientout.buf.data() + clientout.count;
        if (writeall(conn.clientfd, rest.p, rest.left, limit) == -1) clientout.error = true;
        if (wasbatch) clientout.count = 0;
    }
    if (clientout.count > 0 &&
        writeall(conn.clientfd, clientout.buf.data(), clientout.count, limit) == -1) {
        logmsg(LOG_DEBUG, "write socket failed %m");
        clientout.error = true;
    }
    clientout.count = 0;
    clientout.deadlineus = -1;
}

// The relay without the protocol: every line byte goes to the client as it is.
int transparentrelay() {
    for (;;) {
        int c = getlinebyte();
        if (c < 0) return -1;
        if (putclientbyte(static_cast<unsigned char>(c)) == -1) return -1;
        // The rest of what the line gave goes in whole runs: the same
        // batches as byte by byte, without a call per byte.
        while (lineio.next < lineio.end) {
            std::size_t n = std::min<std::size_t>(CLIENTOUTSIZE - clientout.count,
                                                  static_cast<std::size_t>(lineio.end - lineio.next));
            if (clientout.count == 0) armflushtimer(FLUSHDELAYUS);
            std::memcpy(clientout.buf.data() + clientout.count, lineio.next, n);
            lineio.next += n;
            clientout.count += n;
            if (clientout.count == CLIENTOUTSIZE) flushclient();
            if (clientout.error) return -1;
        }
    }
}

int level2() {
    logmsg(LOG_DEBUG, "entering level2");
    if (conn.transparent) return transparentrelay();
    return runlevel2(lineio);
}
