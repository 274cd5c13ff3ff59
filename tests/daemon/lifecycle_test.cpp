// A connection's process from admission to its end: refusal, and the one
// teardown that every admitted call ends with, whatever signal comes and when.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/site.h"

using namespace morvextest;

namespace {

const std::string CLOSING("\x1f\x2f\x42\x00", 4);

// A site (a standalone daemon) that admits anna from localhost without
// identd and runs the given init script for her calls.
struct Call {
    Site site;
    bool started = false;
    Client c;
    int child = -1;

    explicit Call(const std::string& script) { started = site.start({"anna"}, modemsim::Config{}, script); }
    // Connects as anna and waits until the script has logged marker.
    bool dial(const std::string& marker) {
        if (!started || !c.connect(site.port)) return false;
        c.sendname("anna");
        if (!site.daemon.waitlog(marker)) return false;
        child = site.callpid();
        return child > 0;
    }
    std::string accounting() const { return site.accountingtext(); }
    bool childgone(int timeoutms = 20000) const {
        long deadline = nowms() + timeoutms;
        while (kill(child, 0) == 0 || errno != ESRCH) {
            for (auto [kid, state] : childrenof(site.daemon.pid()))
                if (kid == child && state == 'Z') return true;
            if (childrenof(site.daemon.pid()).empty()) return true;
            if (nowms() >= deadline) return false;
            usleep(20000);
        }
        return true;
    }
};

TEST(Lifecycle, SigtermDuringTheScriptKillsTheCallWithNoticeAndOneAccountingLine) {
    Call call("MorvexSleep 600\nreturn -1\n");
    ASSERT_TRUE(call.dial("Sleep: 60.0 sec"));
    kill(call.child, SIGTERM);
    std::string got = call.c.readall(20000);
    EXPECT_EQ(got, noticeframe("Server killed !\n") + CLOSING);
    ASSERT_TRUE(call.childgone());
    std::string pid = std::to_string(call.child);
    EXPECT_EQ(call.site.daemon.countlog("Disconnect pid: " + pid + " signal: 15\n"), 1);
    EXPECT_EQ(call.site.daemon.countlog("Child exit pid: " + pid + "\n"), 1);
    std::string acct = call.accounting();
    EXPECT_EQ(countlines(acct), 1) << acct;
    EXPECT_NE(acct.find("anna@localhost"), std::string::npos) << acct;
}

TEST(Lifecycle, SigintThenSigtermWithinTheNoticeGivesOneTeardownEnd) {
    Call call("MorvexSleep 600\nreturn -1\n");
    ASSERT_TRUE(call.dial("Sleep: 60.0 sec"));
    kill(call.child, SIGINT);
    ASSERT_TRUE(call.site.daemon.waitlog(" signal: 2\n"));
    usleep(500000);
    kill(call.child, SIGTERM);
    ASSERT_TRUE(call.childgone());
    std::string pid = std::to_string(call.child);
    EXPECT_EQ(call.site.daemon.countlog("Disconnect pid: " + pid + " signal: 2\n"), 1);
    EXPECT_EQ(call.site.daemon.countlog("Disconnect pid: " + pid + " signal: 15\n"), 1);
    EXPECT_EQ(call.site.daemon.countlog("Child exit pid: " + pid + "\n"), 1);
    EXPECT_EQ(countlines(call.accounting()), 1) << call.accounting();
}

TEST(Lifecycle, ABusyScriptIsStillEndedBySigterm) {
    Call call("MorvexSendToClient looping\nwhile 1 {}\n");
    ASSERT_TRUE(call.c.connect(call.site.port));
    call.c.sendname("anna");
    ASSERT_NE(call.c.readuntil("looping", 10000).find("looping"), std::string::npos);
    call.child = call.site.callpid();
    ASSERT_GT(call.child, 0);
    kill(call.child, SIGTERM);
    EXPECT_EQ(call.c.readall(20000), noticeframe("Server killed !\n") + CLOSING);
    ASSERT_TRUE(call.childgone());
    EXPECT_EQ(countlines(call.accounting()), 1);
}

TEST(Lifecycle, SighupBeforeTheLineIsUpEndsTheProcessWithoutAccounting) {
    Call call("MorvexSleep 600\nreturn -1\n");
    ASSERT_TRUE(call.dial("Sleep: 60.0 sec"));
    kill(call.child, SIGHUP);
    EXPECT_TRUE(call.c.waitclosed(10000));
    ASSERT_TRUE(call.childgone());
    EXPECT_EQ(call.site.daemon.countlog("Disconnect pid"), 0);
    EXPECT_EQ(call.accounting(), "");
}

TEST(Lifecycle, ListenerShutdownEndsItsLatestChildWithTheNotice) {
    Call call("MorvexSleep 600\nreturn -1\n");
    ASSERT_TRUE(call.dial("Sleep: 60.0 sec"));
    kill(call.site.daemon.pid(), SIGINT);
    EXPECT_NE(call.site.daemon.wait(10000), -1);
    EXPECT_EQ(call.c.readall(20000), noticeframe("Server killed !\n") + CLOSING);
    waituntil([&] { return kill(call.child, 0) != 0; }, 20000);
    EXPECT_EQ(countlines(call.accounting()), 1);
}

// A listener started by a shell script, in the script's process group: its
// shutdown ends its calls in that group, the older ones too, and leaves the
// script alone (it goes on to write its own line).
TEST(Lifecycle, ListenerShutdownEndsItsCallsButNotTheShellThatStartedIt) {
    Site site;
    ASSERT_TRUE(site.start({"anna"}, modemsim::Config{}, "MorvexSleep 600\nreturn -1\n"));
    ASSERT_TRUE(site.daemon.stop(SIGTERM) != -1);  // the site's own listener goes; the shell starts one

    std::string pidfile = site.dir.file("pid"), after = site.dir.file("after");
    Child shell;
    ChildOptions o;
    o.group = true;
    o.errpath = site.dir.file("shell.log");
    o.env = {"MORVEX_DEVICE=" + site.device};
    shell.exec({"sh", "-c", "\"$@\" 2>>\"$0.log\" & echo $! >\"$0\"; wait; echo went on >" + after, pidfile,
                daemonbinary(), "-d", "-p", std::to_string(site.port), "-i", site.dir.file("init.tcl"), "-u",
                site.dir.file("users"), "-l", site.accounting},
               o);
    ASSERT_TRUE(waitfile(pidfile, "\n", 10000));
    pid_t listener = static_cast<pid_t>(std::stol(readfile(pidfile)));
    std::string log = pidfile + ".log";

    Client first, second;
    for (Client* c : {&first, &second}) {
        ASSERT_TRUE(c->connect(site.port));
        c->sendname("anna");
    }
    ASSERT_TRUE(waituntil([&] { return occurrences(readfile(log), "Sleep: 60.0 sec") == 2; }, 15000))
        << readfile(log);
    kill(listener, SIGTERM);
    // Both calls, the older one too, end with the notice.
    for (Client* c : {&first, &second})
        EXPECT_EQ(c->readall(20000), noticeframe("Server killed !\n") + CLOSING) << readfile(log);
    EXPECT_TRUE(waitfile(after, "went on", 20000)) << "the shell did not outlive the listener";
    EXPECT_EQ(exitcode(shell.wait(10000)), 0);
    EXPECT_TRUE(waituntil([&] { return countlines(site.accountingtext()) == 2; }, 20000)) << site.accountingtext();
}

// What the connections with local port port hold unsent (their send queues
// as /proc/net/tcp and tcp6 show them).
long sendqueue(int port) {
    long total = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string slot, local, remote, state, queues;
            words >> slot >> local >> remote >> state >> queues;
            std::size_t colon = local.rfind(':');
            if (colon == std::string::npos || state != "01") continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
            total += std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
        }
    }
    return total;
}

