// MorvexWait on a real pseudo-terminal: which answer wins, what stays on
// the line, the time-out, a line that ends, and the client during the wait.
#include <gtest/gtest.h>

#include <pty.h>

#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <tcl.h>
#include <termios.h>
#include <unistd.h>

#include "core/core.h"
#include "modemsim.h"
#include "scriptchild.h"
#include "support/harness.h"

using scripttest::ChildOptions;
using scripttest::expectresult;
using scripttest::makeinterp;
using scripttest::runinscript;

namespace {

// A pty whose slave plays the open line (raw, so bytes pass unchanged).
struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) == -1) return;
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        fcntl(slave, F_SETFL, O_NONBLOCK);
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    bool ok() const { return master >= 0; }
};

void put(int fd, const std::string& bytes) {
    ssize_t w = write(fd, bytes.data(), bytes.size());
    (void)w;
}

// In the child: what is still waiting on the line, without blocking.
std::string leftover(int fd) {
    usleep(50000);
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

struct WaitRow {
    std::string answers;  // Tcl words after the time-out
    std::string bytes;    // what the modem has said before the wait
    std::string result;
    std::string left;     // what the wait must leave on the line
};

}  // namespace

TEST(ModemWait, TheFirstCompleteAnswerWinsAndTheRestStaysOnTheLine) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    std::vector<WaitRow> rows = {
        // echo and line ends ahead of the answer are skipped
        {"CONNECT BUSY {NO CARRIER}", "ATDT0190\r\r\nCONNECT 1200\r\n", "CONNECT", " 1200\r\n"},
        {"BUSY {NO CARRIER}", "\r\nNO CARRIER\r\n", "NO CARRIER", "\r\n"},
        // a shorter answer that begins a longer one completes first,
        // whatever the order
        {"{CONNECT 1200} CONNECT", "CONNECT 1200\r\n", "CONNECT", " 1200\r\n"},
        // two answers complete at the same byte: the one listed first
        {"NECT CONNECT", "CONNECT!", "NECT", "!"},
        {"CONNECT NECT", "CONNECT!", "CONNECT", "!"},
        // an empty answer takes the first byte, whatever it is
        {"{} BUSY", "B", "", ""},
        {"{}", "xy", "", "y"},
        // zero bytes are stored and compared like any other
        {"AB", std::string("A\0B\0AB.", 7), "AB", "."},
        // only the newest bytes count: an answer split by noise is no match
        {"OK", "O\nKOK", "OK", ""},
    };
    scripttest::ChildRun run = runinscript([&] {
        makeinterp();
        conn.linefd = pty.slave;
        for (const WaitRow& row : rows) {
            SCOPED_TRACE(row.answers + " <- " + modemsim::printable(row.bytes));
            tcflush(pty.slave, TCIFLUSH);
            put(pty.master, row.bytes);
            usleep(20000);
            expectresult("MorvexWait 3 " + row.answers, TCL_OK, row.result);
            EXPECT_EQ(leftover(pty.slave), row.left);
            EXPECT_EQ(alarm(0), 0u) << "the alarm is cancelled after a match";
        }
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.failures, "");
    EXPECT_NE(run.log.find("Waitconnect: wait  3s for connection\n"), std::string::npos);
}

TEST(ModemWait, ArgumentLimits) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    std::string words252;
    for (int i = 0; i < 251; ++i) words252 += " a" + std::to_string(i);
    words252 += " x";
    std::string usage = "wrong # args: should be 'MorvexWait <timeout> <resultstring1> ....'";
    scripttest::ChildRun run = runinscript([&] {
        makeinterp();
        conn.linefd = pty.slave;
        put(pty.master, "x" + std::string(200, 'r'));
        usleep(20000);
        expectresult("MorvexWait 3" + words252, TCL_OK, "x");
        expectresult("MorvexWait 3" + words252 + " y", TCL_ERROR, usage);
        // the ring holds 200 bytes: a longer answer could never match
        expectresult("MorvexWait 3 [string repeat r 201]", TCL_ERROR, usage);
        expectresult("MorvexWait 3 [string repeat r 200]", TCL_OK, std::string(200, 'r'));
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.failures, "");
}

