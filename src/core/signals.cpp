// Signals in a connection's process. The teardown signals are never served
// inside their handler: the handler records the signal, wakes the process's
// waits through a pipe and calls the signal-mark hook; the interrupted flow
// serves it at its next wait with checkpending(), which ends the call through
// the endcall hook. Every wait of the child goes through pollwake(), so no
// signal can slip in between a test of the flag and the start of a wait.
#include "core/core.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t pendingsignal = 0;
int wakepipe[2] = {-1, -1};  // read end [0] joins every wait; -1 when not made

// Where the call's end stands: not begun, in teardown's first steps (a
// different teardown signal still starts it again from the top), or past
// them (all four signals ignored).
enum class Ending : int { NONE, REPORTING, FINISHING };
volatile sig_atomic_t endingstate = static_cast<int>(Ending::NONE);
volatile sig_atomic_t endingsignal = 0;

Ending ending() { return static_cast<Ending>(static_cast<int>(endingstate)); }

// The hooks. They are set before the signals they serve are handled and
// read in a handler only as one pointer.
EndCall endcallhook = nullptr;
SignalMark volatile signalmarkhook = nullptr;
StatusWatch statuswatchhook = nullptr;

}  // namespace

void setendcall(EndCall hook) { endcallhook = hook; }
void setsignalmark(SignalMark hook) { signalmarkhook = hook; }
void setstatuswatch(StatusWatch hook) { statuswatchhook = hook; }

void watchstatus(StatusCode code) {
    if (statuswatchhook != nullptr) statuswatchhook(code);
}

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
    if (wakepipe[0] >= 0) return 0;
    if (pipe2(wakepipe, O_NONBLOCK | O_CLOEXEC) == -1) {
        wakepipe[0] = wakepipe[1] = -1;
        logmsg(LOG_ERR, "wake pipe: %m");
        return -1;
    }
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

void onteardownsignal(int sig) {
    int e = errno;
    pendingsignal = sig;
    wakeup();
    SignalMark mark = signalmarkhook;
    if (mark != nullptr) mark();
    errno = e;
}

bool tearingdown() { return ending() != Ending::NONE; }

void beginteardown(int sig) {
    endingstate = static_cast<int>(Ending::REPORTING);
    endingsignal = sig;
    if (pendingsignal == sig) pendingsignal = 0;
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

void pausefor(long ms, volatile sig_atomic_t* interrupted) {
    long deadline = nowms() + ms;
    for (;;) {
        long left = deadline - nowms();
        if (left <= 0) return;
        pollwake(nullptr, 0, left > 1000000 ? 1000000 : static_cast<int>(left));
        if (interrupted != nullptr && *interrupted) return;
    }
}