// Starts the site for anna with a script that opens the modem line (a
// hangup string of ATH0 and a second's pause; the modem does not echo),
// then runs body.
bool startwithline(Site& site, const std::string& body) {
    modemsim::Config cfg;
    cfg.echo = false;
    return site.start({"anna"}, cfg,
                      "set MorvexHangupString \"ATH0\\r~\"\n"
                      "if {[MorvexOpenDevice $env(MORVEX_DEVICE) 9600] == -1} { return -1 }\n" +
                          body);
}

// A client that stops reading gets nothing more once the call is ending:
// the teardown's writes to it share one short budget, so the call still
// ends within the notice's six seconds, the budget, the hangup string's
// pause and a margin, with its hangup and accounting line.
TEST(Lifecycle, AClientThatStopsReadingCannotHoldTheTeardown) {
    Site site;
    ASSERT_TRUE(startwithline(site, "set page [string repeat x 100]\n"
                                    "while 1 { catch {MorvexSendToClient $page} }\n"));
    Client c;
    ASSERT_TRUE(c.connect(site.port) && c.sendname("anna"));
    pid_t pid = site.callpid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waituntil([&] { return holdslock(site.device, pid); }, 10000)) << site.daemon.log();
    // The buffers on both sides fill: what the daemon's side holds unsent
    // stops growing, and the script's write waits for room.
    long queued = -1;
    int held = 0;
    ASSERT_TRUE(waituntil(
        [&] {
            usleep(300000);
            long before = queued;
            queued = sendqueue(site.port);
            held = queued > 0 && queued == before ? held + 1 : 0;
            return held >= 3;
        },
        60000));
    long t0 = nowms();
    kill(pid, SIGTERM);
    std::string line = site.waitaccounting(40000);
    long took = nowms() - t0;
    EXPECT_EQ(countlines(line), 1) << site.daemon.log();
    EXPECT_GE(took, 6000) << "the notice's pause is kept";
    // 3 s for the client, 6 s of notice, 1 s of hangup string: a bound with
    // room for a loaded machine, far below the 30 s it took before.
    EXPECT_LT(took, 14000) << site.daemon.log();
    EXPECT_TRUE(site.sim.waitfor("ATH0\r", 5000));
    EXPECT_FALSE(holdslock(site.device, pid));
}

