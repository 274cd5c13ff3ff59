// The dial driver and the interpreter it sets up: the script's verdict, the
// modem emulation switch, the hangup string's trace, what the script can
// see, and a teardown signal reaching a script that never waits.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/core.h"
#include "daemon/daemon.h"
#include "scriptchild.h"
#include "script/internal.h"
#include "script/script.h"
#include "support/harness.h"

using scripttest::ChildOptions;
using scripttest::evalprint;
using scripttest::makeinterp;
using scripttest::Record;
using scripttest::records;
using scripttest::report;
using scripttest::runinchild;

namespace {

struct DialOutcome {
    scripttest::ChildRun run;
    int result = -2;
    int transparent = -1;
};

// Runs dial() with script as the init file in a child.
DialOutcome rundial(const std::string& script, ChildOptions options = {}) {
    morvextest::TempDir dir;
    std::string path = script.empty() ? dir.file("missing.tcl") : dir.write("init.tcl", script);
    DialOutcome o;
    o.run = runinchild(
        [&] {
            settings.initfile = path;
            int r = dial();
            report(std::to_string(r));
            report(std::to_string(conn.transparent));
        },
        options);
    std::vector<Record> got = records(o.run.out);
    if (got.size() == 2) {
        o.result = std::stoi(got[0].result);
        o.transparent = std::stoi(got[1].result);
    }
    return o;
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
        DialOutcome o = rundial(row.script);
        EXPECT_EQ(o.run.status, 0);
        EXPECT_EQ(o.result, -1);
        EXPECT_TRUE(has(o.run.log, row.logged)) << o.run.log;
        EXPECT_EQ(has(o.run.log, "Dial failed"), !row.success) << o.run.log;
        EXPECT_FALSE(has(o.run.log, "No device !"));
        if (row.logged.find("error ") != std::string::npos) {
            EXPECT_TRUE(has(o.run.log, "error while sourcing startup-script: ")) << o.run.log;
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
        DialOutcome o = rundial("MorvexOpenISDN dev port\n" + row.tail + "\nreturn 0");
        EXPECT_EQ(o.run.status, 0);
        EXPECT_EQ(o.transparent, row.transparent);
        EXPECT_TRUE(has(o.run.log, row.logged)) << o.run.log;
        EXPECT_EQ(has(o.run.log, "ISDN modem emulation active!"), row.transparent == 1);
    }
    // a failed script is not asked
    DialOutcome failed = rundial("set MorvexISDNEmulatesModem ON\nreturn -1");
    EXPECT_EQ(failed.transparent, 0);
    EXPECT_FALSE(has(failed.run.log, "ISDN modem emulation"));
}

TEST(DialDriver, SuccessWithoutALineIsNoDevice) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ChildOptions options;
    options.clientfd = sv[0];
    DialOutcome o = rundial("set x {}", options);
    close(sv[0]);
    EXPECT_EQ(o.run.status, 0);
    EXPECT_EQ(o.result, -1);
    EXPECT_TRUE(has(o.run.log, "No device !\n"));
    EXPECT_FALSE(has(o.run.log, "Dial failed"));
    morvextest::Client c;
    c.fd = sv[1];
    std::string got = c.readall(3000);
    EXPECT_EQ(got.substr(0, morvextest::noticeframe("No device !").size()),
              morvextest::noticeframe("No device !"));
}

TEST(DialDriver, TheInterpreterHasOnlyTclsOwnCommandsAndTheDaemons) {
    scripttest::ChildRun run = runinchild([] {
        makeinterp();
        evalprint("lsort [info commands Morvex*]");
        evalprint("list [info commands unknown] [info procs] [info exists tcl_library]");
        evalprint("list $tcl_interactive $MorvexStatus $MorvexHangupString");
        evalprint("info exists MorvexISDNEmulatesModem");
    });
    ASSERT_EQ(run.status, 0);
    std::vector<Record> got = records(run.out);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].result,
              "MorvexOpenDevice MorvexOpenISDN MorvexSendStatus MorvexSendString "
              "MorvexSendToClient MorvexSleep MorvexWait");
    // Tcl's own init script was not sourced: no unknown handler, no procs
    EXPECT_EQ(got[1].result, "{} {} 0");
    EXPECT_EQ(got[2].result, "0 UNSET {~+++~ATH0\r}");
    EXPECT_EQ(got[3].result, "0");
}

TEST(DialDriver, HangupStringFollowsTheVariableWithinItsBuffer) {
    std::string longest(199, 'h');
    scripttest::ChildRun run = runinchild([&] {
        makeinterp();
        evalprint("set MorvexHangupString \"~~+++~~ATH0\\r~\"");
        report(conn.hangupstring.data());
        evalprint("set MorvexHangupString " + longest);
        report(conn.hangupstring.data());
        evalprint("set MorvexHangupString " + longest + "X");
        report(conn.hangupstring.data());
        evalprint("set MorvexHangupString");
        // from inside a procedure, through global
        evalprint("proc p {} { global MorvexHangupString; set MorvexHangupString ~ATH\\r }; p");
        report(conn.hangupstring.data());
    });
    ASSERT_EQ(run.status, 0);
    std::vector<Record> got = records(run.out);
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[1].result, "~~+++~~ATH0\r~");
    EXPECT_EQ(got[3].result, longest);
    EXPECT_EQ(got[4].code, 1);
    EXPECT_EQ(got[4].result,
              "can't set \"MorvexHangupString\": hangup string longer than 199 characters");
    EXPECT_EQ(got[5].result, longest) << "a refused string leaves the old one";
    EXPECT_EQ(got[6].result, longest) << "and the variable says so";
    EXPECT_EQ(got[8].result, "~ATH\r");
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
        options.during = [&](pid_t pid, const std::string& log) {
            ASSERT_TRUE(scripttest::waitfile(log, "Sleep: 0.1 sec", 10000));
            usleep(300000);
            kill(pid, SIGTERM);
        };
        scripttest::ChildRun run = runinchild(
            [&] {
                settings.initfile = path;
                startcall();  // SIGTERM ends the call through the daemon's teardown
                dial();
                report("dial returned");
            },
            options);
        ASSERT_NE(run.status, -1) << "still running long after SIGTERM";
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        EXPECT_TRUE(has(run.log, "signal: 15\n")) << run.log;
        EXPECT_TRUE(has(run.log, "Child exit pid: ")) << run.log;
        EXPECT_TRUE(run.out.empty()) << "teardown ends the process";
    }
}
