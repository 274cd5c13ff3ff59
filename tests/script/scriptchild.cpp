// Support for the dial scripting tests: see scriptchild.h.
#include "scriptchild.h"

#include <cstdio>

#include <unistd.h>

#include <gtest/gtest.h>
#include <tcl.h>

#include "core/core.h"
#include "daemon/daemon.h"
#include "script/internal.h"
#include "script/script.h"
#include "support/child.h"
#include "support/harness.h"

namespace scripttest {

// Forks a child set up like a connection's process and runs test code in it, then reads back the
// daemon's log and the failures GoogleTest printed to the child's stdout. runinscript wraps the
// code in dialwith, so it runs in the script's process while the call's process serves its
// requests. There, makeinterp must come before expectresult or expectcode, which evaluate in
// conn.interp and record any mismatch as a child failure.
ChildRun runinchild(const std::function<void()>& body, const ChildOptions& options) {
    morvextest::TempDir dir;
    std::string logpath = dir.file("log");
    std::string failpath = dir.file("failures");
    morvextest::ChildOptions o;
    o.errpath = logpath;
    o.outpath = failpath;  // GoogleTest writes the child's failures there
    morvextest::Child child;
    child.run(
        [&] {
            // Unbuffered, so a failure written before the call ends the
            // process (with _exit or exit) is never lost.
            setvbuf(stdout, nullptr, _IONBF, 0);
            // Debug is on so the log holds the lines the tests search for.
            settings.debug = 1;
            settings.logfile = options.accounting;
            initlogging("morvex");
            conn.clientfd = options.clientfd;
            // With teardown, startcall sets up the daemon's call ending; otherwise only a wake
            // pipe is opened, and if that fails the child exits 3 without running body.
            if (options.teardown) {
                startcall();
            } else if (openwakepipe() == -1) {
                return 3;
            }
            body();
            return 0;
        },
        o);
    ChildRun run;
    // during runs while the child is still alive; finish then waits at most timeoutms, and the
    // status is -1 on overrun.
    if (options.during) options.during(child.pid, logpath);
    run.status = child.finish(options.timeoutms);
    run.log = morvextest::readfile(logpath);
    run.failures = morvextest::readfile(failpath);
    return run;
}

ChildRun runinscript(const std::function<void()>& body, const ChildOptions& options) {
    return runinchild(
        [&] {
            dialwith(
                [&] {
                    body();
                    return -1;
                },
                [&] {
                    // Runs in the call's process and closes its copies of the descriptors that
                    // only the script's process keeps.
                    for (int fd : options.scriptonly) close(fd);
                });
        },
        options);
}

void makeinterp() {
    conn.interp = Tcl_CreateInterp();
    setvariables();
    createcommands();
}

namespace {

int eval(const std::string& script, std::string& result) {
    int code = Tcl_Eval(conn.interp, script.c_str());
    // The result is copied here, because a later Tcl_Eval replaces the interpreter's result
    // string.
    result = Tcl_GetStringResult(conn.interp);
    return code;
}

}  // namespace

void expectresult(const std::string& script, int code, const std::string& result) {
    std::string got;
    int gotcode = eval(script, got);
    EXPECT_EQ(gotcode, code) << script;
    EXPECT_EQ(got, result) << script;
}

std::string expectcode(const std::string& script, int code) {
    std::string got;
    EXPECT_EQ(eval(script, got), code) << script << " gave: " << got;
    return got;
}

std::string notaninteger(const std::string& word) {
    return "expected integer but got \"" + word + "\"";
}

}  // namespace scripttest
