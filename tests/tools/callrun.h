// morvex-call as a child process of a test: standard input from a pipe the
// test holds, standard output and error to files, every wait bounded and
// the process ended by its pid.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "support/harness.h"

namespace morvextest {

std::string callbinary();

struct CallRun {
    pid_t pid = -1;
    int input = -1;  // write end of the program's standard input
    std::string outpath, errpath;
    int status = -1;  // wait status once it ended

    CallRun() = default;
    ~CallRun();
    CallRun(const CallRun&) = delete;
    CallRun& operator=(const CallRun&) = delete;

    // Starts morvex-call with args; extra words before it (such as
    // "unshare", "-n") run it through another program.
    void start(const TempDir& dir, const std::vector<std::string>& args,
               const std::vector<std::string>& wrapper = {});
    bool send(const std::string& bytes);
    void endinput();
    // Waits for the exit; true when it came within timeoutms.
    bool wait(int timeoutms = 15000);
    int exitcode() const;  // -1 unless it exited normally
    std::string out() const { return readfile(outpath); }
    std::string err() const { return readfile(errpath); }
};

}  // namespace morvextest
