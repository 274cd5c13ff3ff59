// Init scripts run by the real daemon against the modem simulator: the
// example script's outcomes as the client and the accounting file see them,
// a line made ready for the relay, the script's view of the status, a client
// that leaves during a wait, and the script's hangup string at the hangup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "line/line.h"
#include "modemsim.h"
#include "scriptchild.h"
#include "support/harness.h"

namespace {

constexpr int MODEMCONNECT = 1;

std::string examplescript() { return morvextest::readfile(morvextest::sourcedir() + "/examples/init.tcl"); }

// The daemon on a free port with an init script, a users file that admits
// "tester" from localhost without identd, and its own accounting file.
struct Site {
    morvextest::TempDir dir;
    morvextest::Daemon daemon;
    modemsim::Sim sim;
    int port = morvextest::freeport();
    std::string accounting = dir.file("accounting");

    bool start(const std::string& script, const modemsim::Config& simconfig) {
        modemsim::Config cfg = simconfig;
        cfg.devicepath = dir.file(morvextest::uniquename("modem"));
        if (sim.start(cfg) != 0) return false;
        std::string init = dir.write("init.tcl", script);
        std::string users = dir.write("users", "@localhost UNSECURE\ntester\n");
        daemon.start({"-d", "-p", std::to_string(port), "-i", init, "-u", users, "-l", accounting},
                     dir.file("daemon.log"), -1, -1, {"MORVEX_DEVICE=" + sim.device()});
        return true;
    }
    bool call(morvextest::Client& c) { return c.connect(port) && c.sendname("tester"); }
    // The accounting line once it is written ("" when none came in time).
    std::string accountingline(int timeoutms = 20000) {
        if (!scripttest::waitfile(accounting, "\n", timeoutms)) return "";
        return morvextest::readfile(accounting);
    }
    ~Site() {
        daemon.stop(SIGTERM, 20000);
        sim.stop();
    }
};

// The line's CLOCAL flag as the slave shows it, waited for up to timeoutms
// to become clear. True when it did.
bool clocalcleared(const std::string& slave, int timeoutms) {
    int fd = open(slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) return false;
    long deadline = morvextest::nowms() + timeoutms;
    bool cleared = false;
    while (!cleared && morvextest::nowms() < deadline) {
        termios t{};
        if (tcgetattr(fd, &t) == 0 && (t.c_cflag & CLOCAL) == 0) cleared = true;
        else usleep(50000);
    }
    close(fd);
    return cleared;
}

}  // namespace

TEST(DaemonDial, TheExampleScriptConnectsAndLeavesNoModemTextForTheRelay) {
    Site site;
    modemsim::Config cfg;
    cfg.dialanswer = "CONNECT 38400";
    ASSERT_TRUE(site.start(examplescript(), cfg));
    morvextest::Client c;
    ASSERT_TRUE(site.call(c));
    EXPECT_EQ(c.readstatus(20000), MODEMCONNECT);
    ASSERT_TRUE(site.daemon.waitlog("interp result: 0", 10000)) << site.daemon.log();
    EXPECT_TRUE(clocalcleared(site.sim.slavepath(), 5000));
    EXPECT_TRUE(site.sim.waitfor("ATZ\r", 1000));
    EXPECT_TRUE(site.sim.waitfor("ATDT01910\r", 1000));
    // the tail of the CONNECT line was taken off the line by the script
    std::string seen = c.readall(1500);
    EXPECT_EQ(seen.find("38400"), std::string::npos) << modemsim::printable(seen);

    c.close();
    std::string line = site.accountingline();
    EXPECT_NE(line.find("CONNECTED"), std::string::npos) << line;
    // the example's hangup string, with its longer pauses, took the modem
    // out of the call before ATH0
    EXPECT_TRUE(site.sim.waitfor("+++", 1000));
    EXPECT_TRUE(site.sim.waitmode(modemsim::Mode::COMMAND, 5000));
    EXPECT_TRUE(site.sim.waitfor("ATH0\r", 1000)) << modemsim::printable(site.sim.received());
}

TEST(DaemonDial, TheExampleScriptReportsEveryFailedDial) {
    struct Row {
        std::string answer;  // the simulator's answer to the dial
        int status;          // the status byte the client gets
        std::string text;    // the accounting line's outcome
    };
    std::vector<Row> rows = {
        {"BUSY", 4, "LINE BUSY"},
        {"NO CARRIER", 3, "NO CARRIER"},
        {"NO DIALTONE", 5, "NO DIALTONE"},
        {"", 7, "TIMEOUT"},  // the modem stays silent
    };
    std::string script = examplescript();
    std::size_t at = script.find("set dialwait 60");
    ASSERT_NE(at, std::string::npos);
    script.replace(at, 15, "set dialwait 2");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        Site site;
        modemsim::Config cfg;
        cfg.dialanswer = row.answer;
        ASSERT_TRUE(site.start(script, cfg));
        morvextest::Client c;
        ASSERT_TRUE(site.call(c));
        EXPECT_EQ(c.readstatus(20000), row.status);
        std::string line = site.accountingline();
        EXPECT_NE(line.find(row.text), std::string::npos) << line;
        EXPECT_TRUE(site.daemon.waitlog("Dial failed", 1000)) << site.daemon.log();
        EXPECT_TRUE(c.waitclosed(5000));
    }
}

