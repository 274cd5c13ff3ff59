// A teardown signal while the script is inside a blocking Tcl built-in:
// a command in a child process (exec), a read of a silent FIFO (gets), a
// long after, a busy loop, each also inside catch. The signal goes to the
// call's process, which never runs the script: the teardown starts at once
// whatever the script does (the notice, or HANGUP, on its way), ends the
// script's process and what it started, and the call ends within the
// notice's six seconds, the hangup string's pause and two seconds more,
// with one hangup, the lock removed and one accounting line.
#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/site.h"

namespace {

using namespace morvextest;

struct Row {
    std::string name;
    std::string body;    // what the script does once the line is taken
    int sig;             // the signal the call gets
    // Where the script's process waits inside the built-in (/proc/PID/wchan
    // holds one of these); none: it runs (a busy loop), or its command does.
    std::vector<std::string> waitsin;
};

// True once pid waits in one of the kernel's functions named (its wchan
// holds one of them), or, when none are named, runs (state R).
bool inside(pid_t pid, const std::vector<std::string>& waitsin) {
    std::string proc = "/proc/" + std::to_string(pid);
    if (waitsin.empty()) {
        std::string stat = readfile(proc + "/stat");
        std::size_t close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close + 2, 1, "R") == 0;
    }
    std::string wchan = readfile(proc + "/wchan");
    for (const std::string& w : waitsin)
        if (wchan.find(w) != std::string::npos) return true;
    return false;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Blocked : public ::testing::TestWithParam<Row> {};

TEST_P(Blocked, ATeardownSignalEndsTheCallWithinItsTime) {
    const Row& row = GetParam();
    Site site;
    std::string fifo = site.dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string script = "set MorvexHangupString \"ATH0\\r~\"\n"
                         "if {[MorvexOpenDevice $env(MORVEX_DEVICE) 9600] == -1} { return -1 }\n"
                         "MorvexSendToClient ready\n" +
                         row.body +
                         "\n"
                         "MorvexSendToClient \"went on\"\n"
                         "return -1\n";
    // Without the modem's echo: once the device has its old settings back
    // (echo on) for the moment before it is closed, the echoed ATH0 would
    // come round again.
    modemsim::Config cfg;
    cfg.echo = false;
    ASSERT_TRUE(site.start({"anna"}, cfg, script, {}, {"MORVEX_FIFO=" + fifo}));
    Client c;
    ASSERT_TRUE(c.connect(site.port) && c.sendname("anna"));
    ASSERT_NE(c.readuntil("ready", 20000).find("ready"), std::string::npos) << site.daemon.log();
    c.stream.clear();
    pid_t pid = site.callpid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(holdslock(site.device, pid));
    // The script runs in the dial's process, a child of the call's.
    pid_t dialer = site.dialpid();
    ASSERT_GT(dialer, 0);
    // Inside the built-in: exec's command sleeping, or the script's process
    // waiting where the built-in waits (or running its loop).
    pid_t command = -1;
    if (row.body.find("exec") != std::string::npos) {
        command = waitchild(dialer, 10000);
        ASSERT_GT(command, 0) << "exec started no command";
        ASSERT_TRUE(waituntil([&] { return inside(command, {"nanosleep"}); }, 10000)) << readfile(
            "/proc/" + std::to_string(command) + "/wchan");
    } else {
        ASSERT_TRUE(waituntil([&] { return inside(dialer, row.waitsin); }, 10000))
            << readfile("/proc/" + std::to_string(dialer) + "/wchan");
    }

    long signalled = nowms();
    kill(pid, row.sig);
    if (row.sig == SIGHUP) {
        EXPECT_EQ(c.readstatus(5000), StatusCode::HANGUP);
    } else {
        std::string notice = noticeframe("Server killed !\n");
        EXPECT_EQ(c.readuntil(notice, 5000), notice) << "no notice within 5 s of the signal";
    }
    EXPECT_TRUE(c.waitclosed(20000));
    ASSERT_TRUE(waituntil([&] { return ended(pid); }, 20000)) << "the call still runs 20 s after the signal";
    long took = nowms() - signalled;
    // The notice's 6 s, the hangup string's 1 s (its pause lets the modem
    // read ATH0 before the hangup flushes the line) and 2 s more, with room
    // for a loaded machine; the built-in itself would hold it 60 s.
    EXPECT_LT(took, 15000) << "the call took " << took << " ms to end";

    std::string log = site.daemon.log();
    std::string p = std::to_string(pid);
    EXPECT_EQ(occurrences(log, "Disconnect pid: " + p + " signal: " + std::to_string(row.sig) + "\n"), 1) << log;
    EXPECT_EQ(occurrences(log, "Child exit pid: " + p + "\n"), 1) << log;
    EXPECT_EQ(c.stream.find("went on"), std::string::npos) << "the script went on after the signal";
    EXPECT_EQ(occurrences(site.sim.received(), "ATH0\r"), 1) << modemsim::printable(site.sim.received());
    EXPECT_FALSE(holdslock(site.device, pid));
    EXPECT_TRUE(ended(dialer));
    std::string acct = site.waitaccounting(1000);
    EXPECT_EQ(countlines(acct), 1) << acct;
    EXPECT_NE(acct.find("anna@localhost"), std::string::npos) << acct;
    if (command > 0) {
        EXPECT_TRUE(waituntil([&] { return ended(command); }, 5000)) << "exec's command outlived the call";
        if (!ended(command)) kill(command, SIGKILL);
    }
}

const std::vector<std::string> PIPE{"pipe_read", "pipe_wait"};
const std::vector<std::string> TIMED{"poll", "select", "nanosleep"};
const Row rows[] = {
    {"exec", "exec sleep 60", SIGTERM, {}},
    {"exec_in_catch", "catch {exec sleep 60}", SIGTERM, {}},
    {"gets", "gets [open $env(MORVEX_FIFO) r+]", SIGTERM, PIPE},
    {"gets_in_catch", "catch {gets [open $env(MORVEX_FIFO) r+]}", SIGTERM, PIPE},
    {"after", "after 60000", SIGTERM, TIMED},
    {"after_in_catch", "catch {after 60000}", SIGTERM, TIMED},
    {"busy_loop", "while 1 {}", SIGTERM, {}},
    {"busy_loop_in_catch", "catch {while 1 {}}", SIGTERM, {}},
    {"exec_sigint", "catch {exec sleep 60}", SIGINT, {}},
    {"exec_sighup", "catch {exec sleep 60}", SIGHUP, {}},
};

INSTANTIATE_TEST_SUITE_P(InsideTcl, Blocked, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
