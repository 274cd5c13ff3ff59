// The call's current status: recording a change (the log, and a count of
// changes that the script's process follows to keep MorvexStatus current)
// and reporting it to the client as one byte of TCP urgent data; and the
// client watched while the dial waits, whose leaving is the status ABORT.
#include "status/status.h"

#include <array>
#include <cerrno>

#include <unistd.h>

#include "core/core.h"

namespace {

// The status byte goes out as urgent data. A client that stopped reading can
// hold it back only for a bounded time, and one that has gone makes the send
// fail without a SIGPIPE, so a refused caller's process still ends with its
// own exit status.
constexpr ClientWrite STATUSWRITE{.limitms = 5000, .urgent = true};

unsigned long changes = 0;

// What a modem wait reads of the client at a time, to drop it.
constexpr std::size_t CLIENTDROPSIZE = 100;

}  // namespace

unsigned long statuschanges() { return changes; }

void setstatus(StatusCode code) {
    conn.status = code;
    logmsg(LOG_DEBUG, "status %d: %s", static_cast<int>(code), statusname(code));
    ++changes;
}

void sendstatus(StatusCode code) {
    setstatus(code);
    unsigned char byte = static_cast<unsigned char>(static_cast<int>(code));
    if (writeclient(&byte, 1, STATUSWRITE) == -1) logmsg(LOG_ERR, "sendstatus(): send() error!\n");
}

pollfd watchedclient(bool drop) { return pollfd{conn.clientfd, static_cast<short>(drop ? POLLIN : POLLRDHUP), 0}; }

void clientseen(const pollfd& p, bool drop, const char* when) {
    if (p.fd < 0 || p.revents == 0) return;
    if (drop) {
        std::array<char, CLIENTDROPSIZE> scratch;
        ssize_t n = read(conn.clientfd, scratch.data(), scratch.size());
        if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) return;
    } else if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
        return;
    }
    if (when != nullptr) logmsg(LOG_DEBUG, "client left %s", when);
    setstatus(StatusCode::ABORT);
    endcall(0);
}
