// Support for the dial scripting tests: a child process that plays a
// connection's process (the daemon's own conn, logging and wake pipe) and
// runs a piece of test code in it, or in its script's process with a real
// Tcl interpreter, whose commands the call's process carries out. The
// checks are made in the child, each beside the command it checks; what
// fails there comes back to the test as text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace scripttest {

struct ChildRun {
    int status = -1;       // wait status; -1 when the child overran and was killed
    std::string log;       // what the daemon logged (debug on)
    std::string failures;  // the checks that failed in the child, as GoogleTest wrote them
};

struct ChildOptions {
    int timeoutms = 30000;
    int clientfd = -1;                     // the child's conn.clientfd
    std::string accounting = "/dev/null";  // the child's accounting file
    bool teardown = false;                 // the call ends through the daemon's teardown
                                           // (startcall); else without one
    // Descriptors of the test's that only the script's process keeps
    // (runinscript): the call's process closes its copies.
    std::vector<int> scriptonly;
    // Run in the test process while the child runs, given its pid and log path.
    std::function<void(pid_t, const std::string&)> during;
};

// Forks; the child logs to a file with debug on, has a wake pipe, the given
// client descriptor and accounting file, runs body and exits 0. Waits at
// most timeoutms, then kills the child by its pid.
ChildRun runinchild(const std::function<void()>& body, const ChildOptions& options = {});

// runinchild with body run in the call's script's process (dialwith), as
// the init script runs; the call's process serves its requests.
ChildRun runinscript(const std::function<void()>& body, const ChildOptions& options = {});

// In the script's process: a fresh interpreter in conn.interp with the variables and
// the seven commands, as runscript sets it up.
void makeinterp();
// In the child: evaluates script in conn.interp; its return code and result
// must be the ones given.
void expectresult(const std::string& script, int code, const std::string& result);
// In the child: evaluates script; only its return code is checked. The result.
std::string expectcode(const std::string& script, int code);

// The Tcl error text of an integer argument that Tcl_GetInt refuses.
std::string notaninteger(const std::string& word);

}  // namespace scripttest
