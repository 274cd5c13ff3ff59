// The main line of a connection's process: admission, the dial, the relay,
// and the one teardown that ends every call that got past admission. The
// teardown is the core's endcall hook: a teardown signal served at any wait
// below, the relay or the dial finding the call's end (the client gone, the
// script's process gone), lands here. This process owns everything the
// teardown touches and never runs the script (script.h), so it always gets
// to a wait, and the teardown runs in its normal flow.
#include "daemon/daemon.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "admission/admission.h"
#include "core/core.h"
#include "daemon/internal.h"
#include "line/line.h"
#include "relay/relay.h"
#include "script/script.h"
#include "status/status.h"

namespace {

// One line per call for the administrator: how it ended and how the line
// behaved, without a trace (and, when the relay found plain data on a line
// in level-2 mode, after how many bytes it went transparent).
void logcallsummary() {
    const RelayCounts& c = relaycounts();
    logmsg(LOG_INFO,
           "call ended: %s %s, client to line %llu bytes, to client %llu bytes, blocks %llu, NAKs %llu, "
           "CRC errors %llu, overflowed %llu bytes, enquiries %llu, outside blocks %llu bytes, "
           "mode warnings %llu%s",
           conn.callerid ? conn.callerid : "", conn.connected ? "CONNECTED" : statustext(conn.status),
           c.fromclient, c.toclient, c.blocks, c.naks, c.crcerrors, c.overflowed, c.enquiries, c.outside,
           c.modewarnings, relaymodenote());
}

// How long a refused caller's connection is held for the client to close.
constexpr int REFUSEDLINGERMS = 2000;

// Ends a refused caller's connection so that its status byte arrives: the
// daemon's side is shut after it, and what the client sent and was never
// read (its name, when the caller is refused for its host) is read and
// dropped until the client closes, for REFUSEDLINGERMS at most. A close with
// unread bytes would reset the connection, and the reset throws away the
// status byte the client has not yet read.
void closerefused(int fd) {
    shutdown(fd, SHUT_WR);
    long deadline = nowms() + REFUSEDLINGERMS;
    std::array<char, 256> buf;
    for (;;) {
        long left = deadline - nowms();
        if (left <= 0) return;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

}  // namespace

[[noreturn]] void teardown(int sig) {
    // From here a teardown signal starts teardown again only when it is a
    // different one, and only until the signals are ignored below.
    beginteardown(sig);
    // Nothing of the script follows: its process ends before anything goes
    // to the client or the line, and what it left running comes to this
    // process, for endchildren below.
    endscript();

    // Before the call has taken a line SIGHUP still has its default action.
    // Once teardown has begun it must not end the process in the middle of
    // the notice, with the call unaccounted: there is no line to hang up,
    // so such a SIGHUP is ignored from here on.
    struct sigaction hup {};
    if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_DFL) sethandler(SIGHUP, SIG_IGN);

    if (sig == 0)
        logmsg(LOG_DEBUG, "Disconnect pid: %d", conn.pid);
    else
        logmsg(LOG_DEBUG, "Disconnect pid: %d signal: %d", conn.pid, sig);
    // What the script started and left running ends with the call: it
    // would outlive it otherwise (a command the script still waits for, or
    // one it left in the background).
    endchildren();

    // A write to the client that this teardown interrupted is finished
    // first, then what the relay still holds goes out, before the notice or
    // status that tells why the call ends, and before the hangup.
    finishclientwrite();
    if (conn.connected) flushclient();

    if (sig == SIGINT || sig == SIGTERM)
        notifyclient("Server killed !\n");
    else if (sig == SIGHUP)
        sendstatus(StatusCode::HANGUP);

    sethandler(SIGPIPE, SIG_IGN);
    sethandler(SIGHUP, SIG_IGN);
    sethandler(SIGTERM, SIG_IGN);
    sethandler(SIGINT, SIG_IGN);
    finishteardown();

    closemodem();
    logcall();
    if (conn.connected) endrelay();
    logcallsummary();
    logmsg(LOG_DEBUG, "Child exit pid: %d", conn.pid);
    exit(0);
}

void startcall() {
    conn.pid = static_cast<int>(getpid());
    logmsg(LOG_DEBUG, "%s - accepted", conn.callerid ? conn.callerid : "");
    startclock();

    openwakepipe();
    setendcall(teardown);
    sethandler(SIGPIPE, onteardownsignal);
    sethandler(SIGTERM, onteardownsignal);
    sethandler(SIGINT, onteardownsignal);
    conn.connected = 0;
}

[[noreturn]] void afterdial(int linefd, bool relay) {
    endscript();
    if (linefd == -1) {
        startclock();
    } else {
        conn.connected = 1;
        sethandler(SIGHUP, onteardownsignal);
        startclock();
        checkpending();
        if (relay) level2();
    }
    teardown(0);
}

[[noreturn]] void serveclient() {
    // The call reaps its own children: the programs the script runs (Tcl's
    // exec waits for them by pid) and the name lookup's helper. Whatever
    // the listener or a super-server had for SIGCHLD does not hold here.
    sethandler(SIGCHLD, SIG_DFL);

    if (checkcaller(settings.usersfile.c_str(), settings.usersstream, conn.clientfd) == -1) {
        logmsg(LOG_INFO, "%s - no permission -", conn.callerid ? conn.callerid : "");
        sendstatus(StatusCode::NOPERMISSION);
        closerefused(conn.clientfd);
        exit(1);
    }
    startcall();
    afterdial(dial(), true);
}
