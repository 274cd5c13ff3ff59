// The daemon as the service units run it: as its own system user (nobody
// where the package has not made one) with the group dialout, no
// capabilities, no new privileges, leading a session of its own, in a
// file system that is read-only but for /run/lock and the accounting
// folder. Its program and files are copied to a folder every user can
// read. Whole calls in both modes, what root used to paper over (a device
// without permission, another user's stale lock, a line held by a getty, a
// root-owned accounting file), identd through a real oidentd, and the
// system calls a call makes held against the units' filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child.h"
#include "support/harness.h"
#include "support/netns.h"
#include "support/site.h"

namespace {

using namespace morvextest;

// The daemon's user: the package's morvex where it is installed, else
// nobody; dialout in addition to its own group.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    gid_t dialout = 0;
};

bool findaccount(Account& a, std::string& why) {
    passwd* pw = getpwnam("morvex");
    if (pw == nullptr) pw = getpwnam("nobody");
    group* gr = getgrnam("dialout");
    if (pw == nullptr || gr == nullptr) return why = "neither the user morvex nor nobody, or no group dialout", false;
    a = {pw->pw_name, pw->pw_uid, pw->pw_gid, gr->gr_gid};
    return true;
}

bool havetools(std::string& why) {
    if (getuid() != 0) return why = "the tests must start as root to drop it", false;
    if (runprogram({"setpriv", "--help"}) != 0) return why = "setpriv is not installed", false;
    struct stat sb {};
    if (stat("/var/lock/", &sb) != 0 || (sb.st_mode & S_ISVTX) == 0)
        return why = "/var/lock is not a sticky directory", false;
    return true;
}

std::string lockdirectory() {
    char* real = realpath("/var/lock", nullptr);
    std::string path = real != nullptr ? real : "/var/lock";
    free(real);
    return path;
}

// The words that run a program as the units run the daemon: in the
// sandbox, leading a session of its own when session is set (systemd makes
// every service a session leader; Site does that itself), then setpriv.
std::vector<std::string> confinement(const Account& a, const std::string& logdir, bool session,
                                     const std::string& devlog = "") {
    std::vector<std::string> w{UNPRIVILEGED_SANDBOX, "--rw", lockdirectory(), "--rw", logdir};
    for (const char* hidden : {"/home", "/root", "/run/user"}) w.insert(w.end(), {"--hide", hidden});
    if (!devlog.empty()) w.insert(w.end(), {"--devlog", devlog});
    if (session) w.push_back("--session");
    w.insert(w.end(), {"--", "setpriv", "--reuid=" + std::to_string(a.uid), "--regid=" + std::to_string(a.gid),
                       "--groups=" + std::to_string(a.dialout), "--no-new-privs", "--bounding-set=-all", "--"});
    return w;
}

// A site whose daemon runs confined: the program copied into the site's
// folder, the accounting file in a folder of the daemon's user (the unit's
// /var/log/morvex). Words added to the wrapper come between the
// confinement and the daemon.
struct Confined {
    Site site;
    Account account;
    std::string logdir = site.dir.file("log");
    std::string skip;

    Confined() {
        if (!havetools(skip) || !findaccount(account, skip)) return;
        site.binary = site.dir.file("morvex");
        std::error_code ec;
        std::filesystem::copy_file(daemonbinary(), site.binary, ec);
        if (ec) {
            skip = "copying the daemon: " + ec.message();
            return;
        }
        chmod(site.binary.c_str(), 0755);
        mkdir(logdir.c_str(), 0755);
        if (chown(logdir.c_str(), account.uid, account.gid) != 0) skip = "chown of the accounting folder";
        site.accounting = logdir + "/calls.log";
        site.wrapper = confinement(account, logdir, false);
        site.sessionleader = true;
        suppressions();
    }
    // A sanitizer build's daemon reads the leak suppressions named in
    // LSAN_OPTIONS, which may lie where its user cannot read (a checkout
    // under /root): it is given a copy in the site's folder.
    void suppressions() {
        const char* given = getenv("LSAN_OPTIONS");
        std::string options = given != nullptr ? given : "";
        const std::string key = "suppressions=";
        auto at = options.find(key);
        if (at == std::string::npos) return;
        at += key.size();
        std::string path = options.substr(at, options.find(':', at) - at);
        std::string copy = site.dir.file("lsan.supp");
        std::error_code ec;
        std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
        chmod(copy.c_str(), 0644);
        setenv("LSAN_OPTIONS", options.replace(at, path.size(), copy).c_str(), 1);
    }
    // The simulator's pty as a serial port is: root's, group dialout, 0660.
    bool serialport() const {
        std::string slave = site.sim.slavepath();
        return chown(slave.c_str(), 0, account.dialout) == 0 && chmod(slave.c_str(), 0660) == 0;
    }
};

