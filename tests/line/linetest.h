// Helpers for the serial-line tests: running line code in a child process,
// reading a descriptor for a bounded time, and lock file paths that are
// removed at the end of a test.
#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

#include "support/child.h"
#include "support/harness.h"

namespace linetest {

// Line code in a child process (it becomes a session leader and takes a
// controlling terminal, which the test process must not): fn runs with
// standard error in a log file, debug logging on, and the modem simulator's
// pty masters closed, so the simulator's carrier loss reaches it. The child
// exits with fn's result.
struct LineChild {
    morvextest::Child proc;
    std::string logpath;

    void start(const std::string& logfile, const std::function<int()>& fn);
    // Waits for the exit; the wait status, or -1 (then it is killed).
    int wait(int timeoutms) { return proc.finish(timeoutms); }
    std::string log() const { return morvextest::readfile(logpath); }
};

// Reads fd (non-blocking or not) for up to ms milliseconds, all it gets.
std::string readfor(int fd, int ms);
// Reads fd until text has arrived or ms milliseconds have passed.
std::string readuntil(int fd, const std::string& text, int ms);

// The lock file of a device, removed (if still there) when this goes away.
struct LockPath {
    std::string path;
    explicit LockPath(const std::string& device);
    ~LockPath();
    bool exists() const;
    std::string content() const;
    void write(const std::string& content) const;  // mode 0444
};

// A pid that names no process (a child that was reaped).
pid_t deadpid();

// A one-shot signal between processes: a pipe whose write end is closed by
// give(); take() waits for that (bounded).
struct Gate {
    int fds[2] = {-1, -1};
    Gate();
    ~Gate();
    void give();
    bool take(int timeoutms);
};

}  // namespace linetest
