// One call, more than one line: a script that replaces its modem line by a
// TCP line or the other way round, and one whose first device fails after
// its open. The line given up is hung up, closed and released before the
// next one is opened, so its later hangup never ends the call; the line the
// call keeps is the one whose hangup does.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

#include "support/site.h"
#include "tcpservice.h"

using namespace morvextest;
using modemsim::Ending;

namespace {

modemsim::TcpConfig loopbackservice(const std::string& page) {
    modemsim::TcpConfig cfg;
    cfg.bind = "127.0.0.1";
    cfg.pages = {page};
    return cfg;
}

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

// The device is hung up (its hangup string sent), closed and unlocked
// before the connect; its carrier loss afterwards does not touch the call,
// which goes on over the TCP line.
TEST(LineChange, DeviceReplacedByATcpLine) {
    modemsim::TcpService svc;
    ASSERT_EQ(svc.start(loopbackservice("\x0c Seite")), 0) << strerror(errno);
    Site site;
    modemsim::Config cfg;
    cfg.echo = false;
    std::string script = std::string("set MorvexHangupString \"ATH0\\r~\"\n") +
                         "if {[MorvexOpenDevice $env(MORVEX_DEVICE) 38400] == -1} { return -1 }\n"
                         "MorvexSendString \"ATZ\\r\"\n"
                         "if {[MorvexWait 5 \"OK\\r\\n\"] ne \"OK\\r\\n\"} { return -1 }\n"
                         "if {[MorvexOpenTCP 127.0.0.1 $env(MORVEX_TCP_PORT)] == -1} { return -1 }\n"
                         "MorvexSendStatus MODEMCONNECT\n";
    ASSERT_TRUE(site.start({"tester"}, cfg, script, {}, {"MORVEX_TCP_PORT=" + std::to_string(svc.port())}));
    Client c;
    ASSERT_TRUE(site.dial(c, "tester", 20000)) << site.daemon.log();
    pid_t pid = site.callpid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(c.readuntil("Seite", 10000), "\x0c Seite");
    EXPECT_EQ(site.sim.received(), "ATZ\rATH0\r");
    EXPECT_TRUE(site.sim.waitcloses(1, 1000));
    EXPECT_FALSE(holdslock(site.device, pid));
    std::string log = site.daemon.log();
    std::size_t unlocked = log.find("unlocking " + site.device);
    std::size_t connected = log.find("MorvexOpenTCP: 127.0.0.1:" + std::to_string(svc.port()) + ": connected");
    ASSERT_NE(unlocked, std::string::npos) << log;
    ASSERT_NE(connected, std::string::npos) << log;
    EXPECT_LT(unlocked, connected) << "the device was released after the connect";

    site.sim.hangup();  // the old line's carrier loss
    EXPECT_TRUE(callgoeson(c, pid, 1500)) << site.daemon.log();
    ASSERT_TRUE(c.sendbytes("*7#"));
    EXPECT_TRUE(svc.waitfor(1, "*7#", 10000));
    c.close();
    std::string acct = site.waitaccounting(20000);
    EXPECT_NE(acct.find(" CONNECTED "), std::string::npos) << acct;
    EXPECT_TRUE(svc.waitclosed(1, 10000));
    EXPECT_EQ(svc.received(1), "*7#");
}

// The TCP line is closed (nothing sent to the service) before the device is
// opened; the device then is the controlling terminal, so its carrier loss
// ends the call as a hangup.
TEST(LineChange, TcpLineReplacedByADevice) {
    modemsim::TcpService svc;
    ASSERT_EQ(svc.start(loopbackservice("not for the caller")), 0) << strerror(errno);
    Site site;
    modemsim::Config cfg;
    cfg.echo = false;
    std::string script = std::string("set MorvexHangupString \"\"\n") +
                         "if {[MorvexOpenTCP 127.0.0.1 $env(MORVEX_TCP_PORT)] == -1} { return -1 }\n"
                         "MorvexSleep 5\n"
                         "if {[MorvexOpenDevice $env(MORVEX_DEVICE) 38400] == -1} { return -1 }\n" +
                         DIAL;
    ASSERT_TRUE(site.start({"tester"}, cfg, script, {}, {"MORVEX_TCP_PORT=" + std::to_string(svc.port())}));
    Client c;
    ASSERT_TRUE(site.dial(c, "tester", 20000)) << site.daemon.log();
    pid_t pid = site.callpid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(svc.waitclosed(1, 5000));
    EXPECT_EQ(svc.ending(1), Ending::PEERCLOSED);
    EXPECT_EQ(svc.received(1), "");
    EXPECT_TRUE(holdslock(site.device, pid));
    EXPECT_TRUE(site.daemon.waitlog("entering level2")) << site.daemon.log();
    EXPECT_EQ(c.stream.find("not for the caller"), std::string::npos);

    site.sim.hangup();
    EXPECT_EQ(c.readstatus(10000), StatusCode::HANGUP) << site.daemon.log();
    EXPECT_TRUE(waituntil([&] { return ended(pid); }, 10000));
    EXPECT_EQ(site.daemon.countlog("Disconnect pid: " + std::to_string(pid) + " signal: 1\n"), 1);
    std::string acct = site.waitaccounting(20000);
    EXPECT_NE(acct.find(" CONNECTED "), std::string::npos) << acct;
}

// A TCP open that fails after a device was open leaves no line open: the
// device is already hung up and released while the script goes on, and
// the script's success without a line is "No device !".
TEST(LineChange, AFailedTcpOpenLeavesNoLineOpen) {
    int closed = freeport();
    Site site;
    std::string script = std::string("set MorvexHangupString \"\"\n") +
                         "MorvexOpenDevice $env(MORVEX_DEVICE) 38400\n"
                         "set fd [MorvexOpenTCP 127.0.0.1 " + std::to_string(closed) + " 5]\n" +
                         "MorvexSendToClient \"$fd $MorvexOpenTCPError\\n\"\n"
                         "MorvexSleep 30\n"
                         "return 0\n";
    ASSERT_TRUE(site.start({"tester"}, modemsim::Config{}, script));
    Client c;
    ASSERT_TRUE(c.connect(site.port) && c.sendname("tester"));
    EXPECT_EQ(c.readuntil("\n", 15000), "-1 REFUSED\n");
    pid_t pid = site.callpid();
    EXPECT_TRUE(site.sim.waitcloses(1, 1000));
    EXPECT_FALSE(holdslock(site.device, pid));
    EXPECT_TRUE(site.daemon.waitlog("No device !", 15000)) << site.daemon.log();
    EXPECT_NE(site.waitaccounting(20000), "");
}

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
