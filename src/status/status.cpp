// The call's current status: recording a change (the log and the status
// watch, which keeps the script's MorvexStatus current) and reporting it to
// the client as one byte of TCP urgent data.
#include "status/status.h"

#include "core/core.h"

namespace {

// The status byte goes out as urgent data. A client that stopped reading can
// hold it back only for a bounded time, and one that has gone makes the send
// fail without a SIGPIPE, so a refused caller's process still ends with its
// own exit status.
constexpr ClientWrite STATUSWRITE{5000, false, true};

}  // namespace

void setstatus(StatusCode code) {
    conn.status = code;
    logmsg(LOG_DEBUG, "status %d: %s", static_cast<int>(code), statusname(code));
    watchstatus(code);
}

void sendstatus(StatusCode code) {
    setstatus(code);
    unsigned char byte = static_cast<unsigned char>(static_cast<int>(code));
    if (writeclient(&byte, 1, STATUSWRITE) == -1) logmsg(LOG_ERR, "sendstatus(): send() error!\n");
}
