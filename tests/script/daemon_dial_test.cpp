// Init scripts run by the real daemon against the modem simulator: the
// example script's outcomes as the client and the accounting file see them,
// a line made ready for the relay, the script's view of the status, a client
// that leaves during a wait, the script's hangup string at the hangup, a
// page sent with CONNECT in transparent mode, and the pool script.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "line/line.h"
#include "support/site.h"

namespace {

using namespace morvextest;

// The line's CLOCAL flag as the slave shows it, waited for up to timeoutms
// to become clear. True when it did.
bool clocalcleared(const std::string& slave, int timeoutms) {
    int fd = open(slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) return false;
    bool cleared = waituntil(
        [fd] {
            termios t{};
            return tcgetattr(fd, &t) == 0 && (t.c_cflag & CLOCAL) == 0;
        },
        timeoutms);
    close(fd);
    return cleared;
}

}  // namespace

TEST(DaemonDial, TheExampleScriptConnectsAndLeavesNoModemTextForTheRelay) {
    Site site;
    modemsim::Config cfg;
    cfg.dialanswer = "CONNECT 38400";
    ASSERT_TRUE(site.start({"tester"}, cfg, examplescript()));
    Client c;
    ASSERT_TRUE(c.connect(site.port) && c.sendname("tester"));
    EXPECT_EQ(c.readstatus(20000), StatusCode::MODEMCONNECT);
    ASSERT_TRUE(site.daemon.waitlog("interp result: 0", 10000)) << site.daemon.log();
    EXPECT_TRUE(clocalcleared(site.sim.slavepath(), 5000));
    EXPECT_TRUE(site.sim.waitfor("ATZ\r", 1000));
    EXPECT_TRUE(site.sim.waitfor("ATDT01910\r", 1000));
    // the tail of the CONNECT line was taken off the line by the script
    std::string seen = c.readall(1500);
    EXPECT_EQ(seen.find("38400"), std::string::npos) << modemsim::printable(seen);

    c.close();
    std::string line = site.waitaccounting(20000);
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
        StatusCode status;   // the status byte the client gets
        std::string text;    // the accounting line's outcome
    };
    std::vector<Row> rows = {
        {"BUSY", StatusCode::BUSY, "LINE BUSY"},
        {"NO CARRIER", StatusCode::NOCARRIER, "NO CARRIER"},
        {"NO DIALTONE", StatusCode::NODIALTONE, "NO DIALTONE"},
        {"", StatusCode::TIMEOUT, "TIMEOUT"},  // the modem stays silent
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
        ASSERT_TRUE(site.start({"tester"}, cfg, script));
        Client c;
        ASSERT_TRUE(c.connect(site.port) && c.sendname("tester"));
        EXPECT_EQ(c.readstatus(20000), row.status);
        std::string line = site.waitaccounting(20000);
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
        ASSERT_TRUE(site.start({"tester"}, modemsim::Config{}, script));
        Client c;
        ASSERT_TRUE(c.connect(site.port) && c.sendname("tester"));
        ASSERT_TRUE(site.daemon.waitlog("interp result: OK", 10000)) << site.daemon.log();
        EXPECT_TRUE(clocalcleared(site.sim.slavepath(), 5000));
        c.close();
        std::string line = site.waitaccounting(20000);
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
    ASSERT_TRUE(site.start({"tester"}, modemsim::Config{},
                           "set fd [MorvexOpenDevice $env(MORVEX_DEVICE) 14400]\n"
                           "MorvexSendToClient \"$fd $MorvexStatus\\n\"\n"
                           "return -1\n"));
    Client c;
    ASSERT_TRUE(c.connect(site.port) && c.sendname("tester"));
    EXPECT_EQ(c.readuntil("\n", 10000), "-1 MODEMOPENFAIL\n");
    std::string line = site.waitaccounting(20000);
    EXPECT_NE(line.find("MODEM BUSY"), std::string::npos) << line;
}

