// A hangup while the script still runs, once the call has taken its line:
// the carrier lost (the modem simulator closing its side) or a SIGHUP sent
// to the call's process. The call ends through its teardown: the status
// HANGUP to the client, the lock file removed and one accounting line
// saying "HANGUP". A SIGHUP before any line was taken still just ends the
// process (that case is in the lifecycle tests).
#include <gtest/gtest.h>

#include <csignal>

#include "support/site.h"

namespace {

using namespace morvextest;

TEST(DialHangup, AHangupAfterTheLineIsTakenEndsTheCallThroughItsTeardown) {
    const char* script = R"(set MorvexHangupString ""
if {[MorvexOpenDevice $env(MORVEX_DEVICE) 38400] == -1} { return -1 }
MorvexSendToClient "line taken\n"
MorvexSleep 300
MorvexSendStatus MODEMCONNECT
return 0
)";
    for (bool carrier : {true, false}) {
        SCOPED_TRACE(carrier ? "carrier lost" : "SIGHUP sent");
        Site site;
        ASSERT_TRUE(site.start({"anna"}, modemsim::Config{}, script));
        Client c;
        ASSERT_TRUE(c.connect(site.port));
        ASSERT_TRUE(c.sendname("anna"));
        ASSERT_NE(c.readuntil("line taken", 20000).find("line taken"), std::string::npos) << site.daemon.log();
        pid_t pid = site.callpid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(holdslock(site.device, pid));
        if (carrier)
            site.sim.hangup();
        else
            kill(pid, SIGHUP);
        EXPECT_EQ(c.readstatus(10000), StatusCode::HANGUP);
        EXPECT_TRUE(c.waitclosed(10000));
        ASSERT_TRUE(waituntil([&] { return ended(pid); }, 10000));
        EXPECT_FALSE(holdslock(site.device, pid));
        EXPECT_EQ(site.daemon.countlog("Disconnect pid: " + std::to_string(pid) + " signal: 1\n"), 1);
        std::string acct = site.accountingtext();
        EXPECT_EQ(countlines(acct), 1) << acct;
        EXPECT_NE(acct.find(" HANGUP "), std::string::npos) << acct;
    }
}

}  // namespace

namespace {

// SIGTERM during the dial, before any line was taken, starts the teardown
// and its six-second notice; a SIGHUP in the middle of that notice must not
// end the process with the call unaccounted.
TEST(DialHangup, ASighupDuringTheNoticeOfATeardownBeforeTheLineIsIgnored) {
    Site site;
    ASSERT_TRUE(site.start({"anna"}, modemsim::Config{}, "MorvexSendToClient waiting\nMorvexSleep 300\nreturn -1\n"));
    Client c;
    ASSERT_TRUE(c.connect(site.port));
    ASSERT_TRUE(c.sendname("anna"));
    ASSERT_NE(c.readuntil("waiting", 20000).find("waiting"), std::string::npos) << site.daemon.log();
    pid_t pid = site.callpid();
    ASSERT_GT(pid, 0);
    std::string p = std::to_string(pid);
    kill(pid, SIGTERM);
    ASSERT_TRUE(site.daemon.waitlog("Disconnect pid: " + p + " signal: 15\n"));
    usleep(500000);
    kill(pid, SIGHUP);
    EXPECT_EQ(c.readall(20000), morvextest::noticeframe("Server killed !\n") + std::string("\x1f\x2f\x42\x00", 4));
    ASSERT_TRUE(waituntil([&] { return ended(pid); }, 20000));
    EXPECT_EQ(site.daemon.countlog("Child exit pid: " + p + "\n"), 1) << site.daemon.log();
    std::string acct = site.accountingtext();
    EXPECT_EQ(accountinglines(acct, "anna"), 1) << acct;
}

}  // namespace
