// The dial in the call's process. The init script runs in a child (the
// script's process) that only runs Tcl; this process owns everything a
// teardown touches, for the whole call: the client, the line and its lock,
// the controlling terminal, the status and the hangup string. It never runs
// Tcl, so a relaying call keeps none of what Tcl took, and it is never
// stuck where a teardown signal cannot reach it: it waits for the script's
// requests in pollwake, and carries each out with its own waits.
//
// The script's process is a child in a process group of its own, dies with
// this one (its parent-death signal is SIGKILL) and gets no teardown signal
// (it catches SIGINT, SIGTERM and SIGHUP with a handler that does nothing).
// It ending any other way than by handing in its verdict (killed, crashed)
// ends the call: the teardown, with the status as it stood. This process is
// the subreaper of what the script leaves running, so the teardown finds it.
#include "script/script.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "core/core.h"
#include "line/line.h"
#include "script/internal.h"
#include "status/status.h"

namespace {

// The script's process while it runs.
struct Runner {
    pid_t pid = -1;
    int sock = -1;   // this end of the socket pair
    int pidfd = -1;  // readable once the process has ended; -1 when the system has none
    bool watching = false;  // inside a modem wait: the client is watched
};
Runner runner;

// How long the script's process is waited for once it has handed in its
// verdict, or once it has been killed.
constexpr int REAPMS = 2000;

// The script text goes to the client with a limit: a client that takes
// nothing for this long fails the command with a write error.
constexpr ClientWrite SCRIPTTEXTWRITE{.limitms = 10000, .sinceprogress = true};

// Forgets the script's process once it has ended, with its exit status.
int reaped(int status) {
    if (runner.sock != -1) close(runner.sock);
    if (runner.pidfd != -1) close(runner.pidfd);
    runner = Runner{};
    return status;
}

// Waits up to ms for the script's process to end and reaps it: its wait
// status, or -1 when it did not end in time (it is then left running).
int waitrunner(int ms) {
    long deadline = nowms() + ms;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(runner.pid, &st, WNOHANG);
        if (r == runner.pid) return reaped(st);
        if (r == -1 && errno != EINTR) return reaped(0);
        long left = deadline - nowms();
        if (left <= 0) return -1;
        // The process's end shows on its pidfd (without one, a short nap).
        // A teardown signal waiting to be served ends waitquietly at once:
        // the pidfd alone is then polled a little, without serving it.
        int slice = runner.pidfd >= 0 ? static_cast<int>(left) : 10;
        if (waitquietly(runner.pidfd, POLLIN, slice) == 0 && nowms() < deadline) {
            pollfd p{runner.pidfd, POLLIN, 0};
            poll(&p, 1, 10);
        }
    }
}

// Answers the script's process with the call as it now stands and error;
// fd, when not -1, goes along (the line lent). A process that has gone is
// noticed by the serving loop.
void answer(int fd, int error = 0) {
    Reply r;
    r.status = conn.status;
    r.statuschanges = statuschanges();
    r.linefd = conn.linefd;
    r.tcpline = conn.tcpline;
    r.error = error;
    iovec iov{&r, sizeof r};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        std::memset(control, 0, sizeof control);
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t n;
    do n = sendmsg(runner.sock, &h, MSG_NOSIGNAL);
    while (n == -1 && errno == EINTR);
}

// The request's text as a terminated string in buf (cut to fit).
template <std::size_t N>
void textof(const Request& r, std::array<char, N>& buf) {
    std::size_t n = r.size < N - 1 ? r.size : N - 1;
    std::memcpy(buf.data(), r.text.data(), n);
    buf[n] = '\0';
}

// Carries out one request and answers it; false for DONE (the script has
// ended), which is not answered.
// may end the call
bool carryout(const Request& r) {
    if (r.ask != Ask::WAITING) runner.watching = false;
    int fd = -1;  // the line lent with the answer
    int error = 0;
    switch (r.ask) {
    case Ask::STARTED:
        // From here on a write to a client that has gone fails with EPIPE
        // instead of raising the signal, as once the interpreter exists.
        sethandler(SIGPIPE, SIG_IGN);
        break;
    case Ask::OPENDEVICE:
        textof(r, conn.devicename);
        // Once the call takes a line, a hangup ends it through teardown
        // even while the script still runs: the line becomes the
        // controlling terminal here, and a carrier lost before the dial is
        // over (or a SIGHUP from outside) must still release the lock, hang
        // up and account for the call rather than kill the process where it
        // stands.
        sethandler(SIGHUP, onteardownsignal);
        openmodem(conn.devicename.data(), r.number);
        fd = conn.linefd;
        break;
    case Ask::OPENTCP: {
        std::array<char, 256> host;
        textof(r, host);
        // As for a device: a SIGHUP from now on ends the call through teardown.
        sethandler(SIGHUP, onteardownsignal);
        TcpFailure failure = TcpFailure::NONE;
        opentcp(host.data(), r.number, r.extra, failure);
        fd = conn.linefd;
        error = static_cast<int>(failure);
        break;
    }
    case Ask::OPENISDN:
        setstatus(StatusCode::UNSET);
        if (r.number == 1) {
            // A modem line opened before is hung up and released, not left
            // open and locked with nobody holding its descriptor.
            if (conn.linefd >= 0) closemodem();
            conn.linefd = -1;
            logmsg(LOG_INFO, "WARNING: Server not configured  for ISDN !");
            setstatus(StatusCode::ISDNOPENFAIL);
        }
        break;
    case Ask::SENDSTATUS:
        if (r.number >= 0 && r.number < STATUSCOUNT) sendstatus(static_cast<StatusCode>(r.number));
        break;
    case Ask::TOCLIENT:
        if (writeclient(r.text.data(), r.size, SCRIPTTEXTWRITE) == -1) error = errno;
        break;
    case Ask::HANGUPSTRING:
        textof(r, conn.hangupstring);
        break;
    case Ask::WAITING:
        runner.watching = true;
        break;
    case Ask::WAITED:
        if (r.number >= 0 && r.number < STATUSCOUNT) setstatus(static_cast<StatusCode>(r.number));
        break;
    case Ask::DONE:
        conn.isdnline = r.isdnline;
        conn.transparent = r.transparent;
        return false;
    default:  // no request this process knows
        error = EPROTO;
        break;
    }
    answer(fd, error);
    return true;
}