// Tcl's exit in the script ends the call as a failed dial: through the one
// teardown, so a line the script opened is hung up and its lock removed,
// the client gets no MODEMCONNECT and the accounting line shows the status
// as it stood.
TEST(DaemonDial, ExitInTheScriptEndsTheCallAsAFailedDial) {
    // (the hangup string's trailing pause lets the modem read ATH0 before
    // the hangup flushes the line)
    const std::string open =
        "set MorvexHangupString \"ATH0\\r~\"\n"
        "MorvexOpenDevice $env(MORVEX_DEVICE) 38400\n"
        "MorvexSendString \"ATZ\\r\"\n";
    struct Row {
        std::string script;
        std::string outcome;  // the accounting line's outcome
        bool line;            // the script had opened the line
    } rows[] = {
        {open + "MorvexSendStatus BUSY\nexit 3\n", "LINE BUSY", true},
        {open + "catch {exit 0}\nreturn 0\n", "???", true},
        {"exit 1\n", "???", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        Site site;
        ASSERT_TRUE(site.start({"tester"}, modemsim::Config{}, row.script));
        Client c;
        ASSERT_TRUE(c.connect(site.port) && c.sendname("tester"));
        std::string line = site.waitaccounting(20000);
        EXPECT_NE(line.find("  " + row.outcome + "  "), std::string::npos) << line << site.daemon.log();
        EXPECT_EQ(countlines(line), 1) << line;
        EXPECT_TRUE(c.waitclosed(10000));
        for (StatusCode s : c.statuses) EXPECT_NE(s, StatusCode::MODEMCONNECT);
        EXPECT_TRUE(site.daemon.waitlog("Child exit pid: ", 5000)) << site.daemon.log();
        EXPECT_EQ(site.daemon.countlog("Disconnect pid: "), 1) << site.daemon.log();
        struct stat sb {};
        EXPECT_NE(stat(lockfile(site.device).c_str(), &sb), 0) << "lock file left";
        if (row.line) {
            std::string received = site.sim.received();
            EXPECT_NE(received.find("ATZ\r"), std::string::npos) << modemsim::printable(received);
            EXPECT_TRUE(site.sim.waitfor("ATH0\r", 5000)) << modemsim::printable(site.sim.received());
        }
    }
}

// The script's exec runs a program and returns its output or its failure,
// as in any Tcl program: the call's process reaps its own children.
TEST(DaemonDial, ExecInTheScriptReturnsTheProgramsOutput) {
    Site site;
    ASSERT_TRUE(site.start({"tester"}, modemsim::Config{},
                           "MorvexSendToClient \"<[exec echo hello]>\\n\"\n"
                           "catch {exec sh -c {echo out; exit 3}} e\n"
                           "MorvexSendToClient \"<$e>\\n\"\n"
                           "MorvexSendToClient \"<[exec sh -c {sleep 0.2 &}]>\\n\"\n"
                           "return -1\n"));
    Client c;
    ASSERT_TRUE(c.connect(site.port) && c.sendname("tester"));
    EXPECT_EQ(c.readuntil("<>\n", 10000), "<hello>\n<out\nchild process exited abnormally>\n<>\n")
        << site.daemon.log();
    EXPECT_EQ(site.daemon.countlog("error while sourcing"), 0) << site.daemon.log();
}

TEST(DaemonDial, AClientThatLeavesDuringAWaitEndsTheCallAborted) {
    Site site;
    modemsim::Config cfg;
    cfg.dialdelayms = 60000;  // the modem takes its time
    ASSERT_TRUE(site.start({"tester"}, cfg, examplescript()));
    Client c;
    ASSERT_TRUE(c.connect(site.port) && c.sendname("tester"));
    ASSERT_TRUE(site.daemon.waitlog("Waitconnect: wait 60s for connection", 15000))
        << site.daemon.log();
    c.sendbytes("typed ahead");  // dropped, the wait goes on
    usleep(300000);
    EXPECT_EQ(site.daemon.countlog("Disconnect pid"), 0);
    c.close();
    std::string line = site.waitaccounting(20000);
    EXPECT_NE(line.find("ABORTED"), std::string::npos) << line;
    EXPECT_TRUE(site.daemon.waitlog("status 2: ABORT", 1000));
    EXPECT_EQ(site.daemon.countlog("Disconnect pid"), 1);
}

TEST(DaemonDial, OpeningTheIsdnLineReleasesAModemLineOpenedBefore) {
    Site site;
    ASSERT_TRUE(site.start({"tester"}, modemsim::Config{},
                           "MorvexOpenDevice $env(MORVEX_DEVICE) 38400\n"
                           "MorvexOpenISDN dev port\n"
                           "MorvexSendToClient \"$MorvexStatus\\n\"\n"
                           "MorvexSleep 50\n"));
    Client c;
    ASSERT_TRUE(c.connect(site.port) && c.sendname("tester"));
    EXPECT_EQ(c.readuntil("\n", 15000), "ISDNOPENFAIL\n");
    // while the script still runs, the modem line is already hung up and free
    EXPECT_TRUE(site.sim.waitcloses(1, 1000));
    EXPECT_NE(access(lockname(site.sim.device().c_str()), F_OK), 0);
    std::string line = site.waitaccounting(20000);
    EXPECT_NE(line.find("ISDN OPENFAIL"), std::string::npos) << line;
    EXPECT_FALSE(site.daemon.waitlog("No device !", 100));
}

// A service that sends its page the moment the call is up, in the same write
// as the modem's CONNECT line: in transparent mode none of it is thrown away
// after the dial. A script that reads the rest of the CONNECT line (as the
// example does) hands the client the page alone; one that does not, the
// rest of that line too.
TEST(DaemonDial, InTransparentModeAPageSentWithConnectArrivesWhole) {
    const std::string page = "\x0c\x1f\x41\x41Willkommen\x02\x10\x03 Ende";
    std::string script = examplescript();
    std::size_t on = script.find("# set MorvexISDNEmulatesModem ON");
    ASSERT_NE(on, std::string::npos);
    script.erase(on, 2);
    const std::string rest = "        MorvexWait 5 \"\\n\"\n";
    ASSERT_NE(script.find(rest), std::string::npos);
    std::string noread = script;
    noread.erase(noread.find(rest), rest.size());
    struct Row {
        const char* name;
        std::string script;
        std::string want;
    };
    for (const Row& row : {Row{"the script reads the CONNECT line", script, page},
                           Row{"the script leaves it", noread, " 1200\r\n" + page}}) {
        SCOPED_TRACE(row.name);
        Site site;
        modemsim::Config cfg;
        cfg.dialanswer = "CONNECT 1200";
        cfg.withanswer = page;
        ASSERT_TRUE(site.start({"tester"}, cfg, row.script));
        Client c;
        ASSERT_TRUE(site.dial(c, "tester", 20000)) << site.daemon.log();
        EXPECT_EQ(modemsim::printable(c.readuntil(page, 10000)), modemsim::printable(row.want));
        ASSERT_TRUE(site.daemon.waitlog("ISDN modem emulation active!", 1000));
    }
}

namespace {

// A lock file held by this test's own (running) process, removed at the end.
struct HeldLock {
    std::string path;
    explicit HeldLock(const std::string& device) : path(lockfile(device)) {
        char text[16];
        snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
        FILE* f = fopen(path.c_str(), "w");
        if (f != nullptr) {
            fputs(text, f);
            fclose(f);
        }
    }
    ~HeldLock() { unlink(path.c_str()); }
};

}  // namespace

// The pool script takes the first modem that is free: a modem whose lock a
// running process holds is passed over, and only when every modem is busy
// does the caller hear MODEMOPENFAIL.
TEST(DaemonDial, ThePoolScriptTakesTheFirstFreeModem) {
    for (bool allbusy : {false, true}) {
        SCOPED_TRACE(allbusy ? "every modem busy" : "the first modem busy");
        Site site;  // its simulator is the pool's second modem
        modemsim::Config firstcfg;
        firstcfg.devicepath = site.dir.file(uniquename("first"));
        modemsim::Sim first;
        ASSERT_EQ(first.start(firstcfg), 0);
        modemsim::Config second;
        second.devicepath = site.dir.file(uniquename("second"));
        HeldLock busy(firstcfg.devicepath);
        std::unique_ptr<HeldLock> alsobusy;
        if (allbusy) alsobusy = std::make_unique<HeldLock>(second.devicepath);
        ASSERT_TRUE(site.start({"tester"}, second, poolscript(), {},
                               {"MORVEX_POOL=" + firstcfg.devicepath + " " + second.devicepath}));
        Client c;
        ASSERT_TRUE(c.connect(site.port) && c.sendname("tester"));
        EXPECT_EQ(c.readstatus(20000), allbusy ? StatusCode::MODEMOPENFAIL : StatusCode::MODEMCONNECT)
            << site.daemon.log();
        EXPECT_EQ(first.received(), "");
        if (!allbusy) {
            EXPECT_TRUE(site.sim.waitfor("AT&C1&D2\r", 1000)) << site.sim.received();
        }
        c.close();
        std::string line = site.waitaccounting(20000);
        EXPECT_NE(line.find(allbusy ? "MODEM BUSY" : "CONNECTED"), std::string::npos) << line;
    }
}

// Every byte value through each command, as the line and the client see
// it: text to the client (computed, read from a file, written literally in
// the script file), a device name, every answer a wait can match, text to
// the modem and the hangup string. The daemon runs in a UTF-8 locale, which
// changes nothing.
TEST(DaemonDial, EveryByteGoesThroughTheCommandsAsItself) {
    std::string all, high;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    high = all.substr(128);
    std::string nontilde = all;
    nontilde.erase(nontilde.find('~'), 1);

    Site site;
    std::string bytesfile = site.dir.write("bytes", all);
    std::string script = "set all {}\n"
                         "for {set i 0} {$i < 256} {incr i} {append all [format %c $i]}\n"
                         "MorvexSendToClient $all\n"
                         "set f [open " + bytesfile + "]\n"
                         "fconfigure $f -translation lf\n"
                         "MorvexSendToClient [read $f]\n"
                         "close $f\n"
                         "MorvexSendToClient \"" + high + "\"\n"
                         "if {[MorvexOpenDevice \"" + site.dir.file("tty" + high) + "\" 9600] == -1} {return -1}\n"
                         "MorvexSendToClient ready\n"
                         "for {set i 1} {$i < 256} {incr i} {\n"
                         "    MorvexSendToClient [MorvexWait 10 [format %c $i]]\n"
                         "}\n"
                         "MorvexSendString [string map {~ {}} $all]\n"
                         // the pause lets the modem read it all before the
                         // hangup flushes what the line still holds
                         "set MorvexHangupString \"[string range $all 128 end]~\"\n"
                         "return -1\n";
    modemsim::Config cfg;
    cfg.echo = false;
    cfg.devicepath = site.dir.file("tty" + high);
    ASSERT_TRUE(site.start({"tester"}, cfg, script, {}, {"LC_ALL=C.UTF-8", "LANG=C.UTF-8"}));
    Client c;
    ASSERT_TRUE(c.connect(site.port) && c.sendname("tester"));
    std::string before = all + all + high + "ready";
    std::string got = c.readuntil("ready", 10000);
    ASSERT_EQ(modemsim::printable(got), modemsim::printable(before)) << site.daemon.log();
    EXPECT_TRUE(holdslock(site.device, site.callpid())) << "no lock file /var/lock/LCK..tty<the high bytes>";
    // The modem's bytes, NUL first: each wait takes the next one.
    site.sim.inject(all);
    got = c.readall(20000);
    EXPECT_EQ(modemsim::printable(got), modemsim::printable(all.substr(1)));
    EXPECT_TRUE(site.sim.waitfor(nontilde + high, 10000));
    EXPECT_EQ(modemsim::printable(site.sim.received()), modemsim::printable(nontilde + high));
}
