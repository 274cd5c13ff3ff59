// One call, more than one line: a script whose first device fails after its
// open. The line given up never ends the call; the line the call keeps is
// the one whose hangup does.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

#include "support/site.h"

using namespace morvextest;

namespace {

// The modem dial of the scripts below, on the line the script opened last.
const char* const DIAL = R"(MorvexSendString "ATZ\r"
if {[MorvexWait 5 "OK\r\n"] ne "OK\r\n"} { return -1 }
MorvexSendString "ATD1\r"
if {[MorvexWait 10 CONNECT] ne "CONNECT"} { return -1 }
MorvexWait 5 "\n"
MorvexSendStatus MODEMCONNECT
return 0
)";

// True when the call's process still runs after ms and no status came.
bool callgoeson(Client& c, pid_t pid, int ms) { return !c.readstatus(ms).has_value() && !ended(pid); }

}  // namespace

// A device that fails after its open (an unsupported speed) must not stay
// the controlling terminal: the device opened next takes that place, so its
// carrier loss gives HANGUP, and the first device's carrier loss does not
// end the call.
TEST(LineChange, ADeviceThatFailsAfterItsOpenDoesNotStayTheControllingTerminal) {
    TempDir dir;
    modemsim::Config first;
    first.devicepath = dir.file(uniquename("first"));
    modemsim::Sim simfirst;
    ASSERT_EQ(simfirst.start(first), 0);
    Site site;
    modemsim::Config cfg;
    cfg.echo = false;
    std::string script = std::string("set MorvexHangupString \"\"\n") +
                         "if {[MorvexOpenDevice $env(MORVEX_FIRST) 14400] != -1} { return -1 }\n"
                         "if {[MorvexOpenDevice $env(MORVEX_DEVICE) 38400] == -1} { return -1 }\n" + DIAL;
    ASSERT_TRUE(site.start({"tester"}, cfg, script, {}, {"MORVEX_FIRST=" + first.devicepath}));
    Client c;
    ASSERT_TRUE(site.dial(c, "tester", 20000)) << site.daemon.log();
    pid_t pid = site.callpid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(site.daemon.waitlog("entering level2")) << site.daemon.log();
    EXPECT_EQ(site.daemon.countlog("Setting baud rate failed failed"), 1) << site.daemon.log();

    simfirst.hangup();  // the failed device's carrier loss
    EXPECT_TRUE(callgoeson(c, pid, 1500)) << site.daemon.log();
    site.sim.hangup();  // the call's own line
    EXPECT_EQ(c.readstatus(10000), StatusCode::HANGUP) << site.daemon.log();
    EXPECT_TRUE(waituntil([&] { return ended(pid); }, 10000));
    std::string acct = site.waitaccounting(20000);
    EXPECT_NE(acct.find(" CONNECTED "), std::string::npos) << acct;
}
