// The call's current status: recording a change (log and MorvexStatus) and
// reporting it to the client as one byte of TCP urgent data.
#include "status/status.h"

#include <cerrno>

#include <sys/socket.h>
#include <tcl.h>

#include "daemon/connection.h"

namespace {

// The status byte goes out as urgent data. A client that stopped reading can
// hold it back only for a bounded time, and one that has gone makes the send
// fail without a SIGPIPE, so a refused caller's process still ends with its
// own exit status.
int sendurgent(unsigned char byte) {
    for (int waited = 0;; waited += 100) {
        ssize_t w = send(conn.clientfd, &byte, 1, MSG_OOB | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w == 1) return 0;
        if (w == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (waited >= 5000) return -1;
        pollfd p{conn.clientfd, POLLOUT, 0};
        pollwake(&p, 1, 100);
    }
}

}  // namespace

void setstatus(StatusCode code) {
    conn.status = code;
    logmsg(LOG_DEBUG, "status %d: %s", static_cast<int>(code), statusname(code));
    if (conn.interp != nullptr)
        Tcl_SetVar(conn.interp, "MorvexStatus", statusname(code), TCL_GLOBAL_ONLY);
}

void sendstatus(StatusCode code) {
    setstatus(code);
    if (sendurgent(static_cast<unsigned char>(static_cast<int>(code))) == -1)
        logmsg(LOG_ERR, "sendstatus(): send() error!\n");
}
