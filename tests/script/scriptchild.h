// Support for the dial scripting tests: a forked child that plays a
// connection's process (the daemon's own conn, logging and wake pipe) and
// runs a piece of test code in it, with a real Tcl interpreter.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace scripttest {

struct ChildRun {
    int status = -1;   // wait status; -1 when the child overran and was killed
    std::string log;   // what the daemon logged (debug on)
    std::string out;   // what the child reported with evalprint/report
};

struct ChildOptions {
    int timeoutms = 30000;
    int clientfd = -1;                   // the child's conn.clientfd
    std::string accounting = "/dev/null";  // the child's accounting file
    // Run in the test process while the child runs, given its pid and log path.
    std::function<void(pid_t, const std::string&)> during;
};

// Forks; the child logs to a file with debug on, has a wake pipe, the given
// client descriptor and accounting file, runs body and exits 0. Waits at
// most timeoutms, then kills the child by its pid.
ChildRun runinchild(const std::function<void()>& body, const ChildOptions& options = {});
// Waits up to timeoutms until the file at path contains text.
bool waitfile(const std::string& path, const std::string& text, int timeoutms);

// In the child: a fresh interpreter in conn.interp with the variables and
// the seven commands, as runscript sets it up.
void makeinterp();
// In the child: evaluates script in conn.interp and reports its code and
// result as one record.
void evalprint(const std::string& script);
// In the child: reports a text as one record.
void report(const std::string& text);

struct Record {
    int code = -1;
    std::string result;
};
// The records of a child's output, in order.
std::vector<Record> records(const std::string& out);

// The Tcl error text of an integer argument that Tcl_GetInt refuses.
std::string notaninteger(const std::string& word);

}  // namespace scripttest
