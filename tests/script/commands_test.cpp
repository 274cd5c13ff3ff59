// The script commands as a script sees them: exact results and error texts,
// evaluated in a real interpreter inside a child that plays the connection's
// process.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/core.h"
#include "scriptchild.h"
#include "support/harness.h"

using scripttest::ChildOptions;
using scripttest::evalprint;
using scripttest::makeinterp;
using scripttest::notaninteger;
using scripttest::Record;
using scripttest::records;
using scripttest::report;
using scripttest::runinchild;

namespace {

struct Row {
    std::string script;
    int code;
    std::string result;
};

// Evaluates each row's script in one interpreter, in order, and checks its
// code and result.
void checkrows(const std::vector<Row>& rows, const std::vector<Record>& got) {
    ASSERT_EQ(got.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].script);
        EXPECT_EQ(got[i].code, rows[i].code);
        EXPECT_EQ(got[i].result, rows[i].result);
    }
}

std::vector<Record> evalrows(const std::vector<Row>& rows, scripttest::ChildRun* run = nullptr,
                             const ChildOptions& options = {}) {
    scripttest::ChildRun r = runinchild(
        [&] {
            makeinterp();
            for (const Row& row : rows) evalprint(row.script);
        },
        options);
    EXPECT_EQ(r.status, 0);
    if (run != nullptr) *run = r;
    return records(r.out);
}

// Everything readable on fd within timeoutms of quiet.
std::string drain(int fd, int timeoutms) {
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutms) <= 0) return got;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

TEST(ScriptCommands, WrongArgumentCountGivesTheUsageOfEachCommand) {
    std::vector<Row> rows = {
        {"MorvexWait 5", 1, "wrong # args: should be 'MorvexWait <timeout> <resultstring1> ....'"},
        {"MorvexOpenDevice /dev/x", 1,
         "wrong # args: should be 'MorvexOpenDevice <devicename> <baudrate>'"},
        {"MorvexSendString", 1, "wrong # args: should be 'MorvexSendString <string>'"},
        {"MorvexSendString a b", 1, "wrong # args: should be 'MorvexSendString <string>'"},
        {"MorvexSendToClient", 1, "wrong # args: should be 'MorvexSendToClient <string>'"},
        {"MorvexSleep", 1, "wrong # args: should be 'MorvexSleep <1/10 seconds>'"},
        {"MorvexSendStatus BUSY NOW", 1, "wrong # args: should be 'MorvexSendStatus <status>'"},
        {"MorvexOpenISDN dev", 1, "wrong # args: should be 'MorvexOpenISDN <device> <port>'"},
        // argv[0] is the word as the script wrote it
        {"::MorvexSleep", 1, "wrong # args: should be '::MorvexSleep <1/10 seconds>'"},
    };
    checkrows(rows, evalrows(rows));
}

TEST(ScriptCommands, OpenCommandsSetTheirFlagsEvenWhenRefused) {
    // MorvexOpenDevice clears isdnline and MorvexOpenISDN sets UNSET before
    // they look at their arguments.
    scripttest::ChildRun run = runinchild([] {
        makeinterp();
        evalprint("MorvexOpenISDN dev port");
        report(std::to_string(conn.isdnline));
        evalprint("MorvexOpenDevice /dev/x");
        report(std::to_string(conn.isdnline));
        evalprint("set MorvexStatus");
        evalprint("MorvexOpenISDN dev");
        evalprint("set MorvexStatus");
        report(std::to_string(conn.linefd));
    });
    ASSERT_EQ(run.status, 0);
    std::vector<Record> got = records(run.out);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0].code, 0);
    EXPECT_EQ(got[0].result, "-1");
    EXPECT_EQ(got[1].result, "1");
    EXPECT_EQ(got[2].code, 1);
    EXPECT_EQ(got[3].result, "0");
    EXPECT_EQ(got[4].result, "ISDNOPENFAIL");
    EXPECT_EQ(got[5].code, 1);
    EXPECT_EQ(got[6].result, "UNSET");
    EXPECT_EQ(got[7].result, "-1");
    EXPECT_NE(run.log.find("WARNING: Server not configured  for ISDN !\n"), std::string::npos);
    EXPECT_NE(run.log.find("status 10: ISDNOPENFAIL"), std::string::npos);
}