std::map<std::string, std::string> procstatus(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::map<std::string, std::string> fields;
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        fields[line.substr(0, colon)] = value;
    }
    return fields;
}

// What the kernel says about the credentials of a daemon process.
void expectconfined(pid_t pid, const Account& a, const std::string& what) {
    auto st = procstatus(pid);
    std::string u = std::to_string(a.uid), g = std::to_string(a.gid);
    EXPECT_EQ(st["Uid"], u + "\t" + u + "\t" + u + "\t" + u) << what << " as " << a.name;
    EXPECT_EQ(st["Gid"], g + "\t" + g + "\t" + g + "\t" + g) << what;
    EXPECT_EQ(st["Groups"], std::to_string(a.dialout)) << what;
    for (const char* caps : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_EQ(st[caps], "0000000000000000") << what << " " << caps;
    EXPECT_EQ(st["NoNewPrivs"], "1") << what;
}

modemsim::Config servicewithpages(Site& site) {
    modemsim::Config cfg;
    cfg.dialanswer = "CONNECT 9600";
    cfg.service = onkeystroke(modemsim::level2service(pageflow(3), site.service));
    return cfg;
}

// A standalone call through the simulator: connected, pages received,
// keystrokes on the line, hung up by the caller, accounted.
void wholecall(Confined& c) {
    Site& site = c.site;
    ASSERT_TRUE(site.start({"anna"}, servicewithpages(site))) << site.daemon.log();
    ASSERT_TRUE(c.serialport());
    Client client;
    ASSERT_TRUE(site.call(client, "anna", 60000)) << site.daemon.log();
    pid_t call = site.callpid();
    ASSERT_GT(call, 0);
    expectconfined(site.daemon.pid(), c.account, "listener");
    expectconfined(call, c.account, "call");
    EXPECT_EQ(getsid(site.daemon.pid()), site.daemon.pid()) << "the listener leads its session";
    EXPECT_EQ(getsid(call), call) << "the call has a session of its own";
    EXPECT_NE(client.readuntil("page 1", 30000).find("page 1"), std::string::npos) << site.daemon.log();
    ASSERT_TRUE(client.sendbytes("keys#"));
    EXPECT_TRUE(site.sim.waitfor("keys#", 20000));
    client.close();
    ASSERT_TRUE(waituntil([&] { return countlines(site.accountingtext()) == 1; }, 60000)) << site.daemon.log();
    EXPECT_NE(site.accountingtext().find("CONNECTED"), std::string::npos) << site.accountingtext();
    EXPECT_EQ(accountinglines(site.accountingtext(), "anna"), 1);
    ASSERT_TRUE(site.nochildren(30000));
    struct stat sb {};
    EXPECT_NE(stat(lockfile(site.device).c_str(), &sb), 0) << "lock file left";
}

TEST(Unprivileged, AWholeCallAsTheUnitsUserWithoutPrivileges) {
    Confined c;
    if (!c.skip.empty()) GTEST_SKIP() << c.skip;
    wholecall(c);
    // The accounting file is the daemon user's, mode 0640.
    struct stat sb {};
    ASSERT_EQ(stat(c.site.accounting.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, c.account.uid);
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    EXPECT_EQ(c.site.daemon.log().find("Can't setsid"), std::string::npos) << c.site.daemon.log();
    int status = c.site.daemon.stop(SIGTERM, 30000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.site.daemon.log();
}

// A process that holds the line as its controlling terminal, as a getty
// does. Ended by its pid.
struct Getty {
    Child proc;
    explicit Getty(const std::string& line) {
        proc.run([line] {
            if (setsid() == -1 || open(line.c_str(), O_RDWR) == -1) return 1;
            for (;;) pause();
        });
    }
    // True once the line is its controlling terminal.
    bool holding() const {
        return waituntil(
            [&] {
                std::ifstream in("/proc/" + std::to_string(proc.pid) + "/stat");
                std::string stat;
                std::getline(in, stat);
                auto close = stat.rfind(')');
                int ppid = 0, pgrp = 0, session = 0, tty = 0;
                char state = 0;
                return close != std::string::npos &&
                       sscanf(stat.c_str() + close + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &session, &tty) == 5 &&
                       tty != 0;
            },
            10000);
    }
};

// Each failure ends the call as it would for root, with the status, the
// accounting line and a log line that names what is wrong.
TEST(Unprivileged, WhatRootPaperedOverFailsClearly) {
    enum class Setup { REFUSED, NOPERMISSION, FOREIGNSTALELOCK, GETTY };
    struct Case {
        Setup setup;
        const char* what;
        StatusCode status;     // the status byte the caller gets
        const char* logged;    // %s: the device, %l: its lock file
        const char* account;   // "" for no line
    };
    const Case cases[] = {
        {Setup::REFUSED, "a caller the users file refuses", StatusCode::NOPERMISSION, "mallory@localhost - no permission -", ""},
        {Setup::NOPERMISSION, "a device the daemon's user may not open", StatusCode::MODEMOPENFAIL,
         "Open %s failed: Permission denied", "MODEM BUSY"},
        {Setup::FOREIGNSTALELOCK, "a stale lock of another user", StatusCode::MODEMOPENFAIL,
         "Unable to remove stale lock file %l of pid ", "MODEM BUSY"},
        {Setup::GETTY, "a line that is a getty's controlling terminal", StatusCode::MODEMOPENFAIL,
         "Can't make %s the controlling terminal: Operation not permitted", "MODEM BUSY"},
    };
    for (const Case& k : cases) {
        Confined c;
        if (!c.skip.empty()) GTEST_SKIP() << c.skip;
        Site& site = c.site;
        site.users = "anna@localhost UNSECURE\n";
        ASSERT_TRUE(site.start({}, modemsim::Config{})) << k.what << "\n" << site.daemon.log();
        std::string lock = lockfile(site.device);
        std::unique_ptr<Getty> getty;
        std::string stale;
        if (k.setup == Setup::NOPERMISSION)
            ASSERT_EQ(chmod(site.sim.slavepath().c_str(), 0600), 0);
        else
            ASSERT_TRUE(c.serialport());
        if (k.setup == Setup::FOREIGNSTALELOCK) {
            char text[16];
            Child gone;
            gone.run([] { return 0; });
            ASSERT_NE(gone.wait(5000), -1) << k.what;
            snprintf(text, sizeof text, "%10d\n", static_cast<int>(gone.pid));
            stale = text;
            std::ofstream(lock) << stale;
            chmod(lock.c_str(), 0444);
        }
        if (k.setup == Setup::GETTY) {
            getty = std::make_unique<Getty>(site.sim.slavepath());
            ASSERT_TRUE(getty->holding()) << k.what;
        }

        Client client;
        ASSERT_TRUE(client.connect(site.port, 10000));
        ASSERT_TRUE(client.sendname(k.setup == Setup::REFUSED ? "mallory" : "anna"));
        EXPECT_EQ(client.readstatus(30000), k.status) << k.what << "\n" << site.daemon.log();
        EXPECT_TRUE(client.waitclosed(60000)) << k.what;
        ASSERT_TRUE(site.nochildren(60000)) << k.what;
        std::string expected = k.logged;
        if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, site.device);
        if (auto at = expected.find("%l"); at != std::string::npos) expected.replace(at, 2, lock);
        EXPECT_NE(site.daemon.log().find(expected), std::string::npos) << k.what << "\n" << site.daemon.log();
        std::string account = site.accountingtext();
        if (*k.account == '\0') {
            EXPECT_EQ(account, "") << k.what;
        } else {
            EXPECT_EQ(countlines(account), 1) << k.what << "\n" << account;
            EXPECT_NE(account.find(std::string(" ") + k.account + " "), std::string::npos) << k.what << "\n" << account;
            EXPECT_EQ(accountinglines(account, "anna"), 1) << k.what << "\n" << account;
        }
        // Only a lock of the call's own is removed; another user's stays.
        if (k.setup == Setup::FOREIGNSTALELOCK) {
            EXPECT_EQ(readfile(lock), stale) << k.what;
            unlink(lock.c_str());
        } else {
            struct stat sb {};
            EXPECT_NE(stat(lock.c_str(), &sb), 0) << k.what << ": lock file left";
        }
    }
}

// An accounting file that root has made: the daemon's user cannot write
// it. At start-up the daemon says so and exits 1; when it appears while
// the daemon runs, the call ends as usual, the caller is told, and the
// file keeps what it had.
TEST(Unprivileged, ARootOwnedAccountingFileIsNamed) {
    Confined atstart;
    if (!atstart.skip.empty()) GTEST_SKIP() << atstart.skip;
    std::string path = atstart.site.accounting;
    { std::ofstream(path) << "earlier\n"; }
    std::string init = atstart.site.dir.write("init.tcl", "return -1\n");
    std::string users = atstart.site.dir.write("users", "anna\n");
    std::vector<std::string> words = atstart.site.wrapper;
    words.insert(words.end(), {atstart.site.binary, "-p" + std::to_string(atstart.site.port), "-i" + init,
                               "-u" + users, "-l" + path});
    std::string log = atstart.site.dir.file("start.log");
    ChildOptions options;
    options.outpath = "/dev/null";
    options.errpath = log;
    options.session = true;
    options.cleanslate = true;
    Child daemon;
    daemon.exec(words, options);
    EXPECT_EQ(exitcode(daemon.finish(20000)), 1) << readfile(log);
    EXPECT_NE(readfile(log).find("Unable to open file '" + path + "': Permission denied - exiting !"),
              std::string::npos)
        << readfile(log);

    Confined later;
    Site& site = later.site;
    ASSERT_TRUE(site.start({"anna"}, modemsim::Config{}, "MorvexSendStatus BUSY\nreturn -1\n")) << site.daemon.log();
    unlink(site.accounting.c_str());
    { std::ofstream(site.accounting) << "earlier\n"; }
    Client client;
    ASSERT_TRUE(client.connect(site.port, 10000));
    ASSERT_TRUE(client.sendname("anna"));
    EXPECT_EQ(client.readstatus(30000), StatusCode::BUSY);
    std::string notice =
        noticeframe("Unable to open file '" + site.accounting + "':\nPermission denied - exiting !");
    EXPECT_NE(client.readuntil(notice, 30000).find(notice), std::string::npos) << site.daemon.log();
    EXPECT_TRUE(client.waitclosed(30000));
    ASSERT_TRUE(site.nochildren(30000));
    EXPECT_NE(site.daemon.log().find("Unable to open file '" + site.accounting + "': Permission denied - exiting !"),
              std::string::npos)
        << site.daemon.log();
    EXPECT_EQ(readfile(site.accounting), "earlier\n");
    EXPECT_FALSE(ended(site.daemon.pid())) << "the listener goes on";
}

// identd on the caller's host, a real oidentd, asked by the confined daemon
// from a network namespace of the test's own: it confirms root's name and
// contradicts anna's.
TEST(Unprivileged, IdentdThroughARealOidentd) {
    if (access("/usr/sbin/oidentd", X_OK) != 0) GTEST_SKIP() << "oidentd is not installed";
    {
        Confined probe;
        if (!probe.skip.empty()) GTEST_SKIP() << probe.skip;
    }
    TempDir scratch;
    inprivatenet(scratch, PrivateNet{}, [&] {
        Confined c;
        if (!c.skip.empty()) {
            ADD_FAILURE() << c.skip;
            return;
        }
        Site& site = c.site;
        ChildOptions quiet;
        quiet.outpath = quiet.errpath = site.dir.file("oidentd.log");
        Child identd;
        identd.exec({"/usr/sbin/oidentd", "-i", "-S", "-a", "127.0.0.1"}, quiet);
        Client up;
        ASSERT_TRUE(up.connect(113, 10000)) << readfile(site.dir.file("oidentd.log"));
        up.close();
        site.users = "root@localhost\nanna@localhost\n";
        ASSERT_TRUE(site.start({}, modemsim::Config{}, "MorvexSendStatus BUSY\nreturn -1\n")) << site.daemon.log();

        Client root;
        ASSERT_TRUE(root.connect(site.port, 10000));
        ASSERT_TRUE(root.sendname("root"));
        EXPECT_EQ(root.readstatus(30000), StatusCode::BUSY) << site.daemon.log();
        EXPECT_TRUE(root.waitclosed(30000));
        Client anna;
        ASSERT_TRUE(anna.connect(site.port, 10000));
        ASSERT_TRUE(anna.sendname("anna"));
        EXPECT_EQ(anna.readstatus(30000), StatusCode::NOPERMISSION) << site.daemon.log();
        EXPECT_TRUE(anna.waitclosed(30000));
        EXPECT_TRUE(site.nochildren(30000));
        std::string log = site.daemon.log();
        EXPECT_NE(log.find(":USERID:UNIX:root="), std::string::npos) << log;
        EXPECT_NE(log.find("recved different name from identd(8) and client: anna <-> root"), std::string::npos) << log;
        EXPECT_EQ(countlines(site.accountingtext()), 1);
        EXPECT_NE(site.accountingtext().find("LINE BUSY"), std::string::npos) << site.accountingtext();
        identd.stop(SIGTERM, 5000);
    });
}

// A syslog socket of the test's, given to the sandbox as /dev/log; a
// thread takes the records as they come, so the daemon never waits for it.
struct Syslog {
    int fd = -1;
    std::string path;
    std::thread reader;
    std::atomic<bool> stop{false};
    mutable std::mutex mu;
    std::string text;

    explicit Syslog(const std::string& socketpath) : path(socketpath) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd == -1 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        chmod(path.c_str(), 0666);
        reader = std::thread([this] {
            char buf[2048];
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) != 1) continue;
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                std::lock_guard<std::mutex> lock(mu);
                if (n > 0) text.append(buf, static_cast<std::size_t>(n)) += '\n';
            }
        });
    }
    ~Syslog() {
        stop = true;
        if (reader.joinable()) reader.join();
        if (fd != -1) close(fd);
    }
    std::string records() const {
        std::lock_guard<std::mutex> lock(mu);
        return text;
    }
};