// The signals blocked in thread tid of pid, as /proc shows them (SigBlk);
// 0 when it cannot be read.
unsigned long long blockedin(pid_t pid, const std::string& tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// A script with an event loop has a second thread, Tcl's notifier. The
// signals of the script's process (the modem wait's alarm among them) are
// blocked there, so each reaches the thread that runs the script; a SIGTERM
// to the call while its script is in vwait ends the call as anywhere else.
TEST(Lifecycle, TclsNotifierThreadTakesNoSignalOfTheCall) {
    Call call("MorvexSendToClient ready\nvwait forever\n");
    ASSERT_TRUE(call.started);
    ASSERT_TRUE(call.c.connect(call.site.port));
    call.c.sendname("anna");
    ASSERT_EQ(call.c.readuntil("ready", 15000), "ready") << call.site.daemon.log();
    // The script runs in the dial's process; its SIGTERM comes from the
    // call's process, which passes it on.
    pid_t callproc = call.site.callpid();
    ASSERT_GT(callproc, 0);
    pid_t pid = call.site.dialpid();
    ASSERT_GT(pid, 0);
    std::vector<std::string> others;
    ASSERT_TRUE(waituntil(
        [&] {
            others.clear();
            DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
            if (d == nullptr) return false;
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.' && std::stoi(e->d_name) != pid) others.push_back(e->d_name);
            closedir(d);
            return !others.empty();
        },
        5000))
        << "the script in vwait has no second thread: nothing to show";
    for (const std::string& tid : others) {
        unsigned long long blocked = blockedin(pid, tid);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM, SIGRTMIN})
            EXPECT_TRUE(blocked & (1ULL << (sig - 1))) << "thread " << tid << " takes signal " << sig;
    }
    kill(callproc, SIGTERM);
    EXPECT_EQ(call.c.readall(20000), noticeframe("Server killed !\n") + CLOSING);
    EXPECT_TRUE(call.site.daemon.waitlog("Child exit pid: " + std::to_string(callproc)));
    EXPECT_EQ(call.site.daemon.countlog("not served within a second"), 0) << call.site.daemon.log();
    EXPECT_EQ(countlines(call.accounting()), 1);
}

