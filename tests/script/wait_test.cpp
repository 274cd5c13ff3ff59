// MorvexWait on a real pseudo-terminal: which answer wins, what stays on
// the line, the time-out, a line that ends, and the client during the wait.
#include <gtest/gtest.h>

#include <pty.h>

#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "core/core.h"
#include "daemon/daemon.h"
#include "modemsim.h"
#include "scriptchild.h"
#include "support/harness.h"

using scripttest::ChildOptions;
using scripttest::evalprint;
using scripttest::makeinterp;
using scripttest::Record;
using scripttest::records;
using scripttest::report;
using scripttest::runinchild;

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
    scripttest::ChildRun run = runinchild([&] {
        makeinterp();
        conn.linefd = pty.slave;
        for (const WaitRow& row : rows) {
            tcflush(pty.slave, TCIFLUSH);
            put(pty.master, row.bytes);
            usleep(20000);
            evalprint("MorvexWait 3 " + row.answers);
            report(leftover(pty.slave));
            report(std::to_string(alarm(0)));
        }
    });
    ASSERT_EQ(run.status, 0);
    std::vector<Record> got = records(run.out);
    ASSERT_EQ(got.size(), 3 * rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].answers + " <- " + modemsim::printable(rows[i].bytes));
        EXPECT_EQ(got[3 * i].code, 0);
        EXPECT_EQ(got[3 * i].result, rows[i].result);
        EXPECT_EQ(got[3 * i + 1].result, rows[i].left);
        EXPECT_EQ(got[3 * i + 2].result, "0") << "the alarm is cancelled after a match";
    }
    EXPECT_NE(run.log.find("Waitconnect: wait  3s for connection\n"), std::string::npos);
}

TEST(ModemWait, ArgumentLimits) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    std::string words252;
    for (int i = 0; i < 251; ++i) words252 += " a" + std::to_string(i);
    words252 += " x";
    std::string usage = "wrong # args: should be 'MorvexWait <timeout> <resultstring1> ....'";
    scripttest::ChildRun run = runinchild([&] {
        makeinterp();
        conn.linefd = pty.slave;
        put(pty.master, "x" + std::string(200, 'r'));
        usleep(20000);
        evalprint("MorvexWait 3" + words252);
        evalprint("MorvexWait 3" + words252 + " y");
        // the ring holds 200 bytes: a longer answer could never match
        evalprint("MorvexWait 3 [string repeat r 201]");
        evalprint("MorvexWait 3 [string repeat r 200]");
    });
    ASSERT_EQ(run.status, 0);
    std::vector<Record> got = records(run.out);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].code, 0);
    EXPECT_EQ(got[0].result, "x");
    EXPECT_EQ(got[1].code, 1);
    EXPECT_EQ(got[1].result, usage);
    EXPECT_EQ(got[2].code, 1);
    EXPECT_EQ(got[2].result, usage);
    EXPECT_EQ(got[3].code, 0);
    EXPECT_EQ(got[3].result, std::string(200, 'r'));
}

TEST(ModemWait, TimeOutSetsTheStatusAndAZeroTimeOutWaitsOn) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    ChildOptions options;
    options.during = [&](pid_t, const std::string& log) {
        // the second wait has no time-out: it is still waiting well past a
        // second, and ends with the answer
        ASSERT_TRUE(scripttest::waitfile(log, "Waitconnect: wait  0s", 10000));
        usleep(1500000);
        put(pty.master, "..OK");
    };
    scripttest::ChildRun run = runinchild(
        [&] {
            makeinterp();
            conn.linefd = pty.slave;
            long start = morvextest::nowms();
            evalprint("MorvexWait 1 CONNECT");
            report(std::to_string(morvextest::nowms() - start));
            evalprint("set MorvexStatus");
            report(std::to_string(alarm(0)));
            start = morvextest::nowms();
            evalprint("MorvexWait 0 OK");
            report(std::to_string(morvextest::nowms() - start));
        },
        options);
    ASSERT_EQ(run.status, 0);
    std::vector<Record> got = records(run.out);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].code, 0);
    EXPECT_EQ(got[0].result, "TIMEOUT");
    EXPECT_GE(std::stol(got[1].result), 900);
    EXPECT_EQ(got[2].result, "TIMEOUT");
    EXPECT_EQ(got[3].result, "0") << "the alarm is cancelled after the time-out";
    EXPECT_EQ(got[4].code, 0);
    EXPECT_EQ(got[4].result, "OK");
    EXPECT_GE(std::stol(got[5].result), 1400);
    EXPECT_NE(run.log.find("status 7: TIMEOUT\n"), std::string::npos);
}

TEST(ModemWait, ALineThatEndsOrIsMissingFailsTheWait) {
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    ChildOptions options;
    options.during = [&](pid_t, const std::string&) {
        close(pty.master);
        pty.master = -1;
    };
    scripttest::ChildRun run = runinchild([&] {
        makeinterp();
        evalprint("MorvexSendStatus BUSY");  // no client: only the status changes
        evalprint("MorvexWait 5 OK");        // no line open
        evalprint("set MorvexStatus");
        conn.linefd = pty.slave;
        close(pty.master);  // the modem's side goes away
        evalprint("MorvexSendStatus BUSY");
        evalprint("MorvexWait 5 OK");
        evalprint("set MorvexStatus");
        report(std::to_string(alarm(0)));
    }, options);
    ASSERT_EQ(run.status, 0);
    std::vector<Record> got = records(run.out);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[1].code, 1);
    EXPECT_EQ(got[1].result, "");
    EXPECT_EQ(got[2].result, "UNSET");
    EXPECT_EQ(got[4].code, 1);
    EXPECT_EQ(got[4].result, "");
    EXPECT_EQ(got[5].result, "UNSET");
    EXPECT_EQ(got[6].result, "0");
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
    options.accounting = dir.file("accounting");
    options.during = [&](pid_t, const std::string& log) {
        close(sv[0]);
        ASSERT_TRUE(scripttest::waitfile(log, "Waitconnect: wait 20s", 10000));
        put(sv[1], std::string(250, 'k'));  // more than one read of the client's data
        usleep(300000);
        put(pty.master, "OK");
        ASSERT_TRUE(scripttest::waitfile(log, "Waitconnect: wait 30s", 10000));
        usleep(300000);
        close(sv[1]);
    };
    scripttest::ChildRun run = runinchild(
        [&] {
            close(sv[1]);
            startcall();  // the client's leaving ends the call through the daemon's teardown
            makeinterp();
            conn.linefd = pty.slave;
            evalprint("MorvexWait 20 OK");
            evalprint("MorvexWait 30 NEVER");
            report("the wait returned");
        },
        options);
    close(sv[1]);
    EXPECT_EQ(run.status, 0);
    std::vector<Record> got = records(run.out);
    ASSERT_EQ(got.size(), 1u) << "the wait must end the process, not return";
    EXPECT_EQ(got[0].result, "OK");
    EXPECT_NE(run.log.find("status 2: ABORT\n"), std::string::npos);
    EXPECT_NE(run.log.find("Disconnect pid: "), std::string::npos);
    EXPECT_NE(morvextest::readfile(dir.file("accounting")).find("ABORTED"), std::string::npos);
}