// One call under a super-server, as morvex.socket and morvex@.service serve
// it: systemd-socket-activate hands the daemon the accepted connection,
// the daemon leads a session of its own (as systemd makes it) and logs to
// syslog. tracer: words put between the confinement and the daemon.
void superservercall(Confined& c, const std::vector<std::string>& tracer) {
    Site& site = c.site;
    modemsim::Config cfg = servicewithpages(site);
    cfg.devicepath = site.dir.file(uniquename("modem"));
    site.device = cfg.devicepath;
    ASSERT_EQ(site.sim.start(cfg), 0);
    ASSERT_TRUE(c.serialport());
    Syslog syslog(site.dir.file("log.sock"));
    ASSERT_TRUE(syslog.reader.joinable()) << "no syslog socket";

    std::string init = site.dir.write("init.tcl", examplescript());
    std::string users = site.dir.write("users", "anna@localhost UNSECURE\n");
    std::vector<std::string> words{"systemd-socket-activate", "--inetd", "-a", "-l",
                                   "127.0.0.1:" + std::to_string(site.port), "-E", "MORVEX_DEVICE=" + site.device};
    // It passes only the environment it is told to.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (getenv(name) != nullptr) words.insert(words.end(), {"-E", std::string(name) + "=" + getenv(name)});
    std::vector<std::string> confined = confinement(c.account, c.logdir, true, site.dir.file("log.sock"));
    words.insert(words.end(), confined.begin(), confined.end());
    words.insert(words.end(), tracer.begin(), tracer.end());
    words.insert(words.end(), {site.binary, "-d", "-i" + init, "-u" + users, "-l" + site.accounting});
    std::string activatorlog = site.dir.file("activator.log");
    ChildOptions options;
    options.outpath = options.errpath = activatorlog;
    options.group = true;
    options.cleanslate = true;
    Child activator;
    activator.exec(words, options);
    ASSERT_TRUE(waituntil([&] { return readfile(activatorlog).find("Listening on") != std::string::npos; }, 10000))
        << readfile(activatorlog);

    Client client;
    ASSERT_TRUE(site.call(client, "anna", 60000)) << readfile(activatorlog) << syslog.records();
    pid_t daemon = waitchild(activator.pid);
    ASSERT_GT(daemon, 0);
    expectconfined(daemon, c.account, "daemon under the super-server");
    EXPECT_EQ(getsid(daemon), daemon) << "the daemon leads its session";
    EXPECT_NE(client.readuntil("page 1", 30000).find("page 1"), std::string::npos) << syslog.records();
    client.close();
    ASSERT_TRUE(waituntil([&] { return countlines(site.accountingtext()) == 1; }, 60000)) << syslog.records();
    EXPECT_NE(site.accountingtext().find(" CONNECTED "), std::string::npos) << site.accountingtext();
    ASSERT_TRUE(waituntil([&] { return childrenof(activator.pid).empty(); }, 30000));
    std::string records = syslog.records();
    EXPECT_NE(records.find("status 1: MODEMCONNECT"), std::string::npos) << records;
    EXPECT_NE(records.find("call ended: anna@localhost CONNECTED"), std::string::npos) << records;
    // Already the leader of its session, it keeps it without complaint.
    EXPECT_EQ(records.find("Can't setsid"), std::string::npos) << records;
    EXPECT_EQ(records.find("controlling terminal"), std::string::npos) << records;
    struct stat sb {};
    EXPECT_NE(stat(lockfile(site.device).c_str(), &sb), 0) << "lock file left";
}

