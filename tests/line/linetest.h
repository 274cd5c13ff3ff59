// Helpers for the serial-line tests: running line code in a child process
// (it becomes a session leader and takes a controlling terminal, which the
// test process must not), reading a descriptor for a bounded time, and lock
// file paths that are removed at the end of a test.
#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

namespace linetest {

// A child running fn with standard error in a log file (debug logging on).
// The child exits with fn's result.
struct Child {
    pid_t pid = -1;
    std::string logpath;
    int status = -1;  // wait status once ended

    Child() = default;
    ~Child();  // kills the child by its pid if still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void start(const std::string& logfile, const std::function<int()>& fn);
    // Waits for the exit; the wait status, or -1 (then it is killed).
    int wait(int timeoutms);
    std::string log() const;
    bool waitlog(const std::string& text, int timeoutms) const;
};

// Exit code of a wait status, or -1 when it did not exit normally.
int exitcode(int status);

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