// The script's process has ended without its verdict: the call ends, with
// the status as it stood.
[[noreturn]] void runnerended() {
    pid_t pid = runner.pid;
    int st = waitrunner(REAPMS);
    if (st == -1) {
        logmsg(LOG_ERR, "the dial's process %d closed its socket and goes on: the call ends", static_cast<int>(pid));
    } else if (WIFSIGNALED(st)) {
        logmsg(LOG_ERR, "the dial's process %d ended by signal %d: the call ends", static_cast<int>(pid),
               WTERMSIG(st));
    } else {
        logmsg(LOG_ERR, "the dial's process %d ended with status %d: the call ends", static_cast<int>(pid),
               WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    }
    endcall(0);
}

// Serves the script's process until it hands in its verdict: 1 success, -1
// failure.
// may end the call
int serve() {
    for (;;) {
        pollfd fds[3] = {{runner.sock, POLLIN, 0}, {runner.pidfd, POLLIN, 0}, watchedclient(true)};
        if (!runner.watching) fds[2].fd = -1;
        int r = pollwake(fds, 3, -1);
        if (r < 0) {
            logmsg(LOG_ERR, "waiting for the dial's process %d: %m", static_cast<int>(runner.pid));
            pausefor(100);
            continue;
        }
        if (r == 0) continue;
        clientseen(fds[2], true);
        // What the process sent before it ended is read first.
        if ((fds[0].revents & POLLIN) != 0) {
            Request q;
            ssize_t n;
            do n = recv(runner.sock, &q, sizeof q, MSG_DONTWAIT);
            while (n == -1 && errno == EINTR);
            if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n >= static_cast<ssize_t>(offsetof(Request, text)) &&
                static_cast<std::size_t>(n) == offsetof(Request, text) + q.size && q.size <= REQUESTTEXT) {
                if (!carryout(q)) return q.number == 1 ? 1 : -1;
                continue;
            }
            if (n > 0) {
                logmsg(LOG_ERR, "the dial's process %d sent %zd bytes that are no request", static_cast<int>(runner.pid),
                       n);
                continue;
            }
            runnerended();
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0 || fds[1].revents != 0) runnerended();
    }
}

}  // namespace

int dialwith(const std::function<int()>& body, const std::function<void()>& forked) {
    conn.linefd = -1;
    conn.isdnline = 0;
    // A signal that came before is served here, before the call divides.
    checkpending();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == -1) {
        logmsg(LOG_ERR, "socket pair for the dial's process: %m: the dial fails");
        return -1;
    }
    // What the script leaves running comes to this process when the
    // script's process ends, so the teardown still ends it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // No signal lands in the new process before it has its own handlers.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t owner = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        becomerunner(sv[1], owner, old, body);
    }
    int forkerror = errno;
    close(sv[1]);
    if (pid == -1) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        close(sv[0]);
        errno = forkerror;
        logmsg(LOG_ERR, "Fork of the dial's process failed: %m: the dial fails");
        return -1;
    }
    runner.pid = pid;
    runner.sock = sv[0];
    runner.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (forked) forked();

    int verdict = serve();
    // The verdict is the process's last word: it ends at once.
    if (waitrunner(REAPMS) == -1) endscript();
    return verdict;
}

int dial() {
    int verdict = dialwith([] {
        int v = runscript();
        if (v == -1) logmsg(LOG_DEBUG, "Dial failed");
        return v;
    });
    if (verdict == -1) return -1;
    if (conn.isdnline) return conn.linefd;
    if (conn.linefd == -1) {
        logmsg(LOG_NOTICE, "No device !");
        notifyclient("No device !");
        return -1;
    }
    // A TCP line has no modem to settle and no modem lines to watch.
    if (conn.tcpline) return conn.linefd;
    // In level-2 mode whatever the line holds goes (the service sends its
    // blocks again until they are acknowledged). In transparent mode it is
    // the service's first page, sent the moment the call was up: it stays.
    // From now on the modem's status lines count, so a lost carrier hangs
    // the line up.
    if (!conn.transparent) flushline(conn.linefd);
    pausefor(1000);
    clearcflags(conn.linefd, CLOCAL);
    return conn.linefd;
}

void endscript() {
    if (runner.pid <= 0) return;
    pid_t pid = runner.pid;
    kill(pid, SIGKILL);
    if (waitrunner(REAPMS) == -1) {
        logmsg(LOG_ERR, "the dial's process %d did not end when killed", static_cast<int>(pid));
        reaped(0);
    }
}