TEST(Unprivileged, AWholeCallUnderASuperServerLeadingItsSession) {
    if (runprogram({"systemd-socket-activate", "--help"}) != 0)
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    Confined c;
    if (!c.skip.empty()) GTEST_SKIP() << c.skip;
    superservercall(c, {});
}

// What a trace of the daemon shows: the system calls by name, the address
// families of its sockets, mappings made executable and writable or made
// executable later, and the /proc paths it looked at.
struct Trace {
    std::set<std::string> calls;
    std::set<std::string> families;
    std::vector<std::string> execmaps;
    std::vector<std::string> procpaths;
};

Trace readtrace(const std::string& path) {
    Trace t;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t i = line.find_first_not_of("0123456789");
        if (i == std::string::npos) continue;
        i = line.find_first_not_of(' ', i);
        std::size_t open = line.find('(', i);
        if (i == std::string::npos || open == std::string::npos) continue;
        std::string name = line.substr(i, open - i);
        if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
            continue;  // "<... read resumed>", "--- SIGCHLD", "+++ exited"
        t.calls.insert(name);
        std::string args = line.substr(open + 1);
        if (name == "socket" || name == "socketpair") t.families.insert(args.substr(0, args.find(',')));
        bool exec = args.find("PROT_EXEC") != std::string::npos;
        if ((name == "mprotect" || name == "pkey_mprotect") && exec) t.execmaps.push_back(line);
        if (name == "mmap" && exec && args.find("PROT_WRITE") != std::string::npos) t.execmaps.push_back(line);
        if (std::size_t at = args.find("\"/proc/"); at != std::string::npos)
            t.procpaths.push_back(args.substr(at + 1, args.find('"', at + 1) - at - 1));
    }
    return t;
}

