// morvex-call against a small TCP server of the test's own that sends
// status bytes as urgent data in the middle of the ordinary stream, the way
// the daemon does: what reaches standard output, what is shown on standard
// error, the exit status, and that it never hangs when the server closes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "programs.h"
#include "support/harness.h"

using namespace morvextest;

namespace {

const std::string CLOSE = std::string("\x1f\x2f\x42\x00", 4);

int countlines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(MorvexCall, status_bytes_between_ordinary_bytes_are_shown_and_kept_out_of_the_output) {
    struct Case {
        const char* what;
        bool onesegment;     // before, status and after leave in one segment
        unsigned char code;  // the status between the two runs of data
        int exit;
        const char* shown;
    };
    const std::vector<Case> cases{
        {"separate segments, busy", false, 4, 2, "status: BUSY (4)"},
        {"one segment, busy", true, 4, 2, "status: BUSY (4)"},
        {"separate segments, connect", false, 1, 0, "status: MODEMCONNECT (1)"},
        {"one segment, connect", true, 1, 0, "status: MODEMCONNECT (1)"},
        {"a status byte of value zero", true, 0, 0, "status: UNSET (0)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        TinyServer server;
        CallRun call;
        call.start(dir, {"-u", "anna", "127.0.0.1", std::to_string(server.port)});
        ASSERT_TRUE(server.accept()) << c.what;
        ASSERT_EQ(server.readname(), std::string("anna\0", 5)) << c.what;
        // Bytes that hold the status values and a frame start, so that a
        // status byte read as data, or data read as a status, shows.
        const std::string before = std::string("ab\x04\x01\x00", 5);
        const std::string after = std::string("\x00\x06yz", 4);
        if (c.onesegment) server.cork(true);
        server.plain(before);
        server.urgent(c.code);
        server.plain(after);
        if (c.onesegment) server.cork(false);
        usleep(100000);
        server.hangup();
        ASSERT_TRUE(call.wait()) << c.what << ": still running after the server closed";
        EXPECT_EQ(call.out(), before + after) << c.what;
        EXPECT_NE(call.err().find(c.shown), std::string::npos) << c.what << "\n" << call.err();
        EXPECT_EQ(call.exitcode(), c.exit) << c.what << "\n" << call.err();
    }
}

TEST(MorvexCall, a_refusal_just_before_the_close_exits_1) {
    TempDir dir;
    TinyServer server;
    CallRun call;
    call.start(dir, {"-u", "bob", "127.0.0.1", std::to_string(server.port)});
    ASSERT_TRUE(server.accept());
    ASSERT_EQ(server.readname(), std::string("bob\0", 4));
    server.urgent(6);
    server.hangup();
    ASSERT_TRUE(call.wait());
    EXPECT_EQ(call.exitcode(), 1);
    EXPECT_EQ(call.out(), "");
    EXPECT_EQ(call.err(), "status: NOPERMISSION (6)\nmorvex-call: refused: NOPERMISSION (6)\n");
}

TEST(MorvexCall, notices_go_to_standard_error_as_text_and_quiet_silences_them) {
    for (bool quiet : {false, true}) {
        TempDir dir;
        TinyServer server;
        CallRun call;
        std::vector<std::string> args{"-u", "anna", "127.0.0.1", std::to_string(server.port)};
        if (quiet) args.insert(args.begin(), "-q");
        call.start(dir, args);
        ASSERT_TRUE(server.accept());
        server.readname();
        server.urgent(3);
        server.plain(noticeframe("Unable to open file '/x':\nNo such file - exiting !"));
        usleep(50000);
        server.plain(CLOSE);
        server.hangup();
        ASSERT_TRUE(call.wait());
        EXPECT_EQ(call.exitcode(), 2);
        EXPECT_EQ(call.out(), "") << "quiet " << quiet;
        std::string want = quiet ? "morvex-call: dial failed: NOCARRIER (3)\n"
                                 : "status: NOCARRIER (3)\n"
                                   "notice: Unable to open file '/x':\n"
                                   "notice: No such file - exiting !\n"
                                   "morvex-call: dial failed: NOCARRIER (3)\n";
        EXPECT_EQ(call.err(), want) << "quiet " << quiet;
    }
}

TEST(MorvexCall, input_waits_for_the_connection_and_its_end_ends_the_call) {
    TempDir dir;
    TinyServer server;
    CallRun call;
    call.start(dir, {"-u", "anna", "127.0.0.1", std::to_string(server.port)});
    ASSERT_TRUE(call.send("*12345#"));
    ASSERT_TRUE(server.accept());
    ASSERT_EQ(server.readname(), std::string("anna\0", 5));
    // While the call is being dialled, nothing but the name may come: the
    // daemon would throw it away.
    EXPECT_EQ(server.readfor(300), "");
    server.urgent(1);
    EXPECT_EQ(server.readfor(5000, nullptr, "*12345#"), "*12345#");
    server.plain("page");
    ASSERT_TRUE(call.send("more"));
    EXPECT_EQ(server.readfor(5000, nullptr, "more"), "more");
    // The end of standard input closes the sending half; the reply that
    // follows still reaches standard output.
    call.endinput();
    bool closed = false;
    server.readfor(5000, &closed);
    EXPECT_TRUE(closed);
    server.plain("bye");
    server.hangup();
    ASSERT_TRUE(call.wait());
    EXPECT_EQ(call.out(), "pagebye");
    EXPECT_EQ(call.exitcode(), 0) << call.err();
}

TEST(MorvexCall, connection_errors_are_one_line_and_exit_3) {
    TempDir dir;
    // A port that nobody listens on.
    int closedport = freeport();
    {
        CallRun call;
        call.start(dir, {"-u", "anna", "127.0.0.1", std::to_string(closedport)});
        ASSERT_TRUE(call.wait());
        EXPECT_EQ(call.exitcode(), 3);
        EXPECT_EQ(countlines(call.err()), 1) << call.err();
        EXPECT_NE(call.err().find("Connection refused"), std::string::npos) << call.err();
    }
    // Usage errors: no host, a bad port, a name the daemon cannot take.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"127.0.0.1", "notaport"}, {"127.0.0.1", "70000"},
          {"-u", std::string(40, 'n'), "127.0.0.1"}, {"-x", "127.0.0.1"}}) {
        CallRun call;
        call.start(dir, args);
        ASSERT_TRUE(call.wait());
        EXPECT_EQ(call.exitcode(), 3);
        EXPECT_EQ(countlines(call.err()), 1) << call.err();
    }
}

