// Signals in a connection's process. The teardown signals are never served
// inside their handler: the handler records the signal, wakes the process's
// waits through a pipe and calls the signal-mark hook; the interrupted flow
// serves it at its next wait with checkpending(), which ends the call through
// the endcall hook. Every wait of the child goes through pollwake(), so no
// signal can slip in between a test of the flag and the start of a wait.
//
// The watchdog covers a flow that reaches no wait: a script inside a
// blocking Tcl built-in (exec, a read of a silent FIFO), where a Tcl error
// from the async handler would be caught by the script's catch and nothing
// wakes the read. The handler of the first teardown signal starts a
// one-second timer; if the teardown has not begun when it fires, the
// timer's handler claims the call's end and runs the teardown there. Which
// of the two runs it is decided by endingstate alone: the teardown's first
// act (beginteardown) leaves NONE, and the timer's handler acts only on
// NONE. There is one thread, so the two never run side by side: the timer's
// handler runs on top of the flow, and once it has claimed the end it never
// returns to it. So the hangup and the accounting line happen at most once,
// whichever runs them, and the normal teardown runs whenever the flow gets
// to a wait within the second. The handler blocks every signal while it
// runs, and the teardown then keeps to async-signal-safe calls (see
// handlerteardown in core.h), so it cannot deadlock on a lock the stopped
// flow holds (malloc, stdio, the time zone, syslog, Tcl).
#include "core/core.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <time.h>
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

// When the teardown's client writes have used up their budget (nowms()).
volatile long writedeadline = 0;

// The watchdog: its timer, armed at most once per call.
timer_t watchdog{};
bool watchdogmade = false;
volatile sig_atomic_t watchdogarmed = 0;
// Set by the watchdog's handler when it runs the teardown.
volatile sig_atomic_t inhandler = 0;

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
    // The watch updates the script's variable: Tcl, which a flow that the
    // watchdog stopped may be inside. Once the call is ending no script
    // looks at it any more, so it stops there, whoever runs the teardown.
    if (statuswatchhook != nullptr && !tearingdown()) statuswatchhook(code);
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

namespace {

// The timer's handler, every signal blocked: ends the call from here when a
// teardown signal is still pending and the teardown has not begun.
void onwatchdog(int) {
    int s = pendingsignal;
    if (s == 0 || ending() != Ending::NONE) return;
    inhandler = 1;
    logmsg(LOG_ERR, "signal %d not served within a second: the call ends from the signal handler", s);
    endcall(s);
}

// From the handler of a teardown signal: the second's grace starts.
void armwatchdog() {
    if (!watchdogmade || watchdogarmed || ending() != Ending::NONE) return;
    watchdogarmed = 1;
    itimerspec second{};
    second.it_value.tv_sec = 1;
    timer_settime(watchdog, 0, &second, nullptr);
}

}  // namespace

int startwatchdog() {
    if (watchdogmade) return 0;
    int sig = SIGRTMIN;
    struct sigaction sa {};
    sa.sa_handler = onwatchdog;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // The timer's signal goes to this, the call's main thread: the one whose
    // flow the teardown stops. Tcl's notifier thread (a script with an event
    // loop) keeps every signal blocked, but a signal for the process could
    // still be handed to any thread that does not.
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = sig;
    ev._sigev_un._tid = gettid();
    if (sigaction(sig, &sa, nullptr) == -1 || timer_create(CLOCK_MONOTONIC, &ev, &watchdog) == -1) {
        logmsg(LOG_ERR, "watchdog timer: %m");
        return -1;
    }
    watchdogmade = true;
    return 0;
}

bool endsinhandler() { return inhandler != 0; }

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
    int e = errno;
    pendingsignal = sig;
    wakeup();
    // Before the mark: should marking the script get stuck (Tcl_AsyncMark
    // takes Tcl's locks), the watchdog still ends the call.
    armwatchdog();
    SignalMark mark = signalmarkhook;
    if (mark != nullptr) mark();
    errno = e;
}

bool tearingdown() { return ending() != Ending::NONE; }

void beginteardown(int sig) {
    // A teardown started again by another signal keeps the first budget.
    if (ending() == Ending::NONE) writedeadline = nowms() + TEARDOWNWRITEMS;
    endingstate = static_cast<int>(Ending::REPORTING);
    endingsignal = sig;
    if (pendingsignal == sig) pendingsignal = 0;
    // The teardown has begun: the watchdog has nothing left to do.
    if (watchdogarmed) {
        itimerspec off{};
        timer_settime(watchdog, 0, &off, nullptr);
    }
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

namespace {

// poll() on fds plus the wake pipe; a wake-up drains the pipe and, when
// serve is set, serves the pending teardown signal.
int pollwith(struct pollfd* fds, nfds_t nfds, int timeoutms, bool serve) {
    if (serve) checkpending();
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
        if (serve) checkpending();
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
        if (serve) checkpending();
    }
    return ready;
}

}  // namespace

int pollwake(struct pollfd* fds, nfds_t nfds, int timeoutms) { return pollwith(fds, nfds, timeoutms, true); }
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


int pollquietly(struct pollfd* fds, nfds_t nfds, int timeoutms) { return pollwith(fds, nfds, timeoutms, false); }

int pendingteardown() { return pendingsignal; }

void forkedfromcall() {
    for (int& fd : wakepipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    openwakepipe();
    pendingsignal = 0;
    // Timers are not inherited: this process makes its own.
    watchdogmade = false;
    watchdogarmed = 0;
}

void stopwatchdog() {
    if (!watchdogmade) return;
    timer_delete(watchdog);
    watchdogmade = false;
    watchdogarmed = 0;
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
