// The dial driver and the interpreter it sets up: the script's verdict, the
// modem emulation switch, the hangup string's trace, what the script can
// see, and a teardown signal reaching a script that never waits.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <tcl.h>
#include <unistd.h>

#include "core/core.h"
#include "scriptchild.h"
#include "script/internal.h"
#include "script/script.h"
#include "support/harness.h"

using morvextest::exitcode;
using scripttest::ChildOptions;
using scripttest::expectcode;
using scripttest::expectresult;
using scripttest::makeinterp;
using scripttest::runinchild;
using scripttest::runinscript;

namespace {

// Runs dial() with script as the init file in a child; its result must be
// the one given and conn.transparent as given (-1: not checked).
scripttest::ChildRun rundial(const std::string& script, int result, int transparent = -1,
                             ChildOptions options = {}) {
    morvextest::TempDir dir;
    std::string path = script.empty() ? dir.file("missing.tcl") : dir.write("init.tcl", script);
    scripttest::ChildRun run = runinchild(
        [&] {
            settings.initfile = path;
            EXPECT_EQ(dial(), result);
            if (transparent != -1) {
                EXPECT_EQ(conn.transparent, transparent);
            }
        },
        options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.failures, "");
    return run;
}

bool has(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

}  // namespace

TEST(DialDriver, TheScriptsResultDecides) {
    // MorvexOpenISDN keeps a successful dial from wanting a line, so each
    // verdict shows in the log without the notice's pause.
    struct Row {
        std::string script;
        bool success;
        std::string logged;  // a line the verdict must leave
    };
    const std::string isdn = "MorvexOpenISDN dev port\n";
    std::vector<Row> rows = {
        {isdn + "return -1", false, "Dial failed\n"},
        {isdn + "set r {  -1 and more}", false, "Dial failed\n"},
        {isdn + "return -01", false, "Dial failed\n"},
        {isdn + "return 0", true, "interp result: 0\n"},
        {isdn + "return {}", true, "interp result: \n"},
        {isdn + "return CONNECT", true, "interp result: CONNECT\n"},
        {isdn + "return {- 1}", true, "interp result: - 1\n"},
        // would wrap to -1 if read into 32 bits
        {isdn + "return -4294967297", true, "interp result: -4294967297\n"},
        {isdn + "error boom", false, "error while sourcing startup-script: boom error 1\n"},
        {isdn + "break", false, " error 3\n"},
        {isdn + "continue", false, " error 4\n"},
        {"", false, "no such file or directory error 1\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        scripttest::ChildRun run = rundial(row.script, -1);
        EXPECT_TRUE(has(run.log, row.logged)) << run.log;
        EXPECT_EQ(has(run.log, "Dial failed"), !row.success) << run.log;
        EXPECT_FALSE(has(run.log, "No device !"));
        if (row.logged.find("error ") != std::string::npos) {
            EXPECT_TRUE(has(run.log, "error while sourcing startup-script: ")) << run.log;
        }
    }
}

TEST(DialDriver, ModemEmulationIsOnOnlyForExactlyON) {
    struct Row {
        std::string tail;
        int transparent;
        std::string logged;
    };
    std::vector<Row> rows = {
        {"set MorvexISDNEmulatesModem ON", 1, "ISDN modem emulation active!\n"},
        {"set MorvexISDNEmulatesModem on", 0, "ISDN modem emulation [on]\n"},
        {"set MorvexISDNEmulatesModem { ON}", 0, "ISDN modem emulation [ ON]\n"},
        {"set x 0", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tail);
        scripttest::ChildRun run = rundial("MorvexOpenISDN dev port\n" + row.tail + "\nreturn 0", -1, row.transparent);
        EXPECT_TRUE(has(run.log, row.logged)) << run.log;
        EXPECT_EQ(has(run.log, "ISDN modem emulation active!"), row.transparent == 1);
    }
    // a failed script is not asked
    scripttest::ChildRun failed = rundial("set MorvexISDNEmulatesModem ON\nreturn -1", -1, 0);
    EXPECT_FALSE(has(failed.log, "ISDN modem emulation"));
}

TEST(DialDriver, SuccessWithoutALineIsNoDevice) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ChildOptions options;
    options.clientfd = sv[0];
    scripttest::ChildRun run = rundial("set x {}", -1, -1, options);
    close(sv[0]);
    EXPECT_TRUE(has(run.log, "No device !\n"));
    EXPECT_FALSE(has(run.log, "Dial failed"));
    morvextest::Client c;
    c.fd = sv[1];
    std::string got = c.readall(3000);
    EXPECT_EQ(got.substr(0, morvextest::noticeframe("No device !").size()),
              morvextest::noticeframe("No device !"));
}

TEST(DialDriver, TheInterpreterHasOnlyTclsOwnCommandsAndTheDaemons) {
    scripttest::ChildRun run = runinscript([] {
        makeinterp();
        expectresult("lsort [info commands Morvex*]", TCL_OK,
                     "MorvexOpenDevice MorvexOpenISDN MorvexOpenTCP MorvexSendStatus MorvexSendString "
                     "MorvexSendToClient MorvexSleep MorvexWait");
        // Tcl's own init script was not sourced: no unknown handler, no procs
        expectresult("list [info commands unknown] [info procs] [info exists tcl_library]", TCL_OK, "{} {} 0");
        expectresult("list $tcl_interactive $MorvexStatus $MorvexHangupString", TCL_OK, "0 UNSET {~+++~ATH0\r}");
        expectresult("info exists MorvexISDNEmulatesModem", TCL_OK, "0");
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.failures, "");
}

TEST(DialDriver, HangupStringFollowsTheVariableWithinItsBuffer) {
    std::string longest(199, 'h');
    scripttest::ChildRun run = runinscript([&] {
        makeinterp();
        expectresult("set MorvexHangupString \"~~+++~~ATH0\\r~\"", TCL_OK, "~~+++~~ATH0\r~");
        EXPECT_STREQ(conn.hangupstring.data(), "~~+++~~ATH0\r~");
        expectresult("set MorvexHangupString " + longest, TCL_OK, longest);
        EXPECT_EQ(conn.hangupstring.data(), longest);
        expectresult("set MorvexHangupString " + longest + "X", TCL_ERROR,
                     "can't set \"MorvexHangupString\": hangup string longer than 199 characters");
        EXPECT_EQ(conn.hangupstring.data(), longest) << "a refused string leaves the old one";
        expectresult("set MorvexHangupString", TCL_OK, longest);  // and the variable says so
        // from inside a procedure, through global
        expectresult("proc p {} { global MorvexHangupString; set MorvexHangupString ~ATH\\r }; p", TCL_OK,
                     "~ATH\r");
        EXPECT_STREQ(conn.hangupstring.data(), "~ATH\r");
        // every byte but NUL, each the character of its value, in two
        // values (the buffer holds 199)
        for (auto [from, to] : {std::pair{1, 128}, std::pair{128, 256}}) {
            std::string bytes;
            for (int i = from; i < to; ++i) bytes += static_cast<char>(i);
            expectcode("set s {}; for {set i " + std::to_string(from) + "} {$i < " + std::to_string(to) +
                           "} {incr i} {append s [format %c $i]}; set MorvexHangupString $s",
                       TCL_OK);
            EXPECT_EQ(conn.hangupstring.data(), bytes);
        }
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.failures, "");
    EXPECT_TRUE(has(run.log, "hangupstring set to ~~+++~~ATH0\r~\n"));
    EXPECT_TRUE(has(run.log, "hangupstring set to ~ATH\r\n"));
}

TEST(DialDriver, ATeardownSignalEndsAScriptThatNeverWaits) {
    // A pure Tcl loop and a long pause: neither holds off SIGTERM.
    for (const std::string body : {"while 1 {}", "MorvexSleep 6000"}) {
        SCOPED_TRACE(body);
        morvextest::TempDir dir;
        std::string path = dir.write("init.tcl", "MorvexSleep 1\n" + body + "\n");
        ChildOptions options;
        options.teardown = true;  // SIGTERM ends the call through the daemon's teardown
        options.during = [&](pid_t pid, const std::string& log) {
            ASSERT_TRUE(morvextest::waitfile(log, "Sleep: 0.1 sec", 10000));
            usleep(300000);
            kill(pid, SIGTERM);
        };
        scripttest::ChildRun run = runinchild(
            [&] {
                settings.initfile = path;
                dial();
                ADD_FAILURE() << "dial returned: the teardown must end the process";
            },
            options);
        ASSERT_NE(run.status, -1) << "still running long after SIGTERM";
        EXPECT_EQ(exitcode(run.status), 0);
        EXPECT_EQ(run.failures, "");
        EXPECT_TRUE(has(run.log, "signal: 15\n")) << run.log;
        EXPECT_TRUE(has(run.log, "Child exit pid: ")) << run.log;
    }
}

// A SIGTERM recorded before the dial started ends the call before the
// script's process is made, so none of the script runs.
TEST(DialDriver, ASignalRecordedBeforeTheDialEndsItBeforeTheScriptRuns) {
    morvextest::TempDir dir;
    std::string path = dir.write("init.tcl", "MorvexSendToClient ran\nwhile 1 {}\n");
    auto [daemonend, clientend] = morvextest::tcppair();
    ChildOptions options;
    options.teardown = true;
    options.clientfd = daemonend;
    options.accounting = dir.file("accounting");
    std::string got;
    options.during = [&](pid_t, const std::string&) {
        close(daemonend);
        morvextest::Client c;
        c.fd = clientend;
        got = c.readall(20000);
        c.fd = -1;
    };
    scripttest::ChildRun run = runinchild(
        [&] {
            settings.initfile = path;
            raise(SIGTERM);  // recorded by the handler, served at no wait yet
            dial();
            ADD_FAILURE() << "dial returned: the teardown must end the process";
        },
        options);
    close(clientend);
    ASSERT_NE(run.status, -1) << "still running long after SIGTERM";
    EXPECT_EQ(exitcode(run.status), 0);
    EXPECT_EQ(run.failures, "");
    EXPECT_EQ(got, morvextest::noticeframe("Server killed !\n") + std::string("\x1f\x2f\x42\x00", 4))
        << "the script ran";
    EXPECT_TRUE(has(run.log, "signal: 15\n")) << run.log;
    EXPECT_EQ(morvextest::countlines(morvextest::readfile(dir.file("accounting"))), 1);
}
