// The service units' command lines, run as systemd would run them: the
// standalone unit's daemon in the foreground, and the super-server units
// through systemd-socket-activate, which hands each accepted connection over
// as standard input and output, as the socket unit with Accept=yes does.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "programs.h"
#include "support/harness.h"
#include "support/netns.h"

using namespace morvextest;

namespace {

// The unit's ExecStart as words, with the daemon under test in place of the
// installed one and the test's files in place of the site's.
std::vector<std::string> commandline(const Unit& unit, const TempDir& dir, int port) {
    auto it = unit.find("ExecStart");
    if (it == unit.end()) return {};
    std::istringstream in(it->second);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) {
        if (words.empty()) w = daemonbinary();
        else if (w.rfind("-i", 0) == 0) w = "-i" + dir.file("init.tcl");
        else if (w.rfind("-u", 0) == 0) w = "-u" + dir.file("users");
        else if (w.rfind("-l", 0) == 0) w = "-l" + dir.file("calls.log");
        else if (w.rfind("-p", 0) == 0) w = "-p" + std::to_string(port);
        words.push_back(w);
    }
    return words;
}

TEST(ServiceUnits, the_standalone_unit_runs_the_daemon_in_the_foreground) {
    Unit unit = readunit("morvex.service");
    EXPECT_EQ(unit["Type"], "simple");
    EXPECT_EQ(unit["StandardError"], "journal");
    TempDir dir;
    dir.write("init.tcl", "return -1\n");
    dir.write("users", "");
    int port = freeport();
    std::vector<std::string> words = commandline(unit, dir, port);
    ASSERT_GE(words.size(), 2u);
    Daemon daemon;
    daemon.start(std::vector<std::string>(words.begin() + 1, words.end()), dir.file("stderr"));
    Client client;
    ASSERT_TRUE(client.connect(port, 10000)) << daemon.log();
    ASSERT_TRUE(client.sendname("anna"));
    EXPECT_EQ(client.readstatus(), StatusCode::NOPERMISSION);
    EXPECT_TRUE(client.waitclosed());
    // Still the same process, in the foreground, until systemd stops it.
    int status = daemon.stop(SIGTERM);
    ASSERT_NE(status, -1) << daemon.log();
    EXPECT_TRUE(exitcode(status) == 0) << daemon.log();
}

struct SuperCase {
    const char* what;
    const char* users;
    const char* script;
    int exit;             // of morvex-call
    const char* shown;    // on its standard error
    const char* account;  // in the accounting file ("" for no line)
    const char* logged;   // in the syslog records
};

TEST(ServiceUnits, the_socket_units_serve_each_connection_in_a_daemon_of_its_own) {
    Unit socket = readunit("morvex.socket");
    Unit service = readunit("morvex@.service");
    EXPECT_EQ(socket["Accept"], "yes");
    EXPECT_EQ(service["StandardInput"], "socket");
    if (system("systemd-socket-activate --help >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-socket-activate is not installed";

    const std::vector<SuperCase> cases{
        {"an empty users file refuses", "", "return -1\n", 1, "status: NOPERMISSION (6)", "",
         "anna@localhost - no permission -"},
        {"the script reports a busy line", "@localhost UNSECURE\nanna\n",
         "MorvexSendStatus BUSY\nreturn -1\n", 2, "status: BUSY (4)", "LINE BUSY",
         "status 4: BUSY"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("init.tcl", c.script);
        dir.write("users", c.users);
        int port = freeport();
        std::vector<std::string> words = commandline(service, dir, port);
        ASSERT_GE(words.size(), 2u);
        // Debug output, so that the status changes reach the log as well.
        words.push_back("-d");
        std::vector<std::string> activate{"systemd-socket-activate", "--inetd", "-a", "-l",
                                          "127.0.0.1:" + std::to_string(port)};
        activate.insert(activate.end(), words.begin(), words.end());

        // The daemons log to syslog: give them a /dev/log of their own.
        std::string records, skip;
        bool ran = withsyslog(
            dir,
            [&](int) {
                // In a process group of its own, so that the daemons it
                // starts are ended with it.
                Child activator;
                ChildOptions o;
                o.errpath = dir.file("activator.log");
                o.outpath = "/dev/null";
                o.group = true;
                activator.exec(activate, o);
                // It says when it listens.
                waitfile(dir.file("activator.log"), "Listening on", 10000);
                CallRun call;
                call.start(dir, {"-u", "anna", "127.0.0.1", std::to_string(port)});
                call.wait(20000);
                dir.write("exit", std::to_string(call.exitcode()));
                dir.write("err", call.err());
            },
            records, skip);
        if (!ran) GTEST_SKIP() << skip;
        EXPECT_EQ(readfile(dir.file("exit")), std::to_string(c.exit)) << c.what << "\n"
                                                                       << readfile(dir.file("err"));
        EXPECT_NE(readfile(dir.file("err")).find(c.shown), std::string::npos) << c.what;
        std::string account = readfile(dir.file("calls.log"));
        if (*c.account == '\0') EXPECT_EQ(account, "") << c.what;
        else EXPECT_NE(account.find(c.account), std::string::npos) << c.what << "\n" << account;
        EXPECT_NE(records.find(c.logged), std::string::npos) << c.what << "\n" << records;
    }
}

// What systemd-analyze with args says (standard output and error) and its
// exit status (-1 when it did not run or end in time).
std::pair<std::string, int> analyze(std::vector<std::string> args) {
    args.insert(args.begin(), "systemd-analyze");
    std::string said;
    int status = runprogram(args, &said, -1, 60000);
    return {said, status};
}

// systemd's own checks: verify has nothing to say about the units (with
// the daemon under test at their ExecStart path), and security rates each
// service unit 2.0 or lower. systemd 252 takes --threshold in tenths of the
// level it prints, so 2.0 is --threshold=20; the level printed is checked
// as well.
TEST(ServiceUnits, systemd_accepts_the_units_and_rates_the_services_safe) {
    if (analyze({"--version"}).second != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir dir;
    std::vector<std::string> files;
    for (const char* name : {"morvex.service", "morvex@.service", "morvex.socket"}) {
        std::string text = readfile(sourcedir() + "/contrib/systemd/" + name);
        // The socket unit names no program.
        if (auto at = text.find("/usr/sbin/morvex"); at != std::string::npos) text.replace(at, 16, daemonbinary());
        files.push_back(dir.write(name, text));
    }
    std::vector<std::string> verify{"verify", "--man=no"};
    verify.insert(verify.end(), files.begin(), files.end());
    auto [said, status] = analyze(verify);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "");
    for (const char* name : {"morvex.service", "morvex@.service"}) {
        auto [report, rated] = analyze({"security", "--offline=true", "--threshold=20", dir.file(name)});
        EXPECT_EQ(rated, 0) << report;
        auto at = report.find("Overall exposure level");
        ASSERT_NE(at, std::string::npos) << report;
        std::string level = report.substr(at, report.find('\n', at) - at);
        printf("%s\n", level.c_str());
        EXPECT_LE(atof(level.substr(level.find(": ") + 2).c_str()), 2.0) << level;
    }
}

}  // namespace
