// Reading a call's connection: status bytes from TCP urgent data in their
// place among the ordinary bytes, notices taken out of the ordinary stream.
//
// What Linux does with urgent data decides the order of the steps. An
// ordinary read stops in front of the urgent mark once it has copied
// anything; a read that starts right at the mark passes over an urgent byte
// kept out of band, and that byte is lost unless it was taken first. SIOCINQ
// counts the bytes up to the mark (out of band) or up to the end (inline).
// So each round counts the bytes first, then takes the urgent byte when the
// stream stands at the mark, then reads no more than the bytes counted: a
// status byte arriving meanwhile lies behind them and waits for the next
// round. Only at a mark whose byte is taken may a read go past the count.
#include "client.h"

#include <array>
#include <cerrno>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

constexpr std::size_t CHUNK = 4096;
// Rounds in a row that find bytes by peeking but none counted; after them
// the step ends and the loop's next wake-up tries again.
constexpr int IDLEROUNDS = 4;

bool urgentinline(int fd) {
    int on = 0;
    socklen_t len = sizeof on;
    return getsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, &len) == 0 && on != 0;
}

void status(ClientStream& s, std::vector<ClientEvent>& events, unsigned char b) {
    ++s.received;
    events.push_back({ClientEventKind::status, b, {}});
}

// The stream is over: a status byte in front of the end, then what the
// notice filter held.
int finish(ClientStream& s, int fd, bool oobinline, std::vector<ClientEvent>& events, int result) {
    int e = errno;
    if (!oobinline && sockatmark(fd) == 1) {
        unsigned char b;
        if (recv(fd, &b, 1, MSG_OOB | MSG_DONTWAIT) == 1) status(s, events, b);
    }
    endnotice(s.notices, events);
    s.ended = true;
    errno = e;
    return result;
}

}  // namespace

int clientread(ClientStream& s, int fd, std::vector<ClientEvent>& events, long most) {
    if (s.ended) return 1;
    const bool oobinline = urgentinline(fd);
    const long limit = most < 0 ? -1 : s.received + most;
    std::array<char, CHUNK> buf;
    int idle = 0;
    for (;;) {
        if (limit >= 0 && s.received >= limit) return 0;
        int avail = 0;
        if (ioctl(fd, SIOCINQ, &avail) == -1 || avail < 0) avail = 0;
        bool pass = false;  // standing at a mark whose byte is taken
        if (sockatmark(fd) == 1) {
            unsigned char b;
            if (oobinline) {
                // The urgent byte is the next byte of the stream.
                ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT);
                if (r == 1) {
                    status(s, events, b);
                    continue;
                }
                if (r == 0) return finish(s, fd, oobinline, events, 1);
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
                return finish(s, fd, oobinline, events, -1);
            }
            ssize_t r = recv(fd, &b, 1, MSG_OOB | MSG_DONTWAIT);
            if (r == 1) {
                status(s, events, b);
                continue;
            }
            // Announced, but the byte itself has not arrived: POLLPRI
            // comes with it.
            if (r == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            if (r == -1 && errno == EINTR) continue;
            // EINVAL: taken already; the read may pass the mark.
            pass = true;
        }
        std::size_t want = static_cast<std::size_t>(avail);
        if (want == 0 && pass) want = buf.size();
        if (want > buf.size()) want = buf.size();
        if (limit >= 0 && static_cast<long>(want) > limit - s.received)
            want = static_cast<std::size_t>(limit - s.received);
        if (want == 0) {
            // Nothing counted: the end of the stream, or bytes that came
            // just now (a peek never passes the mark).
            ssize_t n = recv(fd, buf.data(), 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) {
                if (++idle >= IDLEROUNDS) return 0;
                continue;
            }
            if (n == 0) return finish(s, fd, oobinline, events, 1);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return finish(s, fd, oobinline, events, -1);
        }
        idle = 0;
        ssize_t n = recv(fd, buf.data(), want, MSG_DONTWAIT);
        if (n > 0) {
            s.received += n;
            std::string_view got(buf.data(), static_cast<std::size_t>(n));
            if (s.splitnotices) feednotice(s.notices, got, events);
            else events.push_back({ClientEventKind::data, -1, std::string(got)});
            continue;
        }
        if (n == 0) return finish(s, fd, oobinline, events, 1);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return finish(s, fd, oobinline, events, -1);
    }
}
