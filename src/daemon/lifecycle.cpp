// The main line of a connection's process: admission, the dial, the relay,
// and the one teardown that ends every call that got past admission.
#include "daemon/connection.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "admission/admission.h"
#include "line/line.h"
#include "relay/relay.h"
#include "script/script.h"
#include "status/status.h"

Connection conn;

namespace {

// Where teardown stands: not running, in its first two steps (a different
// teardown signal still starts it again from the top), or past them (all
// four signals ignored).
enum class Teardown : int { NONE, REPORTING, FINISHING };
volatile sig_atomic_t teardownstate = static_cast<int>(Teardown::NONE);
volatile sig_atomic_t teardownsignal = 0;

// One line per call for the administrator: how it ended and how the line
// behaved, without a trace.
void logcallsummary() {
    const RelayCounts& c = relaycounts();
    logmsg(LOG_INFO,
           "call ended: %s %s, client to line %llu bytes, to client %llu bytes, blocks %llu, NAKs %llu, "
           "CRC errors %llu, overflowed %llu bytes, enquiries %llu",
           conn.callerid ? conn.callerid : "", conn.connected ? "CONNECTED" : statustext(conn.status),
           c.fromclient, c.toclient, c.blocks, c.naks, c.crcerrors, c.overflowed, c.enquiries);
}

}  // namespace

bool tearingdown() { return static_cast<Teardown>(static_cast<int>(teardownstate)) != Teardown::NONE; }

void startclock() { conn.starttime = static_cast<std::int32_t>(time(nullptr)); }

void checkpending() {
    int s = pendingsignal;
    if (s == 0) return;
    pendingsignal = 0;
    auto state = static_cast<Teardown>(static_cast<int>(teardownstate));
    if (state == Teardown::NONE) teardown(s);
    if (state == Teardown::REPORTING && s != teardownsignal) teardown(s);
}

[[noreturn]] void teardown(int sig) {
    teardownstate = static_cast<int>(Teardown::REPORTING);
    teardownsignal = sig;
    if (pendingsignal == sig) pendingsignal = 0;

    // Before the call has taken a line SIGHUP still has its default action.
    // Once teardown has begun it must not end the process in the middle of
    // the notice, with the call unaccounted: there is no line to hang up,
    // so such a SIGHUP is ignored from here on.
    struct sigaction hup {};
    if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_DFL) sethandler(SIGHUP, SIG_IGN);

    if (sig == 0)
        logmsg(LOG_DEBUG, "Disconnect pid: %d", static_cast<int>(getpid()));
    else
        logmsg(LOG_DEBUG, "Disconnect pid: %d signal: %d", static_cast<int>(getpid()), sig);

    // What the relay still holds for the client goes out first, before the
    // notice or status that tells why the call ends, and before the hangup.
    if (conn.connected) flushclient();

    if (sig == SIGINT || sig == SIGTERM)
        notifyclient("Server killed !\n");
    else if (sig == SIGHUP)
        sendstatus(StatusCode::HANGUP);

    sethandler(SIGPIPE, SIG_IGN);
    sethandler(SIGHUP, SIG_IGN);
    sethandler(SIGTERM, SIG_IGN);
    sethandler(SIGINT, SIG_IGN);
    teardownstate = static_cast<int>(Teardown::FINISHING);
    pendingsignal = 0;

    closemodem();
    logcall();
    logcallsummary();
    logmsg(LOG_DEBUG, "Child exit pid: %d", static_cast<int>(getpid()));
    exit(0);
}

void startcall() {
    logmsg(LOG_DEBUG, "%s - accepted", conn.callerid);
    startclock();

    if (pipe2(wakepipe, O_NONBLOCK | O_CLOEXEC) == -1) {
        wakepipe[0] = wakepipe[1] = -1;
        logmsg(LOG_ERR, "wake pipe: %m");
    }
    sethandler(SIGPIPE, onteardownsignal);
    sethandler(SIGTERM, onteardownsignal);
    sethandler(SIGINT, onteardownsignal);
    conn.connected = 0;
}

[[noreturn]] void serveclient() {
    sethandler(SIGCHLD, SIG_IGN);

    if (checkcaller(settings.usersstream, conn.clientfd) == -1) {
        logmsg(LOG_INFO, "%s - no permission -", conn.callerid ? conn.callerid : "");
        sendstatus(StatusCode::NOPERMISSION);
        exit(1);
    }
    startcall();

    if (dial() == -1) {
        startclock();
    } else {
        conn.connected = 1;
        sethandler(SIGHUP, onteardownsignal);
        startclock();
        checkpending();
        level2();
    }
    teardown(0);
}