TEST(ScriptCommands, IntegerArgumentsAreReadByTclAndRefusedWithTheCommandsSuffix) {
    std::vector<Row> rows = {
        {"MorvexOpenDevice /dev/elsewhere fast", 1,
         notaninteger("fast") + "MorvexOpenDevice: invalid baudrate"},
        {"MorvexSleep soon", 1, notaninteger("soon") + "MorvexSleep: sleep time"},
        {"MorvexSleep 99999999999", 1,
         "integer value too large to represent" + std::string("MorvexSleep: sleep time")},
        // a negative pause is refused as well
        {"MorvexSleep -5", 1, "MorvexSleep: sleep time"},
        {"MorvexSleep 3", 0, ""},
        {"MorvexSleep 010", 0, ""},  // octal: eight tenths
        {"MorvexSleep { 0x2 }", 0, ""},
        {"MorvexWait later CONNECT", 1, notaninteger("later") + "MorvexWait: invalid timeout"},
        // a negative time-out is refused as well
        {"MorvexWait -1 CONNECT", 1, "MorvexWait: invalid timeout"},
    };
    scripttest::ChildRun run = runinchild([&] {
        makeinterp();
        for (const Row& row : rows) evalprint(row.script);
        report(conn.devicename.data());
    });
    ASSERT_EQ(run.status, 0);
    std::vector<Record> all = records(run.out);
    ASSERT_EQ(all.size(), rows.size() + 1);
    std::vector<Record> commands(all.begin(), all.end() - 1);
    checkrows(rows, commands);
    EXPECT_EQ(all.back().result, "/dev/modem") << "a refused open leaves the device name";
    EXPECT_NE(run.log.find("Sleep: 0.3 sec\n"), std::string::npos);
    EXPECT_NE(run.log.find("Sleep: 0.8 sec\n"), std::string::npos);
    EXPECT_NE(run.log.find("Sleep: 0.2 sec\n"), std::string::npos);
    EXPECT_EQ(run.log.find("Sleep: -"), std::string::npos);
}

TEST(ScriptCommands, SendStatusReportsByNameAndListsTheNamesOtherwise) {
    auto [daemonend, clientend] = morvextest::tcppair();
    int on = 1;
    // urgent bytes inline, so every one of them is seen in order
    setsockopt(clientend, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    std::vector<Row> rows = {
        {"MorvexSendStatus BUSY", 0, ""},
        {"set MorvexStatus", 0, "BUSY"},
        {"MorvexSendStatus busy", 1,
         "MorvexSendStatus : illegal status code, must be one of:\nUNSET MODEMCONNECT ABORT "
         "NOCARRIER BUSY NODIALTONE NOPERMISSION TIMEOUT MODEMOPENFAIL HANGUP ISDNOPENFAIL "
         "ISDNBUSY ISDNCONNECT ISDNDISCONNECT "},
        {"MorvexSendStatus 4", 1,
         "MorvexSendStatus : illegal status code, must be one of:\nUNSET MODEMCONNECT ABORT "
         "NOCARRIER BUSY NODIALTONE NOPERMISSION TIMEOUT MODEMOPENFAIL HANGUP ISDNOPENFAIL "
         "ISDNBUSY ISDNCONNECT ISDNDISCONNECT "},
        {"MorvexSendStatus NOCARRIER", 0, ""},
        {"MorvexSendStatus UNSET", 0, ""},
        {"MorvexSendStatus ISDNDISCONNECT", 0, ""},
        // the current status, sent again
        {"MorvexSendStatus $MorvexStatus", 0, ""},
        {"set MorvexStatus", 0, "ISDNDISCONNECT"},
    };
    ChildOptions options;
    options.clientfd = daemonend;
    checkrows(rows, evalrows(rows, nullptr, options));
    close(daemonend);
    EXPECT_EQ(drain(clientend, 2000), std::string("\x04\x03\x00\x0d\x0d", 5));
    close(clientend);
}

TEST(ScriptCommands, SendToClientWritesTheWholeStringUnframed) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Far more than a socket holds: the command must go on writing as the
    // client makes room, not stop after the first part.
    std::string big(1 << 20, 'v');
    std::string got;
    ChildOptions options;
    options.clientfd = sv[0];
    options.during = [&](pid_t, const std::string&) {
        close(sv[0]);
        got = drain(sv[1], 5000);
    };
    scripttest::ChildRun run = runinchild(
        [&] {
            makeinterp();
            evalprint("MorvexSendToClient \"hello\\r\\n\"");
            evalprint("MorvexSendToClient [string repeat v " + std::to_string(big.size()) + "]");
            evalprint("MorvexSendToClient {}");
        },
        options);
    ASSERT_EQ(run.status, 0);
    std::vector<Record> recs = records(run.out);
    ASSERT_EQ(recs.size(), 3u);
    for (const Record& r : recs) {
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.result, "");
    }
    EXPECT_EQ(got.size(), 7 + big.size());
    EXPECT_EQ(got.substr(0, 7), "hello\r\n");
    EXPECT_EQ(got.substr(7), big);
    close(sv[1]);
}

TEST(ScriptCommands, SendToClientReportsAClientThatHasGone) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    ChildOptions options;
    options.clientfd = sv[0];
    std::vector<Row> rows = {{"MorvexSendToClient hello", 1, "MorvexSendToClient: write error!"}};
    checkrows(rows, evalrows(rows, nullptr, options));
    close(sv[0]);
}

TEST(ScriptCommands, SendStringWithoutALinePausesAndSucceeds) {
    scripttest::ChildRun run = runinchild([] {
        makeinterp();
        long start = morvextest::nowms();
        evalprint("MorvexSendString ~AT~");
        report(std::to_string(morvextest::nowms() - start));
    });
    ASSERT_EQ(run.status, 0);
    std::vector<Record> recs = records(run.out);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].code, 0);
    EXPECT_EQ(recs[0].result, "");
    EXPECT_GE(std::stol(recs[1].result), 1900) << "each tilde pauses a second";
    EXPECT_NE(run.log.find("Send: ~AT~\n"), std::string::npos);
}
