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

#include "programs.h"
#include "support/site.h"

using namespace morvextest;

namespace {

// Starts morvex-call as user against the site.
void callsite(CallRun& run, Site& site, const std::string& user) {
    run.start(site.dir, {"-u", user, "127.0.0.1", std::to_string(site.port)});
}

// A site whose example script's dial is answered with answer, the service
// sending pages once the call is up.
bool startsite(Site& site, const std::string& answer, const std::vector<std::string>& pages = {}) {
    modemsim::Level2Options opts;
    opts.pages = pages;
    return site.startservice({"tester"}, opts, answer);
}

std::string concat(const std::vector<std::string>& pages) {
    std::string all;
    for (const auto& p : pages) all += p;
    return all;
}

TEST(MorvexCallWithDaemon, a_whole_call_puts_the_pages_on_standard_output) {
    std::vector<std::string> pages = modemsim::loadpages(sourcedir() + "/examples/pages");
    ASSERT_FALSE(pages.empty());
    Site site;
    ASSERT_TRUE(startsite(site, "CONNECT 9600", pages));
    CallRun run;
    callsite(run, site, "tester");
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
        ASSERT_TRUE(startsite(site, c.answer));
        CallRun run;
        callsite(run, site, c.user);
        ASSERT_TRUE(run.wait(60000)) << c.what;
        EXPECT_EQ(run.exitcode(), c.exit) << c.what;
        EXPECT_EQ(run.err(), c.err) << c.what;
        EXPECT_EQ(run.out(), "") << c.what;
    }
}

TEST(MorvexCallWithDaemon, a_notice_during_the_call_is_shown_as_text) {
    Site site;
    ASSERT_TRUE(startsite(site, "CONNECT 9600", {"page"}));
    CallRun run;
    callsite(run, site, "tester");
    ASSERT_TRUE(waituntil([&] { return run.out() == "page"; }, 60000)) << site.daemon.log();
    // The operator stops the call's process: the caller is told why.
    pid_t child = site.callpid();
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGTERM), 0);
    ASSERT_TRUE(run.wait(60000));
    EXPECT_EQ(run.exitcode(), 0) << run.err();
    EXPECT_EQ(run.out(), "page");
    EXPECT_EQ(run.err(), "status: MODEMCONNECT (1)\nnotice: Server killed !\n");
}

}  // namespace