TEST(ModemWait, TimeOutSetsTheStatusAndAZeroTimeOutWaitsOn) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    ChildOptions options;
    options.during = [&](pid_t, const std::string& log) {
        // the second wait has no time-out: it is still waiting well past a
        // second, and ends with the answer
        ASSERT_TRUE(morvextest::waitfile(log, "Waitconnect: wait  0s", 10000));
        usleep(1500000);
        put(pty.master, "..OK");
    };
    scripttest::ChildRun run = runinscript(
        [&] {
            makeinterp();
            conn.linefd = pty.slave;
            long start = morvextest::nowms();
            expectresult("MorvexWait 1 CONNECT", TCL_OK, "TIMEOUT");
            EXPECT_GE(morvextest::nowms() - start, 900);
            expectresult("set MorvexStatus", TCL_OK, "TIMEOUT");
            EXPECT_EQ(alarm(0), 0u) << "the alarm is cancelled after the time-out";
            start = morvextest::nowms();
            expectresult("MorvexWait 0 OK", TCL_OK, "OK");
            EXPECT_GE(morvextest::nowms() - start, 1400);
        },
        options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.failures, "");
    EXPECT_NE(run.log.find("status 7: TIMEOUT\n"), std::string::npos);
}

TEST(ModemWait, ALineThatEndsOrIsMissingFailsTheWait) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    ChildOptions options;
    options.scriptonly = {pty.master};
    options.during = [&](pid_t, const std::string&) {
        close(pty.master);
        pty.master = -1;
    };
    scripttest::ChildRun run = runinscript([&] {
        makeinterp();
        expectresult("MorvexSendStatus BUSY", TCL_OK, "");  // no client: only the status changes
        expectresult("MorvexWait 5 OK", TCL_ERROR, "");        // no line open
        expectresult("set MorvexStatus", TCL_OK, "UNSET");
        conn.linefd = pty.slave;
        close(pty.master);  // the modem's side goes away
        expectresult("MorvexSendStatus BUSY", TCL_OK, "");
        expectresult("MorvexWait 5 OK", TCL_ERROR, "");
        expectresult("set MorvexStatus", TCL_OK, "UNSET");
        EXPECT_EQ(alarm(0), 0u);
    }, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.failures, "");
    EXPECT_NE(run.log.find("Wait: Error: Bad file descriptor \n"), std::string::npos);
    EXPECT_NE(run.log.find("Wait: Error: Input/output error \n"), std::string::npos) << run.log;
}

TEST(ModemWait, ClientDataIsDroppedAndAClientThatLeavesEndsTheCall) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    morvextest::TempDir dir;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ChildOptions options;
    options.clientfd = sv[0];
    options.scriptonly = {sv[1]};
    options.accounting = dir.file("accounting");
    options.teardown = true;  // the client's leaving ends the call through the daemon's teardown
    options.during = [&](pid_t, const std::string& log) {
        close(sv[0]);
        ASSERT_TRUE(morvextest::waitfile(log, "Waitconnect: wait 20s", 10000));
        put(sv[1], std::string(250, 'k'));  // more than one read of the client's data
        usleep(300000);
        put(pty.master, "OK");
        ASSERT_TRUE(morvextest::waitfile(log, "Waitconnect: wait 30s", 10000));
        usleep(300000);
        close(sv[1]);
    };
    scripttest::ChildRun run = runinscript(
        [&] {
            close(sv[1]);
            makeinterp();
            conn.linefd = pty.slave;
            expectresult("MorvexWait 20 OK", TCL_OK, "OK");
            expectresult("MorvexWait 30 NEVER", TCL_ERROR, "");
            ADD_FAILURE() << "the wait must end the process, not return";
        },
        options);
    close(sv[1]);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.failures, "");
    EXPECT_NE(run.log.find("status 2: ABORT\n"), std::string::npos);
    EXPECT_NE(run.log.find("Disconnect pid: "), std::string::npos);
    EXPECT_NE(morvextest::readfile(dir.file("accounting")).find("ABORTED"), std::string::npos);
}