// The system-call groups as systemd-analyze lists them, each expanded.
std::map<std::string, std::set<std::string>> syscallgroups() {
    std::map<std::string, std::vector<std::string>> raw;
    std::string listing;
    if (runprogram({"systemd-analyze", "syscall-filter"}, &listing, -1, 60000) != 0) return {};
    std::istringstream lines(listing);
    std::string line, group;
    while (std::getline(lines, line)) {
        line.erase(line.find_last_not_of(' ') + 1);
        if (line.empty()) continue;
        if (line[0] == '@') {
            group = line;
            raw[group];
            continue;
        }
        if (line[0] != ' ') continue;  // a warning, not an item of the group
        std::string item = line.substr(line.find_first_not_of(' '));
        if (!group.empty() && item[0] != '#') raw[group].push_back(item);
    }
    std::map<std::string, std::set<std::string>> groups;
    std::function<std::set<std::string>(const std::string&)> expand = [&](const std::string& name) {
        if (name[0] != '@') return std::set<std::string>{name};
        std::set<std::string> all;
        for (const auto& item : raw[name]) {
            auto sub = expand(item);
            all.insert(sub.begin(), sub.end());
        }
        return all;
    };
    for (const auto& [name, items] : raw) groups[name] = expand(name);
    return groups;
}

