// The one writer to the client. Notices, status bytes, the script's text and
// the relay's batches all leave through writeclient, each with its own limit
// on how long the client may keep the process waiting for room.
//
// The write in progress is recorded: a teardown signal served in one of its
// waits ends the call without returning here, and the teardown finishes the
// recorded rest (finishclientwrite) before it writes anything else, so bytes
// reach the client in the order they were written, an urgent status byte
// included. The buffer stays valid meanwhile: the teardown runs on top of
// the interrupted frames, which are never unwound.
#include "core/core.h"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace {

struct InFlight {
    const unsigned char* p = nullptr;
    std::size_t left = 0;
    ClientWrite how;
};
InFlight inflight;

// Writes what inflight holds, moving it on as bytes go. 0, or -1 with errno.
int sendinflight() {
    const ClientWrite how = inflight.how;
    long start = nowms(), last = start;
    bool socket = true;
    while (inflight.left > 0) {
        checkpending();
        ssize_t w;
        if (socket) {
            int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (how.urgent ? MSG_OOB : 0);
            w = send(conn.clientfd, inflight.p, inflight.left, flags);
            if (w == -1 && errno == ENOTSOCK && !how.urgent) {
                socket = false;  // a terminal or pipe under test
                continue;
            }
        } else {
            w = write(conn.clientfd, inflight.p, inflight.left);
        }
        if (w > 0) {
            inflight.p += w;
            inflight.left -= static_cast<std::size_t>(w);
            if (how.tally != nullptr) *how.tally += static_cast<unsigned long long>(w);
            last = nowms();
            continue;
        }
        if (w == -1 && errno == EINTR) continue;
        if (w == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int timeout = -1;
            if (how.limitms >= 0) {
                long left = how.limitms - (nowms() - (how.sinceprogress ? last : start));
                if (left <= 0) {
                    errno = ETIMEDOUT;
                    inflight = {};
                    return -1;
                }
                timeout = static_cast<int>(left);
            }
            // Once the call is ending, all its client writes together wait
            // no longer than the teardown's budget.
            int budget = teardownwritems();
            if (budget == 0) {
                errno = ETIMEDOUT;
                inflight = {};
                return -1;
            }
            if (budget > 0 && (timeout < 0 || budget < timeout)) timeout = budget;
            pollfd p{conn.clientfd, POLLOUT, 0};
            if (pollwake(&p, 1, timeout) == -1) {
                inflight = {};
                return -1;
            }
            continue;
        }
        if (w == 0) errno = EIO;
        inflight = {};
        return -1;
    }
    inflight = {};
    return 0;
}

}  // namespace

int writeclient(const void* buf, std::size_t n, const ClientWrite& how) {
    if (conn.clientfd < 0) {
        errno = EBADF;
        return -1;
    }
    inflight = {static_cast<const unsigned char*>(buf), n, how};
    return sendinflight();
}

int finishclientwrite() {
    if (inflight.left == 0 || conn.clientfd < 0) {
        inflight = {};
        return 0;
    }
    inflight.how.limitms = TEARDOWNWRITEMS;
    inflight.how.sinceprogress = false;
    return sendinflight() == 0 ? 1 : -1;
}
