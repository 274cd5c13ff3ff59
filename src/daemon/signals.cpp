// Signals in a connection's process. The teardown signals are never served
// inside their handler: the handler records the signal, wakes the process's
// waits through a pipe and marks the script's async handler; the interrupted
// flow serves it at its next wait with checkpending(). Every wait of the
// child goes through pollwake(), so no signal can slip in between a test of
// the flag and the start of a wait.
#include "daemon/connection.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "script/script.h"

volatile sig_atomic_t pendingsignal = 0;
int wakepipe[2] = {-1, -1};

void sethandler(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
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
    markscriptasync();
    errno = e;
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

long nowms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

void pausefor(long ms, volatile sig_atomic_t* interrupted) {
    long deadline = nowms() + ms;
    for (;;) {
        long left = deadline - nowms();
        if (left <= 0) return;
        pollwake(nullptr, 0, left > 1000000 ? 1000000 : static_cast<int>(left));
        if (interrupted != nullptr && *interrupted) return;
    }
}
