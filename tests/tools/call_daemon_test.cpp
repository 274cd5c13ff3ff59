// morvex-call against the real daemon, dialling the modem simulator with the
// example init script: a whole call with the pages on standard output, a
// refused caller, a busy line and a notice.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "callrun.h"
#include "level2service.h"
#include "modemsim.h"
#include "support/harness.h"

using namespace morvextest;

namespace {

bool waituntil(const std::function<bool()>& ok, int timeoutms) {
    long deadline = nowms() + timeoutms;
    while (!ok()) {
        if (nowms() >= deadline) return false;
        usleep(20000);
    }
    return true;
}

// True when a socket listens on the TCP port (any IPv4 address).
bool listening(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[16];
    snprintf(want, sizeof want, ":%04X ", port);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        if (state == "0A" && (local + " ").find(want) != std::string::npos) return true;
    }
    return false;
}

// The daemon with the example init script pointed at the simulator; the
// users file admits "tester" from localhost without identd.
struct Site {
    TempDir dir;
    Daemon daemon;
    modemsim::Sim sim;
    std::shared_ptr<modemsim::Level2Log> service = std::make_shared<modemsim::Level2Log>();
    int port = freeport();
    std::string accounting = dir.file("accounting");

    bool start(const std::string& dialanswer, const std::vector<std::string>& pages = {}) {
        modemsim::Level2Options opts;
        opts.pages = pages;
        opts.ready = [this] { return daemon.countlog("entering level2") > 0; };
        opts.acktimeoutms = 20000;
        modemsim::Config cfg;
        cfg.devicepath = dir.file(uniquename("modem"));
        cfg.dialanswer = dialanswer;
        cfg.service = modemsim::level2service(std::move(opts), service);
        if (sim.start(cfg) != 0) return false;
        std::string init = dir.write("init.tcl", readfile(sourcedir() + "/examples/init.tcl"));
        std::string users = dir.write("users", "@localhost UNSECURE\ntester\n");
        daemon.start({"-d", "-p", std::to_string(port), "-i", init, "-u", users, "-l", accounting},
                     dir.file("daemon.log"), -1, -1, {"MORVEX_DEVICE=" + sim.device()});
        return true;
    }
    // Starts morvex-call once the daemon listens (a call before that would
    // meet a refused connection).
    void call(CallRun& run, const std::string& user) {
        waituntil([this] { return listening(port); }, 10000);
        run.start(dir, {"-u", user, "127.0.0.1", std::to_string(port)});
    }
    ~Site() {
        daemon.stop(SIGTERM, 20000);
        sim.stop();
    }
};

std::string concat(const std::vector<std::string>& pages) {
    std::string all;
    for (const auto& p : pages) all += p;
    return all;
}

TEST(MorvexCallWithDaemon, a_whole_call_puts_the_pages_on_standard_output) {
    std::vector<std::string> pages = modemsim::loadpages(sourcedir() + "/examples/pages");
    ASSERT_FALSE(pages.empty());
    Site site;
    ASSERT_TRUE(site.start("CONNECT 9600", pages));
    CallRun run;
    site.call(run, "tester");
    const std::string want = concat(pages);
    EXPECT_TRUE(waituntil([&] { return run.out().size() >= want.size(); }, 60000))
        << site.daemon.log();
    EXPECT_TRUE(waituntil([&] { return site.service->done(); }, 30000));
    // Keystrokes reach the service once the call is up.
    ASSERT_TRUE(run.send("*0#"));
    EXPECT_TRUE(waituntil([&] { return site.service->othercopy().find("*0#") != std::string::npos; },
                          10000));
    // The end of the input ends the call.
    run.endinput();
    ASSERT_TRUE(run.wait(30000));
    EXPECT_EQ(run.exitcode(), 0) << run.err();
    EXPECT_EQ(run.out(), want);
    EXPECT_EQ(run.err(), "status: MODEMCONNECT (1)\n");
    EXPECT_TRUE(waituntil([&] { return readfile(site.accounting).find("CONNECTED") != std::string::npos; },
                          30000));
}

TEST(MorvexCallWithDaemon, refused_and_busy_calls_name_their_status) {
    struct Case {
        const char* what;
        const char* user;
        const char* answer;
        int exit;
        const char* err;
    };
    const std::vector<Case> cases{
        {"a caller the users file does not list", "stranger", "CONNECT 9600", 1,
         "status: NOPERMISSION (6)\nmorvex-call: refused: NOPERMISSION (6)\n"},
        {"a busy line", "tester", "BUSY", 2, "status: BUSY (4)\nmorvex-call: dial failed: BUSY (4)\n"},
        {"no carrier", "tester", "NO CARRIER", 2,
         "status: NOCARRIER (3)\nmorvex-call: dial failed: NOCARRIER (3)\n"},
    };
    for (const auto& c : cases) {
        Site site;
        ASSERT_TRUE(site.start(c.answer));
        CallRun run;
        site.call(run, c.user);
        ASSERT_TRUE(run.wait(60000)) << c.what;
        EXPECT_EQ(run.exitcode(), c.exit) << c.what;
        EXPECT_EQ(run.err(), c.err) << c.what;
        EXPECT_EQ(run.out(), "") << c.what;
    }
}

TEST(MorvexCallWithDaemon, a_notice_during_the_call_is_shown_as_text) {
    Site site;
    ASSERT_TRUE(site.start("CONNECT 9600", {"page"}));
    CallRun run;
    site.call(run, "tester");
    ASSERT_TRUE(waituntil([&] { return run.out() == "page"; }, 60000)) << site.daemon.log();
    // The operator stops the call's process: the caller is told why.
    std::ifstream kids("/proc/" + std::to_string(site.daemon.pid) + "/task/" +
                       std::to_string(site.daemon.pid) + "/children");
    pid_t child = -1;
    ASSERT_TRUE(kids >> child);
    ASSERT_EQ(kill(child, SIGTERM), 0);
    ASSERT_TRUE(run.wait(60000));
    EXPECT_EQ(run.exitcode(), 0) << run.err();
    EXPECT_EQ(run.out(), "page");
    EXPECT_EQ(run.err(), "status: MODEMCONNECT (1)\nnotice: Server killed !\n");
}

}  // namespace