TEST(MorvexCall, an_unknown_host_is_one_line_and_exit_3) {
    // In a network namespace of its own the name cannot be looked up
    // anywhere, so the test sends nothing off this machine.
    if (system("unshare -n true 2>/dev/null") != 0) GTEST_SKIP() << "no network namespaces here";
    TempDir dir;
    CallRun call;
    call.start(dir, {"-u", "anna", "no-such-host.invalid"}, {"unshare", "-n"});
    ASSERT_TRUE(call.wait(30000));
    EXPECT_EQ(call.exitcode(), 3);
    EXPECT_EQ(countlines(call.err()), 1) << call.err();
    EXPECT_NE(call.err().find("no-such-host.invalid"), std::string::npos) << call.err();
}

TEST(MorvexCall, a_server_that_closes_at_once_does_not_hold_it) {
    // Closed after the name: admitted, and then nothing came.
    {
        TempDir dir;
        TinyServer server;
        CallRun call;
        call.start(dir, {"-u", "anna", "127.0.0.1", std::to_string(server.port)});
        ASSERT_TRUE(server.accept());
        ASSERT_EQ(server.readname(), std::string("anna\0", 5));
        server.hangup();
        ASSERT_TRUE(call.wait());
        EXPECT_EQ(call.exitcode(), 2);
        EXPECT_EQ(call.err(), "morvex-call: dial failed: no status came\n");
    }
    // Reset before anything came: a connection error.
    {
        TempDir dir;
        TinyServer server;
        CallRun call;
        call.start(dir, {"-u", "anna", "127.0.0.1", std::to_string(server.port)});
        ASSERT_TRUE(server.accept());
        linger reset{1, 0};
        setsockopt(server.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        server.hangup();
        ASSERT_TRUE(call.wait());
        EXPECT_EQ(call.exitcode(), 3);
        EXPECT_EQ(countlines(call.err()), 1) << call.err();
    }
}

TEST(MorvexCall, refuses_to_write_page_bytes_to_a_terminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    TempDir dir;
    TinyServer server;
    for (bool view : {false, true}) {
        SCOPED_TRACE(view ? "--view, input not a terminal" : "raw output");
        std::string errpath = dir.file(view ? "view.err" : "raw.err");
        std::vector<std::string> words{callbinary(), "-u", "anna", "127.0.0.1", std::to_string(server.port)};
        if (view) words.insert(words.begin() + 1, "--view");
        ChildOptions o;
        o.out = terminal;
        o.errpath = errpath;
        Child call;
        call.exec(words, o);
        ASSERT_NE(call.wait(15000), -1);
        EXPECT_EQ(call.exitcode(), 3);
        std::string err = readfile(errpath);
        EXPECT_EQ(countlines(err), 1) << err;
        if (!view) {
            EXPECT_NE(err.find("--view"), std::string::npos) << err;
            EXPECT_NE(err.find("redirect"), std::string::npos) << err;
        }
        // It refused before calling.
        EXPECT_FALSE(server.accept(300));
    }
    close(terminal);
    close(master);
}

}  // namespace
