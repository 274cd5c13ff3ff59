// The dial in a process of its own. The init script runs in a child of the
// call's process (the dial's process); the call's process waits for it and
// keeps none of what Tcl took, so a relaying call holds only the pages it
// shares with the listener and its own few.
//
// The two talk over a socket pair, one message at a time:
//   TAKE      the dial's process opened a modem line (its descriptor comes
//             along, with what the dial has set so far): the call's process
//             makes it its controlling terminal, so the carrier's loss
//             reaches the process that lives for the whole call, and keeps
//             the descriptor to hang the line up should the dial's process
//             die. The answer is 0 or an errno value.
//   GIVE      the line is given up: so is the controlling terminal. Answer 0.
//   HANDOVER  the dial is over and has a line: the line's descriptor, the
//             Connection record's fields the dial set and the line's state.
//             The dial's process then ends at once (_exit). The lock file
//             of a modem line names the call's process all along.
// A dial that fails ends the call in the dial's process, through the same
// teardown (the call's pid in its lines); the call's process then ends with
// its status. The call's process is the subreaper of what the script
// leaves running, so the teardown still finds it.
//
// Signals: while the dial runs the call's process passes each teardown
// signal it gets on to the dial's process. The dial's process blocks every
// signal before it hands over, and hands over only when none is pending, so
// a signal either ends the call there or stays pending in the call's
// process, which serves it once the line is its own. Should the dial's
// process die of a signal, the call's process ends the call itself, with its
// accounting line; when SIGHUP killed it (it has its default action there
// until the script opens a line), the call's process ends by it too,
// without a teardown, as one process would have. The call's process ending
// takes the dial's with it: its parent-death signal is SIGHUP.
#include "daemon/daemon.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/internal.h"
#include "line/line.h"
#include "script/script.h"

