// The one way a test runs another process: a function in a forked copy of
// the test process, or a program. Its standard descriptors are set as asked
// (standard input from /dev/null unless given), every wait is bounded, and a
// child that still runs at the end is killed by its pid (or its process
// group, when it has one or a session of its own) and reaped.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace morvextest {

struct ChildOptions {
    int in = -1;                   // standard input; -1: /dev/null
    int out = -1;                  // standard output; -1: outpath, else the test's own
    std::string outpath;           // standard output appended to this file
    int err = -1;                  // standard error; -1: errpath
    std::string errpath;           // standard error appended to this file; "": the test's own
    bool group = false;            // a process group of its own, ended as a whole
    bool session = false;          // a session of its own (and so a group of its own, ended
                                   // as a whole), as systemd starts a service
    bool cleanslate = false;       // descriptors above 2 closed, signals at their defaults and
                                   // none blocked (for programs, as a shell would start them)
    bool closeptys = false;        // pty masters the test holds (a modem simulator's) are closed,
                                   // so the simulator's carrier loss reaches the child
    std::vector<std::string> env;  // extra environment, "NAME=VALUE"
};

// Executes words in the calling process (the PATH searched); returns only
// when it cannot, with 127. For the forked side of Child::run.
int execwords(std::vector<std::string>& words);

struct Child {
    pid_t pid = -1;
    int status = -1;  // wait status once it ended by itself; -1 before, or when killed

    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Forks; the child runs fn and ends with _exit(fn's result).
    void run(const std::function<int()>& fn, const ChildOptions& options = {});
    // Forks and executes words (the PATH searched); 127 when it cannot.
    void exec(const std::vector<std::string>& words, const ChildOptions& options = {});

    // Waits at most timeoutms for the end: the wait status, or -1 while it
    // still runs.
    int wait(int timeoutms);
    // wait; a child that did not end in time is killed (with its group)
    // and reaped: -1.
    int finish(int timeoutms);
    // Sends sig to the child and waits.
    int stop(int sig, int timeoutms);
    void kill(int sig);
    bool running() const { return pid > 0 && !reaped_; }
    // The exit status of a child that exited by itself, else -1.
    int exitcode() const;

private:
    bool group_ = false;
    bool reaped_ = false;
};

// The exit status in a wait status, or -1 when it did not exit by itself.
int exitcode(int status);

}  // namespace morvextest