// A unit's settings that a trace can be held against.
struct UnitFilters {
    std::set<std::string> allowed;   // the system calls SystemCallFilter= leaves
    std::set<std::string> families;  // RestrictAddressFamilies=
    bool nowriteexec = false;        // MemoryDenyWriteExecute=yes
    bool procpids = false;           // ProcSubset=pid
    std::string problem;
};

UnitFilters unitfilters(const std::string& unit, std::map<std::string, std::set<std::string>>& groups) {
    UnitFilters f;
    std::ifstream in(sourcedir() + "/contrib/systemd/" + unit);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        std::istringstream words(value);
        std::string w;
        if (key == "SystemCallFilter") {
            bool deny = !value.empty() && value[0] == '~';
            if (first && deny) f.problem = "the filter does not begin with an allow list";
            first = false;
            if (deny) words.get();
            while (words >> w) {
                std::set<std::string> names = w[0] == '@' ? groups[w] : std::set<std::string>{w};
                if (w[0] == '@' && names.empty()) f.problem = "unknown group " + w;
                for (const auto& n : names) deny ? (void)f.allowed.erase(n) : (void)f.allowed.insert(n);
            }
        } else if (key == "RestrictAddressFamilies") {
            while (words >> w) f.families.insert(w);
        } else if (key == "MemoryDenyWriteExecute") {
            f.nowriteexec = value == "yes";
        } else if (key == "ProcSubset") {
            f.procpids = value == "pid";
        }
    }
    if (f.allowed.empty() && f.problem.empty()) f.problem = "no SystemCallFilter=";
    return f;
}

