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
#include <tcl.h>
#include <unistd.h>

#include "core/core.h"
#include "scriptchild.h"
#include "support/harness.h"

using scripttest::ChildOptions;
using scripttest::expectcode;
using scripttest::expectresult;
using scripttest::makeinterp;
using scripttest::notaninteger;
using scripttest::runinscript;

namespace {

// One step of a table-driven test: a script, the Tcl return code it must give (0 is TCL_OK, 1 is
// TCL_ERROR) and the exact interpreter result it must leave.
struct Row {
    std::string script;
    int code;
    std::string result;
};

// Evaluates each row's script in one interpreter, in order; each row's code
// and result are checked as it runs.
scripttest::ChildRun evalrows(const std::vector<Row>& rows, const ChildOptions& options = {}) {
    // The lambda captures rows by reference and uses one interpreter for all rows, so a row can
    // rely on variables or state that earlier rows set.
    scripttest::ChildRun run = runinscript(
        [&] {
            makeinterp();
            for (const Row& row : rows) expectresult(row.script, row.code, row.result);
        },
        options);
    // Both the child's exit status and its collected failure text must be clean for the rows to
    // count as passed; the run is returned so callers can also search its log.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.failures, "");
    return run;
}

// Everything readable on fd within timeoutms of quiet.
std::string drain(int fd, int timeoutms) {
    std::string got;
    // The timeout covers each wait, not the whole drain: data that keeps arriving less than
    // timeoutms apart is all collected, and the first quiet gap of timeoutms ends it.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutms) <= 0) return got;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        // End of file or a read error ends the drain with whatever was collected so far.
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
        {"MorvexOpenTCP host", 1, "wrong # args: should be 'MorvexOpenTCP <host> <port> ?<seconds>?'"},
        {"MorvexOpenTCP host 23 5 more", 1, "wrong # args: should be 'MorvexOpenTCP <host> <port> ?<seconds>?'"},
        // argv[0] is the word as the script wrote it
        {"::MorvexSleep", 1, "wrong # args: should be '::MorvexSleep <1/10 seconds>'"},
    };
    // Every row gives TCL_ERROR with a usage text; MorvexOpenTCP's optional third argument means
    // both two and four arguments are refused.
    evalrows(rows);
}