namespace {

enum class Ask : std::uint8_t { TAKE, GIVE, HANDOVER };

struct Message {
    Ask ask = Ask::GIVE;
    StatusCode status = StatusCode::UNSET;
    int isdnline = 0;
    int tcpline = 0;
    int transparent = 0;
    std::array<char, DEVICENAMESIZE> devicename{};
    std::array<char, HANGUPSTRINGSIZE> hangupstring{};
    LineState line;
};

// How long the dial's process waits for an answer of the call's process.
constexpr int ANSWERMS = 5000;
// How long the call's process waits for the dial's process to end once it
// has handed over.
constexpr long REAPMS = 2000;

// The dial's process: its end of the socket pair and the call's pid.
int callsocket = -1;
pid_t callpid = -1;

// Sends m, with fd as a passed descriptor unless it is -1: 0, or -1.
int sendmessage(int sock, const void* m, std::size_t size, int fd) {
    iovec iov{const_cast<void*>(m), size};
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
    for (;;) {
        ssize_t n = sendmsg(sock, &h, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(size)) return 0;
        if (n >= 0) errno = EMSGSIZE;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

// Receives one message of at most size bytes and the descriptor that came
// with it (-1 when none): its length, 0 at the end, -1 on error.
ssize_t receivemessage(int sock, void* m, std::size_t size, int& fd) {
    fd = -1;
    iovec iov{m, size};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    ssize_t n;
    do n = recvmsg(sock, &h, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    return n;
}

// ---- the dial's process ----

// The message with what the dial has set so far.
Message thecall(Ask what) {
    Message m;
    m.ask = what;
    m.status = conn.status;
    m.isdnline = conn.isdnline;
    m.tcpline = conn.tcpline;
    m.transparent = conn.transparent;
    m.devicename = conn.devicename;
    m.hangupstring = conn.hangupstring;
    m.line = linestate();
    return m;
}

// Asks the call's process and waits for its answer: the answer (0 or an
// errno value), or -1 with errno when it could not be had.
// may end the call
// safe in a signal handler
int ask(Ask what, int fd) {
    Message m = thecall(what);
    if (callsocket == -1 || sendmessage(callsocket, &m, sizeof m, fd) == -1) return -1;
    int ready = waitready(callsocket, POLLIN, nowms() + ANSWERMS);
    if (ready != 1) {
        if (ready == 0) errno = ETIMEDOUT;
        return -1;
    }
    int answer = 0;
    int none = -1;
    if (receivemessage(callsocket, &answer, sizeof answer, none) != static_cast<ssize_t>(sizeof answer)) {
        if (none >= 0) close(none);
        errno = ECONNRESET;
        return -1;
    }
    return answer;
}

// From here on this process does what the call's process cannot.
// safe in a signal handler
void alone(const char* what) {
    logmsg(LOG_ERR, "the call's process %d did not answer (%s): %m; the dial's process goes on alone",
           static_cast<int>(callpid), what);
    if (callsocket != -1) close(callsocket);
    callsocket = -1;
    setlinecontrol(nullptr);
}

// A call that goes on without the call's process: this process holds the
// line's lock itself.
void takelock() {
    passlock(static_cast<int>(getpid()));
    setlockowner(0);
}

int remotetake(int fd) {
    int answer = ask(Ask::TAKE, fd);
    if (answer == -1) {
        alone("controlling terminal");
        takelock();
        return takecontrol(fd);
    }
    if (answer == 0) return 0;
    errno = answer;
    return -1;
}

// safe in a signal handler
void remotegive(int fd) {
    (void)fd;
    if (ask(Ask::GIVE, -1) != -1) return;
    alone("giving up the controlling terminal");
    // A call that is ending removes the lock as it stands.
    if (!tearingdown()) takelock();
}

constexpr LineControl VIACALL{remotetake, remotegive};

// Hands the line to the call's process and ends this one; returns only when
// it could not (the call's process is gone): the dial's process then relays
// the call itself. A pending teardown signal ends the call here instead.
// may end the call
void handover(int linefd) {
    if (callsocket == -1) return;
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    if (pendingteardown() != 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        checkpending();
    }
    Message m = thecall(Ask::HANDOVER);
    if (sendmessage(callsocket, &m, sizeof m, linefd) == 0) _exit(0);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    alone("handing the line over");
    takelock();
}

[[noreturn]] void rundial(int sock) {
    callsocket = sock;
    callpid = conn.pid;
    startwatchdog();
    setlinecontrol(&VIACALL);
    setlockowner(conn.pid);
    int linefd = dial();
    if (linefd != -1) handover(linefd);
    afterdial(linefd, true);
}

// ---- the call's process ----

// Waits at most REAPMS for the dial's process to end after its hand-over,
// then ends it.
void reap(pid_t pid) {
    long deadline = nowms() + REAPMS;
    for (;;) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r == -1 && errno != EINTR)) return;
        if (nowms() >= deadline) break;
        poll(nullptr, 0, 5);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
}

// Takes what the dial's process has set so far into this process's record.
void takecall(const Message& m) {
    conn.status = m.status;
    conn.isdnline = m.isdnline;
    conn.tcpline = m.tcpline;
    conn.transparent = m.transparent;
    conn.devicename = m.devicename;
    conn.devicename.back() = '\0';
    conn.hangupstring = m.hangupstring;
    conn.hangupstring.back() = '\0';
}

// The dial's process has ended without handing over: when it ended the call
// (its teardown, exit status 0), so does this process, with its status;
// when a signal killed it, this process ends the call, and hangs up and
// unlocks the modem line it controls.
[[noreturn]] void dialended(pid_t pid, int controlfd, const LineState& line) {
    int st = 0;
    while (waitpid(pid, &st, 0) == -1 && errno == EINTR) {
    }
    if (!WIFSIGNALED(st) || WTERMSIG(st) == SIGHUP) {
        if (controlfd >= 0) {
            givecontrol(controlfd);
            close(controlfd);
        }
    } else if (controlfd >= 0) {
        conn.linefd = controlfd;
        LineState s = line;
        s.controlling = true;
        setlinestate(s);
    }
    if (!WIFSIGNALED(st)) _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
    int sig = WTERMSIG(st);
    if (sig == SIGHUP) {
        sethandler(SIGHUP, SIG_DFL);
        sigset_t hup;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        sigprocmask(SIG_UNBLOCK, &hup, nullptr);
        raise(SIGHUP);
    }
    logmsg(LOG_ERR, "the dial's process %d ended by signal %d: the call ends", static_cast<int>(pid), sig);
    startwatchdog();
    bool teardownsignal = sig == SIGTERM || sig == SIGINT || sig == SIGPIPE;
    teardown(teardownsignal ? sig : 0);
}

// Serves the dial's process until it hands over (the line's descriptor is
// returned) or ends.
int servedial(pid_t pid, int sock) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int controlfd = -1;
    LineState controlled;
    int passed = 0;
    for (;;) {
        int s = pendingteardown();
        if (s != 0 && s != passed) {
            kill(pid, s);
            passed = s;
        }
        pollfd fds[2] = {{sock, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int r = pollquietly(fds, pidfd >= 0 ? 2 : 1, -1);
        if (r < 0) {
            logmsg(LOG_ERR, "waiting for the dial's process %d: %m", static_cast<int>(pid));
            poll(nullptr, 0, 100);
            continue;
        }
        if (r == 0) continue;
        // Once the process has ended, what it sent before is still read
        // first.
        bool gone = pidfd >= 0 && (fds[1].revents & POLLIN) != 0;
        Message m;
        int fd = -1;
        ssize_t n = receivemessage(sock, &m, sizeof m, fd);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !gone) continue;
        if (n != static_cast<ssize_t>(sizeof m)) {
            if (fd >= 0) close(fd);
            if (pidfd >= 0) close(pidfd);
            close(sock);
            dialended(pid, controlfd, controlled);
        }
        if (m.ask == Ask::HANDOVER && fd >= 0) {
            takecall(m);
            conn.linefd = fd;
            setlinestate(m.line);
            // The controlling terminal stays: it belongs to this session,
            // not to a descriptor.
            if (controlfd >= 0) close(controlfd);
            if (pidfd >= 0) close(pidfd);
            close(sock);
            reap(pid);
            return fd;
        }
        int answer = 0;
        if (m.ask == Ask::TAKE && fd >= 0) {
            if (controlfd >= 0) close(controlfd);
            controlfd = -1;
            if (takecontrol(fd) == -1) {
                answer = errno;
                close(fd);
            } else {
                controlfd = fd;
                takecall(m);
                controlled = m.line;
            }
        } else if (m.ask == Ask::GIVE) {
            if (controlfd >= 0) {
                givecontrol(controlfd);
                close(controlfd);
                controlfd = -1;
            }
        } else {
            if (fd >= 0) close(fd);
            answer = EPROTO;
        }
        sendmessage(sock, &answer, sizeof answer, -1);
    }
}

}  // namespace

int dialapart() {
    // A signal that came before is served here, before the call divides.
    checkpending();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == -1) {
        logmsg(LOG_ERR, "socket pair for the dial: %m; the dial runs in the call's process");
        return dial();
    }
    // What the script leaves running comes to this process when the dial's
    // ends, so the teardown still ends it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        forkedfromcall();
        // The call's process ending ends the dial: SIGHUP, which ends it
        // before the script opens a line and tears the call down after.
        prctl(PR_SET_PDEATHSIG, SIGHUP);
        if (getppid() != conn.pid) raise(SIGHUP);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        rundial(sv[1]);
    }
    close(sv[1]);
    if (pid == -1) {
        logmsg(LOG_ERR, "Fork of the dial failed: %m; the dial runs in the call's process");
        close(sv[0]);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return dial();
    }
    // The dial's process tears the call down while it runs: not this one,
    // which passes its signals on, SIGHUP too (whatever it does there).
    stopwatchdog();
    sethandler(SIGHUP, onteardownsignal);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    int fd = servedial(pid, sv[0]);
    startwatchdog();
    return fd;
}