// The kilobytes of a mapping (named as /proc/PID/smaps names it) that pid
// has written and shares with no other process; -1 when there is none.
long privatedirty(pid_t pid, const std::string& mapping) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    long total = -1;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
            inside = line.size() >= mapping.size() && line.compare(line.size() - mapping.size(), mapping.size(), mapping) == 0;
            continue;
        }
        long kb = 0;
        if (inside && first == "Private_Dirty:" && (words >> kb)) total = (total < 0 ? 0 : total) + kb;
    }
    return total;
}

// Once the dial is over the relay needs no Tcl: the script ran in a process
// of its own, which is gone, and the process that relays never had an
// interpreter or its notifier thread; its heap holds only the little it
// wrote itself (the dial's Tcl took over 400 KiB of it when it ran there).
// The call is relayed and accounted as before.
TEST(Lifecycle, TheRelayRunsWithoutTheDialsInterpreter) {
    Site site;
    // The dial's answer takes three seconds: the script's process is there
    // to be found meanwhile.
    ASSERT_TRUE(site.startservice({"anna"}, pageflow(3), "CONNECT 9600", 3000));
    Client c;
    ASSERT_TRUE(c.connect(site.port) && c.sendname("anna"));
    pid_t pid = site.callpid();
    ASSERT_GT(pid, 0);
    pid_t dialer = site.dialpid();
    ASSERT_GT(dialer, 0);
    EXPECT_NE(dialer, pid);
    ASSERT_EQ(c.readstatus(30000), StatusCode::MODEMCONNECT);
    ASSERT_TRUE(c.sendbytes(std::string(1, KEYSTROKE)));
    ASSERT_TRUE(waituntil([&] { return site.relaying(); }, 10000)) << site.daemon.log();
    EXPECT_TRUE(waituntil([&] { return ended(dialer); }, 5000)) << "the dial's process outlived the dial";
    int threads = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) threads += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(threads, 1) << "the relaying process has a thread besides its own";
    EXPECT_LT(privatedirty(pid, "[heap]"), 128) << "KiB of heap written by the relaying process";
    EXPECT_NE(c.readuntil("page 2", 20000).find("page 2"), std::string::npos);
    c.close();
    EXPECT_NE(site.waitaccounting(20000).find(" CONNECTED "), std::string::npos) << site.daemon.log();
}

// Connects c as anna and waits until the script has sent "ready": the
// call's process and its script's process in call and dialer. False when
// one of them did not come.
bool scriptready(Site& site, Client& c, pid_t& call, pid_t& dialer) {
    if (!c.connect(site.port) || !c.sendname("anna")) return false;
    if (c.readuntil("ready", 20000).find("ready") == std::string::npos) return false;
    call = site.callpid();
    dialer = site.dialpid();
    return call > 0 && dialer > 0;
}