TEST(ScriptCommands, OpenCommandsSetTheirFlagsEvenWhenRefused) {
    // MorvexOpenDevice clears isdnline and MorvexOpenISDN sets UNSET before
    // they look at their arguments.
    scripttest::ChildRun run = runinscript([] {
        makeinterp();
        // With no ISDN configured the open still succeeds as a command but returns -1, having set
        // isdnline to 1 first.
        expectresult("MorvexOpenISDN dev port", TCL_OK, "-1");
        EXPECT_EQ(conn.isdnline, 1);
        // The baud rate is missing, yet isdnline is already back to 0, so the flag is set before
        // the argument count is checked.
        expectcode("MorvexOpenDevice /dev/x", TCL_ERROR);
        EXPECT_EQ(conn.isdnline, 0);
        expectresult("MorvexOpenISDN dev port", TCL_OK, "-1");
        // A refused MorvexOpenTCP also leaves isdnline at 0 after the ISDN open had set it to 1.
        expectcode("MorvexOpenTCP host", TCL_ERROR);
        EXPECT_EQ(conn.isdnline, 0);
        expectresult("set MorvexStatus", TCL_OK, "ISDNOPENFAIL");
        // Too few arguments to MorvexOpenISDN still resets the status from ISDNOPENFAIL to UNSET.
        expectcode("MorvexOpenISDN dev", TCL_ERROR);
        expectresult("set MorvexStatus", TCL_OK, "UNSET");
        EXPECT_EQ(conn.linefd, -1);
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.failures, "");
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
        {"MorvexOpenTCP host telnet", 1, notaninteger("telnet") + "MorvexOpenTCP: invalid port"},
        {"MorvexOpenTCP host 0", 1, "MorvexOpenTCP: invalid port"},
        {"MorvexOpenTCP host 65536", 1, "MorvexOpenTCP: invalid port"},
        {"MorvexOpenTCP host 23 soon", 1, notaninteger("soon") + "MorvexOpenTCP: invalid time limit"},
        {"MorvexOpenTCP host 23 0", 1, "MorvexOpenTCP: invalid time limit"},
        {"MorvexOpenTCP host 23 3601", 1, "MorvexOpenTCP: invalid time limit"},
        {"MorvexWait later CONNECT", 1, notaninteger("later") + "MorvexWait: invalid timeout"},
        // a negative time-out is refused as well
        {"MorvexWait -1 CONNECT", 1, "MorvexWait: invalid timeout"},
    };
    scripttest::ChildRun run = runinscript([&] {
        makeinterp();
        for (const Row& row : rows) expectresult(row.script, row.code, row.result);
        EXPECT_STREQ(conn.devicename.data(), "/dev/modem") << "a refused open leaves the device name";
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.failures, "");
    // The sleeps log tenths as seconds: 3 gives 0.3, octal 010 gives 0.8, and the braced,
    // space-padded 0x2 gives 0.2.
    EXPECT_NE(run.log.find("Sleep: 0.3 sec\n"), std::string::npos);
    EXPECT_NE(run.log.find("Sleep: 0.8 sec\n"), std::string::npos);
    EXPECT_NE(run.log.find("Sleep: 0.2 sec\n"), std::string::npos);
    // No refused negative pause reaches the sleep log.
    EXPECT_EQ(run.log.find("Sleep: -"), std::string::npos);
}

TEST(ScriptCommands, SendStatusReportsByNameAndListsTheNamesOtherwise) {
    auto [daemonend, clientend] = morvextest::tcppair();
    int on = 1;
    // urgent bytes inline, so every one of them is seen in order
    setsockopt(clientend, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    // The byte each accepted status sends is its position in the listed names: BUSY is 4,
    // NOCARRIER 3, UNSET 0 and ISDNDISCONNECT 13 (0x0d).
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
    evalrows(rows, options);
    // The parent's copy of the daemon end is closed so the drain can see end of file once the
    // child is done with its copy.
    close(daemonend);
    // Refused statuses send nothing, and resending ISDNDISCONNECT yields a second 0x0d.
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
    // The callback reads while the script runs, so the megabyte can flow through the small socket
    // buffer; closing sv[0] here lets the drain end at end of file.
    options.during = [&](pid_t, const std::string&) {
        close(sv[0]);
        got = drain(sv[1], 5000);
    };
    scripttest::ChildRun run = runinscript(
        [&] {
            makeinterp();
            expectresult("MorvexSendToClient \"hello\\r\\n\"", TCL_OK, "");
            expectresult("MorvexSendToClient [string repeat v " + std::to_string(big.size()) + "]", TCL_OK, "");
            // An empty string must succeed and add no bytes, so the total is 7 plus the megabyte.
            expectresult("MorvexSendToClient {}", TCL_OK, "");
        },
        options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.failures, "");
    EXPECT_EQ(got.size(), 7 + big.size());
    EXPECT_EQ(got.substr(0, 7), "hello\r\n");
    EXPECT_EQ(got.substr(7), big);
    close(sv[1]);
}

TEST(ScriptCommands, SendToClientReportsAClientThatHasGone) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The peer is closed before the child starts, so the first write fails; evalrows' status check
    // also shows the child outlived that write.
    close(sv[1]);
    ChildOptions options;
    options.clientfd = sv[0];
    evalrows({{"MorvexSendToClient hello", TCL_ERROR, "MorvexSendToClient: write error!"}}, options);
    close(sv[0]);
}

TEST(ScriptCommands, SendStringWithoutALinePausesAndSucceeds) {
    scripttest::ChildRun run = runinscript([] {
        makeinterp();
        long start = morvextest::nowms();
        expectresult("MorvexSendString ~AT~", TCL_OK, "");
        // Two tildes mean two one-second pauses; 1900 leaves some slack for timer rounding.
        EXPECT_GE(morvextest::nowms() - start, 1900) << "each tilde pauses a second";
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.failures, "");
    // The log shows the string as the script wrote it, tildes included.
    EXPECT_NE(run.log.find("Send: ~AT~\n"), std::string::npos);
}

// Strings stand for bytes, one per character U+0000..U+00FF: a character
// above U+00FF has no byte and is refused by every command that sends,
// compares or stores a string, and so is a NUL where it would end a name
// or could never be matched.
TEST(ScriptCommands, CharactersWithoutAByteAndMisplacedNulsAreRefused) {
    const std::string nobyte = ": character U+20AC is above U+00FF and stands for no byte";
    std::vector<Row> rows = {
        {"MorvexSendString \"AT\\u20ac\\r\"", 1, "MorvexSendString" + nobyte},
        {"MorvexSendToClient \"\\u00ff\\u20ac\"", 1, "MorvexSendToClient" + nobyte},
        {"MorvexSendToClient \"\\u0100\"", 1,
         "MorvexSendToClient: character U+0100 is above U+00FF and stands for no byte"},
        {"MorvexOpenDevice \"/dev/tty\\u20ac\" 9600", 1, "MorvexOpenDevice" + nobyte},
        {"MorvexOpenDevice \"/dev/tty\\u0000x\" 9600", 1, "MorvexOpenDevice: NUL in the device name"},
        {"MorvexWait 1 OK \"\\u20ac\"", 1, "MorvexWait" + nobyte},
        {"MorvexWait 1 OK \"A\\u0000\"", 1, "MorvexWait: NUL in a result string"},
        {"set MorvexHangupString \"~ATH\\u20ac\"", 1, "can't set \"MorvexHangupString\"" + nobyte},
        {"set MorvexHangupString \"~ATH0\\u0000\\r\"", 1,
         "can't set \"MorvexHangupString\": NUL in the hangup string"},
        // the string in force stays, and reads back as it was set
        {"set MorvexHangupString", 0, "~+++~ATH0\r"},
        {"set MorvexHangupString \"\\u00e4~\\u00ff\"", 0, "\u00e4~\u00ff"},
        {"set MorvexHangupString \"\\u20ac\"", 1, "can't set \"MorvexHangupString\"" + nobyte},
        {"set MorvexHangupString", 0, "\u00e4~\u00ff"},
    };
    scripttest::ChildRun run = runinscript([&] {
        makeinterp();
        for (const Row& row : rows) expectresult(row.script, row.code, row.result);
        EXPECT_STREQ(conn.devicename.data(), "/dev/modem") << "a refused open leaves the device name";
        // The stored hangup string holds one byte per character: 0xe4, a tilde and 0xff.
        EXPECT_STREQ(conn.hangupstring.data(), "\xe4~\xff");
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.failures, "");
}
