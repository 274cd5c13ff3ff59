// The script's process: a child of the call's process that only runs Tcl.
// Every command that touches the call asks the call's process (ask), which
// carries it out and answers with the status as it now stands; a line the
// call's process opened comes with the answer, lent for the commands that
// read and write it (MorvexWait, MorvexSendString) at the number the open
// command reports, and is closed here before the next open, so the call's
// process always closes the line last.
//
// The process leaves the listener's process group at birth, catches SIGINT,
// SIGTERM and SIGHUP with a handler that does nothing (so the programs the
// script runs get the default actions back, which SIG_IGN would not give
// them), and dies with the call's process.
#include "script/script.h"

#include <cerrno>
#include <cstring>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/core.h"
#include "script/internal.h"
#include "status/status.h"

namespace {

int callsocket = -1;              // this end of the socket pair
unsigned long seenchanges = 0;    // the call's status changes already shown
pid_t self = 0;                   // the script's process

// SIGINT, SIGTERM and SIGHUP do nothing here. A child of this process
// that has not yet executed its program (Tcl's exec between its fork and
// its exec) has the handler too: there the signal does what it does by
// default, as it would once the program runs.
void nothinghere(int sig) {
    if (getpid() == self) return;
    signal(sig, SIG_DFL);
    raise(sig);
}

// Sends what r holds; ends the process when the call's process is gone.
void sendrequest(const Request& r) {
    std::size_t n = offsetof(Request, text) + r.size;
    ssize_t w;
    do w = send(callsocket, &r, n, MSG_NOSIGNAL);
    while (w == -1 && errno == EINTR);
    if (w != static_cast<ssize_t>(n)) _exit(1);
}

}  // namespace

[[noreturn]] void handin(int verdict) {
    Request done;
    done.ask = Ask::DONE;
    done.number = verdict;
    done.isdnline = conn.isdnline;
    done.transparent = conn.transparent;
    sendrequest(done);
    _exit(0);
}

[[noreturn]] void becomerunner(int sock, pid_t owner, const sigset_t& mask, const std::function<int()>& body) {
    callsocket = sock;
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != owner) _exit(1);
    self = getpid();
    struct sigaction sa {};
    sa.sa_handler = nothinghere;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // Tcl ignores SIGPIPE for its interpreter anyway (and gives the programs
    // it runs the default back).
    sethandler(SIGPIPE, SIG_IGN);
    // Nothing here ends the call: that is the call's process's.
    setendcall(nullptr);
    // The client is the call's process's: everything for it is a request.
    if (conn.clientfd >= 0) close(conn.clientfd);
    conn.clientfd = -1;
    openwakepipe();
    seenchanges = statuschanges();
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    handin(body());
}

Reply ask(Request& r) {
    sendrequest(r);
    Reply reply;
    iovec iov{&reply, sizeof reply};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    ssize_t n;
    do n = recvmsg(callsocket, &h, MSG_CMSG_CLOEXEC);
    while (n == -1 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof reply)) _exit(1);
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
        if (conn.linefd >= 0) close(conn.linefd);
        conn.linefd = fd;
    }
    conn.tcpline = reply.tcpline;
    conn.status = reply.status;
    if (reply.statuschanges != seenchanges) {
        seenchanges = reply.statuschanges;
        showstatus();
    }
    return reply;
}

Reply ask(Ask what, int number, std::string_view text, int extra) {
    Request r;
    r.ask = what;
    r.number = number;
    r.extra = extra;
    r.size = static_cast<std::uint32_t>(text.size() < REQUESTTEXT ? text.size() : REQUESTTEXT);
    if (r.size > 0) std::memcpy(r.text.data(), text.data(), r.size);
    return ask(r);
}

void returnline() {
    if (conn.linefd >= 0) close(conn.linefd);
    conn.linefd = -1;
}