// The script's process (the call's child, which only runs Tcl) killed
// outright at any moment: the call's process, which holds the line, the
// lock and the client, ends the call with the status as it stood: one
// accounting line, the line hung up, the lock removed, one log line naming
// the process and its signal. The lock file, and its log line, name the
// call's process all along.
TEST(Lifecycle, TheScriptsProcessKilledAtAnyMomentEndsTheCallAsItStood) {
    struct Row {
        const char* name;
        bool line;            // the script opens the modem line first
        std::string body;     // then does this
        const char* inside;   // the log line that says the script is there
        const char* outcome;  // the accounting line's outcome
        bool lockinway;       // an unreadable lock file on the device: the open pauses
    } rows[] = {
        {"no line yet", false, "MorvexSendStatus BUSY\nMorvexSendToClient ready\nMorvexSleep 600\n",
         "Sleep: 60.0 sec", "LINE BUSY", false},
        {"a line, in a pause", true, "MorvexSendToClient ready\nMorvexSleep 600\n", "Sleep: 60.0 sec", "???",
         false},
        {"a line, in a modem wait", true, "MorvexSendToClient ready\nMorvexWait 600 NEVER\n",
         "Waitconnect: wait 600s", "???", false},
        {"the call's process opening the line", false,
         "MorvexSendToClient ready\nMorvexOpenDevice $env(MORVEX_DEVICE) 9600\nMorvexSleep 600\n",
         "opendevice dev:", "???", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Site site;
        modemsim::Config cfg;
        cfg.echo = false;
        std::string script = "set MorvexHangupString \"ATH0\\r~\"\n";
        if (row.line) script += "if {[MorvexOpenDevice $env(MORVEX_DEVICE) 9600] == -1} { return -1 }\n";
        ASSERT_TRUE(site.start({"anna"}, cfg, script + row.body + "return -1\n"));
        // A lock file that cannot be read (a symbolic link, never
        // followed): the call's process pauses and tries again.
        if (row.lockinway) {
            ASSERT_EQ(symlink("/nonexistent", lockfile(site.device).c_str()), 0);
        }
        Client c;
        pid_t call = -1, dialer = -1;
        ASSERT_TRUE(scriptready(site, c, call, dialer)) << site.daemon.log();
        ASSERT_TRUE(site.daemon.waitlog(row.inside, 10000)) << site.daemon.log();
        if (row.line) {
            EXPECT_TRUE(holdslock(site.device, call)) << "the lock names the call's process";
            EXPECT_EQ(site.daemon.countlog("Lock file: " + lockfile(site.device) + " pid: " + std::to_string(call) +
                                           "\n"),
                      1)
                << site.daemon.log();
        }
        // The call's process tries the lock (its temporary lock file is
        // there) and pauses: the script's process is killed meanwhile, and
        // the lock file in the way goes, so the open ends.
        if (row.lockinway) {
            ASSERT_TRUE(waituntil([&] { return !locktemps(call).empty(); }, 10000)) << site.daemon.log();
        }
        ASSERT_EQ(kill(dialer, SIGKILL), 0);
        if (row.lockinway) unlink(lockfile(site.device).c_str());
        std::string acct = site.waitaccounting(20000);
        EXPECT_EQ(accountinglines(acct, "anna"), 1) << acct << site.daemon.log();
        EXPECT_NE(acct.find(std::string(" ") + row.outcome + " "), std::string::npos) << acct;
        EXPECT_TRUE(c.waitclosed(10000));
        EXPECT_TRUE(waituntil([&] { return ended(call) && ended(dialer); }, 10000));
        EXPECT_NE(access(lockfile(site.device).c_str(), F_OK), 0) << "lock left";
        char text[160];
        snprintf(text, sizeof text, "the dial's process %d ended by signal 9: the call ends", dialer);
        EXPECT_EQ(site.daemon.countlog(text), 1) << site.daemon.log();
        EXPECT_EQ(occurrences(site.sim.received(), "ATH0\r"), row.line || row.lockinway ? 1 : 0);
    }
}

// The call's process killed outright: as when the one process of a call is
// killed, no teardown runs (no accounting line, no hangup string); the
// script's process ends at once and holds nothing; the lock names a dead
// pid, and the next call takes it over as stale.
TEST(Lifecycle, TheCallsProcessKilledOutrightEndsTheCallWithoutTeardown) {
    Site site;
    ASSERT_TRUE(startwithline(site, "MorvexSendToClient ready\nMorvexSleep 600\nreturn -1\n"));
    Client c;
    pid_t call = -1, dialer = -1;
    ASSERT_TRUE(scriptready(site, c, call, dialer)) << site.daemon.log();
    ASSERT_TRUE(holdslock(site.device, call));
    ASSERT_EQ(kill(call, SIGKILL), 0);
    EXPECT_TRUE(waituntil([&] { return ended(dialer); }, 3000)) << "the script's process outlived the call's";
    EXPECT_TRUE(c.waitclosed(10000));
    EXPECT_TRUE(holdslock(site.device, call)) << "the lock names the dead call's process";

    // The next call opens the same device: the stale lock is taken over.
    Client next;
    ASSERT_TRUE(next.connect(site.port) && next.sendname("anna"));
    ASSERT_NE(next.readuntil("ready", 20000).find("ready"), std::string::npos) << site.daemon.log();
    pid_t taker = site.callpid();
    ASSERT_GT(taker, 0);
    ASSERT_NE(taker, call);
    EXPECT_TRUE(holdslock(site.device, taker)) << site.daemon.log();
    kill(taker, SIGTERM);
    std::string acct = site.waitaccounting(30000);
    EXPECT_EQ(countlines(acct), 1) << "only the second call is accounted: " << acct;
    EXPECT_EQ(site.daemon.countlog("Disconnect pid: " + std::to_string(call)), 0) << site.daemon.log();
    EXPECT_EQ(occurrences(site.sim.received(), "ATH0\r"), 1) << "only the second call hung up";
}

// The client during the dial: what it types during a modem wait is
// dropped, as the wait reads the client; what it types while the script
// pauses after its last wait stays for the line and reaches it once the
// call is up.
TEST(Lifecycle, KeysTypedDuringAModemWaitAreDroppedAndThoseDuringAPauseReachTheLine) {
    Site site;
    ASSERT_TRUE(startwithline(site, "MorvexSendToClient waiting\nMorvexWait 4 NEVER\n"
                                    "MorvexSendString \"ATD1\\r\"\n"
                                    "if {[MorvexWait 10 CONNECT] ne \"CONNECT\"} { return -1 }\n"
                                    "MorvexWait 5 \"\\n\"\nMorvexSendStatus MODEMCONNECT\n"
                                    "MorvexSendToClient sleeping\nMorvexSleep 40\nreturn 0\n"));
    Client c;
    ASSERT_TRUE(c.connect(site.port) && c.sendname("anna"));
    ASSERT_NE(c.readuntil("waiting", 20000).find("waiting"), std::string::npos) << site.daemon.log();
    // Logged once the client is watched.
    ASSERT_TRUE(site.daemon.waitlog("Waitconnect: wait  4s", 10000));
    ASSERT_TRUE(c.sendbytes("W1"));
    ASSERT_EQ(c.readstatus(30000), StatusCode::MODEMCONNECT) << site.daemon.log();
    ASSERT_NE(c.readuntil("sleeping", 20000).find("sleeping"), std::string::npos) << site.daemon.log();
    ASSERT_TRUE(site.daemon.waitlog("Sleep: 4.0 sec", 10000));
    ASSERT_TRUE(c.sendbytes("S1"));
    EXPECT_TRUE(site.daemon.waitlog("entering level2", 20000)) << site.daemon.log();
    EXPECT_TRUE(site.sim.waitfor("S1", 10000)) << modemsim::printable(site.sim.received());
    ASSERT_TRUE(c.sendbytes("K2"));
    EXPECT_TRUE(site.sim.waitfor("K2", 10000)) << modemsim::printable(site.sim.received());
    std::string line = site.sim.received();
    EXPECT_EQ(line.find("W1"), std::string::npos) << modemsim::printable(line);
    EXPECT_LT(line.find("S1"), line.find("K2"));
    c.close();
    EXPECT_NE(site.waitaccounting(20000).find(" CONNECTED "), std::string::npos);
}

// A client that leaves while the script pauses is not watched for then; the
// next modem wait notices (ABORTED), or, when the script waits no more,
// the relay does.
TEST(Lifecycle, AClientThatLeavesDuringAPauseIsNoticedAtTheNextWaitOrByTheRelay) {
    const std::string dial = "MorvexSendString \"ATD1\\r\"\n"
                             "if {[MorvexWait 10 CONNECT] ne \"CONNECT\"} { return -1 }\n"
                             "MorvexWait 5 \"\\n\"\nMorvexSendStatus MODEMCONNECT\n";
    struct Row {
        const char* name;
        std::string body;
        const char* outcome;
    } rows[] = {
        {"a modem wait follows", "MorvexSendToClient sleeping\nMorvexSleep 30\nMorvexWait 20 NEVER\nreturn -1\n",
         "ABORTED"},
        {"the relay follows", dial + "MorvexSendToClient sleeping\nMorvexSleep 30\nreturn 0\n", "CONNECTED"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Site site;
        ASSERT_TRUE(startwithline(site, row.body));
        Client c;
        ASSERT_TRUE(c.connect(site.port) && c.sendname("anna"));
        ASSERT_NE(c.readuntil("sleeping", 20000).find("sleeping"), std::string::npos) << site.daemon.log();
        ASSERT_TRUE(site.daemon.waitlog("Sleep: 3.0 sec", 10000));
        c.close();
        std::string acct = site.waitaccounting(30000);
        EXPECT_EQ(countlines(acct), 1) << acct;
        EXPECT_NE(acct.find(std::string(" ") + row.outcome + " "), std::string::npos) << acct << site.daemon.log();
        EXPECT_EQ(occurrences(site.sim.received(), "ATH0\r"), 1);
    }
}

// SIGTERM while the script runs: the script's process ends first, so
// nothing of the script reaches the line or the client after the signal;
// the client gets the notice, six seconds later its closing bytes, then
// the line its hangup string, and the call one accounting line.
TEST(Lifecycle, SigtermDuringTheScriptEndsTheScriptBeforeTheNotice) {
    Site site;
    ASSERT_TRUE(startwithline(site, "set i 0\nMorvexSendToClient ready\n"
                                    "while 1 { incr i; MorvexSendString \"<$i>\"; MorvexSleep 2 }\n"));
    Client c;
    ASSERT_TRUE(c.connect(site.port) && c.sendname("anna"));
    ASSERT_NE(c.readuntil("ready", 20000).find("ready"), std::string::npos) << site.daemon.log();
    pid_t call = site.callpid();
    ASSERT_GT(call, 0);
    ASSERT_TRUE(site.sim.waitfor("<3>", 10000));
    std::string before = site.sim.received();
    int ticks = occurrences(before, "<");
    ASSERT_EQ(kill(call, SIGTERM), 0);
    const std::string notice = noticeframe("Server killed !\n");
    EXPECT_EQ(c.readuntil(notice, 10000), notice);
    long noticed = nowms();
    EXPECT_EQ(c.readall(20000), CLOSING);
    EXPECT_GE(nowms() - noticed, 5500) << "the notice's pause";
    std::string acct = site.waitaccounting(20000);
    EXPECT_EQ(countlines(acct), 1) << acct;
    std::string line = site.sim.received();
    // At most the one tick on its way when the signal came, then the
    // hangup string.
    EXPECT_LE(occurrences(line, "<"), ticks + 1) << modemsim::printable(line);
    EXPECT_EQ(occurrences(line, "ATH0\r"), 1);
    EXPECT_EQ(line.substr(line.size() - 5), "ATH0\r") << modemsim::printable(line);
}

// No process for the script (no socket pair: too many descriptors open; no
// fork: too many processes of the daemon's user): the call ends as a failed
// dial does, with its teardown and accounting line, the status as it
// stands.
TEST(Lifecycle, NoProcessForTheScriptEndsTheCallAsAFailedDial) {
    if (getuid() != 0 || system("prlimit --version >/dev/null 2>&1 && setpriv --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root, prlimit and setpriv";
    // A user of its own, so that nothing else counts against its processes.
    const std::string uid = std::to_string(61000 + getpid() % 4000);
    struct Row {
        const char* name;
        std::vector<std::string> wrapper;
        const char* logged;
    } rows[] = {
        // The listener's 0-5 and the call's wake pipe leave one descriptor.
        {"no socket pair", {"prlimit", "--nofile=8:8", "--"},
         "socket pair for the dial's process: Too many open files: the dial fails"},
        // The listener and the call are the user's two processes.
        {"no fork",
         {"prlimit", "--nproc=2:2", "--", "setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--"},
         "Fork of the dial's process failed: Resource temporarily unavailable: the dial fails"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Site site;
        site.wrapper = row.wrapper;
        // The user may write the accounting file.
        close(open(site.accounting.c_str(), O_WRONLY | O_CREAT, 0666));
        chmod(site.accounting.c_str(), 0666);
        ASSERT_TRUE(site.start({"anna"}, modemsim::Config{}, "MorvexSendToClient ran\nreturn -1\n"))
            << site.daemon.log();
        Client c;
        ASSERT_TRUE(c.connect(site.port) && c.sendname("anna"));
        EXPECT_EQ(c.readall(20000), "") << "no script ran";
        std::string acct = site.waitaccounting(20000);
        EXPECT_EQ(countlines(acct), 1) << acct << site.daemon.log();
        EXPECT_NE(acct.find("           ???  "), std::string::npos) << acct;
        EXPECT_EQ(site.daemon.countlog(row.logged), 1) << site.daemon.log();
        EXPECT_EQ(site.daemon.countlog("call ended: anna@localhost ???"), 1) << site.daemon.log();
    }
}

TEST(Lifecycle, SuperServerExitStatusIsOneForRefusalAndZeroAfterTeardown) {
    TempDir dir;
    std::string init = dir.write("init.tcl", "return -1\n");
    std::string log = dir.file("log");
    struct Case {
        std::string users;
        int exitcode;
        std::vector<StatusCode> statuses;
        int accountinglines;
    } cases[] = {
        {"", 1, {StatusCode::NOPERMISSION}, 0},       // refused: NOPERMISSION, no accounting line
        {"@localhost UNSECURE\nanna\n", 0, {}, 1},    // admitted, the dial fails: teardown
    };
    for (const auto& c : cases) {
        std::string users = dir.write("users", c.users);
        dir.write("log", "");
        std::string records, skip;
        bool ran = withsyslog(dir, [&](int) {
            int port = freeport();
            Client client;
            int served = acceptone(port, client);
            client.sendname("anna");
            Daemon d;
            d.start({"-i", init, "-u", users, "-l", log}, dir.file("err"), superserved(served));
            close(served);
            client.waitclosed(20000);
            int st = d.wait(20000);
            std::string result = std::to_string(exitcode(st));
            for (StatusCode s : client.statuses) result += std::string(" ") + statusname(s);
            dir.write("result", result);
        }, records, skip);
        if (!ran) GTEST_SKIP() << skip;
        std::string want = std::to_string(c.exitcode);
        for (StatusCode s : c.statuses) want += std::string(" ") + statusname(s);
        EXPECT_EQ(readfile(dir.file("result")), want) << c.users;
        EXPECT_EQ(countlines(readfile(log)), c.accountinglines) << c.users;
    }
}

}  // namespace
