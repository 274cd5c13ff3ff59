// The client programs as child processes of a test: morvex-call with its
// standard input from a pipe the test holds, morvex-check run to its end;
// standard output and error to files, every wait bounded.
#pragma once

#include <string>
#include <vector>

#include "support/child.h"
#include "support/harness.h"

namespace morvextest {

std::string callbinary();

struct CallRun {
    Child proc;
    int input = -1;  // write end of the program's standard input
    std::string outpath, errpath;

    CallRun() = default;
    ~CallRun() { endinput(); }
    CallRun(const CallRun&) = delete;
    CallRun& operator=(const CallRun&) = delete;

    // Starts morvex-call with args; extra words before it (such as
    // "unshare", "-n") run it through another program.
    void start(const TempDir& dir, const std::vector<std::string>& args,
               const std::vector<std::string>& wrapper = {});
    bool send(const std::string& bytes);
    void endinput();
    // Waits for the exit; true when it came within timeoutms.
    bool wait(int timeoutms = 15000) { return proc.wait(timeoutms) != -1; }
    int exitcode() const { return proc.exitcode(); }  // -1 unless it exited normally
    std::string out() const { return readfile(outpath); }
    std::string err() const { return readfile(errpath); }
};

struct CheckRun {
    int exitcode = -1;  // -1 when it did not exit by itself in time
    std::string out, err;
};

// Runs morvex-check with args. When it has not ended within timeoutms it
// gets SIGTERM (it then tears its call down), and SIGKILL if that does not
// end it.
CheckRun runcheck(const TempDir& dir, const std::vector<std::string>& args, int timeoutms = 60000);

}  // namespace morvextest