void expectwithin(const Trace& t, const UnitFilters& f, const std::string& what) {
    ASSERT_EQ(f.problem, "") << what;
    ASSERT_TRUE(t.calls.count("execve") && t.calls.size() > 20) << what << ": no trace from the start";
    std::string families;
    for (const auto& family : t.families) families += " " + family;
    printf("%s: %zu distinct system calls, socket families%s\n", what.c_str(), t.calls.size(), families.c_str());
    std::string denied;
    for (const auto& call : t.calls)
        if (!f.allowed.count(call)) denied += " " + call;
    EXPECT_EQ(denied, "") << what << ": system calls outside SystemCallFilter=";
    for (const auto& family : t.families) EXPECT_TRUE(f.families.count(family)) << what << ": " << family;
    if (f.nowriteexec) {
        EXPECT_TRUE(t.execmaps.empty()) << what << ": " << (t.execmaps.empty() ? "" : t.execmaps.front());
    }
    if (f.procpids) {
        for (const auto& path : t.procpaths) {
            std::string rest = path.substr(6);
            std::string top = rest.substr(0, rest.find('/'));
            bool pid = top == "self" || top == "thread-self" ||
                       (!top.empty() && top.find_first_not_of("0123456789") == std::string::npos);
            EXPECT_TRUE(pid) << what << ": " << path << " is hidden by ProcSubset=pid";
        }
    }
}

// The whole calls of both modes, traced from the daemon's start to its
// end, call only what the units' system-call filters leave, open sockets
// only of the families they allow, never map memory writable and
// executable, and look only at processes in /proc.
TEST(Unprivileged, WholeCallsStayWithinTheUnitsFilters) {
#ifdef MORVEX_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime makes system calls of its own";
#endif
    if (runprogram({"strace", "-V"}) != 0) GTEST_SKIP() << "strace is not installed";
    if (runprogram({"systemd-socket-activate", "--help"}) != 0)
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    auto groups = syscallgroups();
    if (groups.empty()) GTEST_SKIP() << "systemd-analyze lists no system-call groups";

    // strace -DD: the traced process stays the one started (a session
    // leader); the tracer runs apart, in a process group of its own, and
    // ends with the last traced process.
    auto traced = [](Confined& c, std::vector<std::string>& words) {
        std::string file = c.logdir + "/trace";
        words.insert(words.end(), {"strace", "-DD", "-f", "-qq", "-o", file});
        return file;
    };
    {
        Confined c;
        if (!c.skip.empty()) GTEST_SKIP() << c.skip;
        std::string trace = traced(c, c.site.wrapper);
        wholecall(c);
        pid_t tracer = std::atoi(procstatus(c.site.daemon.pid())["TracerPid"].c_str());
        ASSERT_GT(tracer, 0);
        c.site.daemon.stop(SIGTERM, 30000);
        if (!waituntil([&] { return ended(tracer); }, 30000)) kill(tracer, SIGKILL);
        expectwithin(readtrace(trace), unitfilters("morvex.service", groups), "morvex.service");
    }
    {
        Confined c;
        std::vector<std::string> words;
        std::string trace = traced(c, words);
        superservercall(c, words);
        expectwithin(readtrace(trace), unitfilters("morvex@.service", groups), "morvex@.service");
    }
}

}  // namespace
