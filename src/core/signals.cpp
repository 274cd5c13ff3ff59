// Signals in a call's process. The teardown signals are never served inside
// their handler: the handler records the signal and wakes the process's
// waits through a pipe; the flow serves it at its next wait with
// checkpending(), which ends the call through the endcall hook. Every wait of
// the call's process goes through pollwake(), so no signal can slip in
// between a test of the flag and the start of a wait, and the call's process
// never runs a script, so it always gets to a wait soon: the init script
// runs in a process of its own, which the teardown ends first.
#include "core/core.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>


namespace {

volatile sig_atomic_t pendingsignal = 0;
int wakepipe[2] = {-1, -1};  // read end [0] joins every wait; -1 when not made
pid_t wakepipeowner = 0;     // the process that made it

// Where the call's end stands: not begun, in teardown's first steps (a
// different teardown signal still starts it again from the top), or past
// them (all four signals ignored).
enum class Ending : int { NONE, REPORTING, FINISHING };
volatile sig_atomic_t endingstate = static_cast<int>(Ending::NONE);
volatile sig_atomic_t endingsignal = 0;

Ending ending() { return static_cast<Ending>(static_cast<int>(endingstate)); }

// When the teardown's client writes have used up their budget (nowms()).
long writedeadline = 0;

EndCall endcallhook = nullptr;

}  // namespace

void setendcall(EndCall hook) { endcallhook = hook; }

[[noreturn]] void endcall(int sig) {
    if (endcallhook != nullptr) endcallhook(sig);
    // No lifecycle above: the program ends here, without a teardown.
    if (sig == 0) {
        logmsg(LOG_DEBUG, "end of the call without a teardown: exiting");
        _exit(0);
    }
    logmsg(LOG_NOTICE, "signal %d without a teardown: exiting", sig);
    _exit(128 + sig);
}

void sethandler(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

int openwakepipe() {
    pid_t self = getpid();
    if (wakepipe[0] >= 0 && wakepipeowner == self) return 0;
    // One inherited from the parent is the parent's: its wake-ups are not
    // this process's, nor this process's the parent's; nor is a signal the
    // parent had recorded.
    pendingsignal = 0;
    for (int& fd : wakepipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    if (pipe2(wakepipe, O_NONBLOCK | O_CLOEXEC) == -1) {
        wakepipe[0] = wakepipe[1] = -1;
        logmsg(LOG_ERR, "wake pipe: %m");
        return -1;
    }
    wakepipeowner = self;
    return 0;
}

void wakeup() {
    if (wakepipe[1] >= 0) {
        int e = errno;
        char b = 1;
        ssize_t w = write(wakepipe[1], &b, 1);
        (void)w;
        errno = e;
    }
}

void endchildren() {
    // /proc/self/task/<pid>/children: the pids of this (single-threaded)
    // process's children, separated by blanks.
    char path[64];
    safeformat(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(getpid()));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return;
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return;
    long pid = 0;
    for (ssize_t i = 0; i <= n; ++i) {
        if (i < n && text[i] >= '0' && text[i] <= '9') {
            pid = pid * 10 + (text[i] - '0');
            continue;
        }
        if (pid > 0) {
            logmsg(LOG_DEBUG, "ending child process %ld", pid);
            kill(static_cast<pid_t>(pid), SIGTERM);
        }
        pid = 0;
    }
}

void onteardownsignal(int sig) {
    pendingsignal = sig;
    wakeup();
}

bool tearingdown() { return ending() != Ending::NONE; }

void beginteardown(int sig) {
    // A teardown started again by another signal keeps the first budget.
    if (ending() == Ending::NONE) writedeadline = nowms() + TEARDOWNWRITEMS;
    endingstate = static_cast<int>(Ending::REPORTING);
    endingsignal = sig;
    if (pendingsignal == sig) pendingsignal = 0;
}

int teardownwritems() {
    if (ending() == Ending::NONE) return -1;
    long left = writedeadline - nowms();
    return left > 0 ? static_cast<int>(left) : 0;
}

void finishteardown() {
    endingstate = static_cast<int>(Ending::FINISHING);
    pendingsignal = 0;
}

void checkpending() {
    int s = pendingsignal;
    if (s == 0) return;
    pendingsignal = 0;
    Ending state = ending();
    if (state == Ending::NONE) endcall(s);
    if (state == Ending::REPORTING && s != endingsignal) endcall(s);
}

int pollwake(struct pollfd* fds, nfds_t nfds, int timeoutms) {
    checkpending();
    constexpr nfds_t MAXFDS = 8;
    struct pollfd all[MAXFDS + 1];
    if (nfds > MAXFDS) nfds = MAXFDS;
    for (nfds_t i = 0; i < nfds; ++i) {
        all[i] = fds[i];
        all[i].revents = 0;
    }
    nfds_t n = nfds;
    if (wakepipe[0] >= 0) all[n++] = pollfd{wakepipe[0], POLLIN, 0};
    int r = poll(all, n, timeoutms);
    if (r < 0) {
        if (errno != EINTR) return -1;
        checkpending();
        return 0;
    }
    int ready = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
        fds[i].revents = all[i].revents;
        if (all[i].revents != 0) ++ready;
    }
    if (n > nfds && (all[nfds].revents & POLLIN)) {
        char drain[64];
        while (read(wakepipe[0], drain, sizeof drain) > 0) {
        }
        checkpending();
    }
    return ready;
}

namespace {

// A teardown signal is recorded that the flow's next wait would serve.
bool teardownwaits() {
    int s = pendingsignal;
    if (s == 0) return false;
    Ending state = ending();
    return state == Ending::NONE || (state == Ending::REPORTING && s != endingsignal);
}

}  // namespace

int waitquietly(int fd, short events, int timeoutms) {
    long deadline = nowms() + timeoutms;
    for (;;) {
        if (teardownwaits()) return 0;
        long left = deadline - nowms();
        if (left <= 0) return 0;
        pollfd p[2] = {{fd, events, 0}, {wakepipe[0], POLLIN, 0}};
        int r = poll(p, wakepipe[0] >= 0 ? 2 : 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return -1;
        if (r <= 0) continue;
        if (p[0].revents != 0) return 1;
        // A wake-up: the flow's waits test their own flags before they
        // wait, so the byte is not needed once drained; a teardown signal
        // stays recorded for the flow.
        char drain[64];
        while (read(wakepipe[0], drain, sizeof drain) > 0) {
        }
    }
}

namespace {

// A wait's time-out for poll from the milliseconds left.
int pollms(long left) { return left > 1000000 ? 1000000 : static_cast<int>(left); }

}  // namespace

void pausefor(long ms, volatile sig_atomic_t* interrupted) {
    long deadline = nowms() + ms;
    for (;;) {
        long left = deadline - nowms();
        if (left <= 0) return;
        pollwake(nullptr, 0, pollms(left));
        if (interrupted != nullptr && *interrupted) return;
    }
}

int waitready(int fd, short events, long deadline) {
    for (;;) {
        long left = deadline - nowms();
        if (left <= 0) return 0;
        pollfd p{fd, events, 0};
        int r = pollwake(&p, 1, pollms(left));
        if (r < 0) return -1;
        if (r > 0) return 1;
    }
}

int lockwithin(int fd, long limitms, void (*pause)(long ms)) {
    constexpr long RETRYMS = 20;
    long deadline = nowms() + limitms;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        long left = deadline - nowms();
        if (left <= 0) return 0;
        long ms = left < RETRYMS ? left : RETRYMS;
        if (pause != nullptr)
            pause(ms);
        else
            pausefor(ms);
    }
}