TEST(DaemonDial, AScriptEndingInAMatchedAnswerGetsItsLineReady) {
    // The second row opens the ISDN line first: the later modem line counts.
    // (the trailing pause lets the modem read XY before the hangup's flush)
    const std::string dial =
        "set MorvexHangupString \"~XY\\r~\"\n"
        "MorvexOpenDevice $env(MORVEX_DEVICE) 38400\n"
        "MorvexSendString \"ATZ\\r\"\n"
        "MorvexWait 5 OK\n";
    for (const std::string& script : {dial, "MorvexOpenISDN dev port\n" + dial}) {
        SCOPED_TRACE(script);
        Site site;
        ASSERT_TRUE(site.start(script, modemsim::Config{}));
        morvextest::Client c;
        ASSERT_TRUE(site.call(c));
        ASSERT_TRUE(site.daemon.waitlog("interp result: OK", 10000)) << site.daemon.log();
        EXPECT_TRUE(clocalcleared(site.sim.slavepath(), 5000));
        c.close();
        std::string line = site.accountingline();
        EXPECT_NE(line.find("CONNECTED"), std::string::npos) << line;
        // the hangup sent the script's string, not the default
        std::string received = site.sim.received();
        EXPECT_NE(received.find("ATZ\rXY\r"), std::string::npos) << modemsim::printable(received);
        EXPECT_EQ(received.find("+++"), std::string::npos) << modemsim::printable(received);
    }
}

TEST(DaemonDial, TheScriptSeesTheStatusTheDaemonSet) {
    Site site;
    // 14400 is no speed of the line: the open fails and says so.
    ASSERT_TRUE(site.start("set fd [MorvexOpenDevice $env(MORVEX_DEVICE) 14400]\n"
                           "MorvexSendToClient \"$fd $MorvexStatus\\n\"\n"
                           "return -1\n",
                           modemsim::Config{}));
    morvextest::Client c;
    ASSERT_TRUE(site.call(c));
    EXPECT_EQ(c.readuntil("\n", 10000), "-1 MODEMOPENFAIL\n");
    std::string line = site.accountingline();
    EXPECT_NE(line.find("MODEM BUSY"), std::string::npos) << line;
}

TEST(DaemonDial, AClientThatLeavesDuringAWaitEndsTheCallAborted) {
    Site site;
    modemsim::Config cfg;
    cfg.dialdelayms = 60000;  // the modem takes its time
    ASSERT_TRUE(site.start(examplescript(), cfg));
    morvextest::Client c;
    ASSERT_TRUE(site.call(c));
    ASSERT_TRUE(site.daemon.waitlog("Waitconnect: wait 60s for connection", 15000))
        << site.daemon.log();
    c.sendbytes("typed ahead");  // dropped, the wait goes on
    usleep(300000);
    EXPECT_EQ(site.daemon.countlog("Disconnect pid"), 0);
    c.close();
    std::string line = site.accountingline();
    EXPECT_NE(line.find("ABORTED"), std::string::npos) << line;
    EXPECT_TRUE(site.daemon.waitlog("status 2: ABORT", 1000));
    EXPECT_EQ(site.daemon.countlog("Disconnect pid"), 1);
}

TEST(DaemonDial, OpeningTheIsdnLineReleasesAModemLineOpenedBefore) {
    Site site;
    ASSERT_TRUE(site.start("MorvexOpenDevice $env(MORVEX_DEVICE) 38400\n"
                           "MorvexOpenISDN dev port\n"
                           "MorvexSendToClient \"$MorvexStatus\\n\"\n"
                           "MorvexSleep 50\n",
                           modemsim::Config{}));
    morvextest::Client c;
    ASSERT_TRUE(site.call(c));
    EXPECT_EQ(c.readuntil("\n", 15000), "ISDNOPENFAIL\n");
    // while the script still runs, the modem line is already hung up and free
    EXPECT_TRUE(site.sim.waitcloses(1, 1000));
    EXPECT_NE(access(lockname(site.sim.device().c_str()), F_OK), 0);
    std::string line = site.accountingline();
    EXPECT_NE(line.find("ISDN OPENFAIL"), std::string::npos) << line;
    EXPECT_FALSE(site.daemon.waitlog("No device !", 100));
}
