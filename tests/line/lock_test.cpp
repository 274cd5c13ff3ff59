// Device lock files: taking a free or stale lock, refusing a live holder,
// waiting out an unreadable lock, never removing somebody else's lock, and
// never being misled or stopped by what others plant in the lock folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/core.h"
#include "daemon/daemon.h"
#include "line/internal.h"
#include "line/line.h"
#include "linetest.h"
#include "support/harness.h"

using linetest::LineChild;
using morvextest::countlines;
using morvextest::exitcode;
using linetest::LockPath;
using morvextest::nowms;
using morvextest::readfile;
using morvextest::TempDir;
using morvextest::uniquename;

namespace {

std::string pidtext(pid_t pid) {
    char b[16];
    snprintf(b, sizeof b, "%10d\n", static_cast<int>(pid));
    return b;
}

}  // namespace

TEST(LockFile, NameIsTheLastPathComponent) {
    struct Case {
        const char* device;
        const char* lock;
    };
    const Case cases[] = {
        {"/dev/modem", "/var/lock/LCK..modem"},
        {"/dev/ttyS1", "/var/lock/LCK..ttyS1"},
        {"/tmp/x/y/ttyUSB0", "/var/lock/LCK..ttyUSB0"},
        {"ttyS3", "/var/lock/LCK..ttyS3"},  // no '/': the whole path
    };
    for (const Case& c : cases) EXPECT_STREQ(lockname(c.device), c.lock) << c.device;
}

TEST(LockFile, FreshLockHoldsOwnPidAndIsRemovedByItsHolder) {
    TempDir dir;
    std::string device = "/dev/" + uniquename("lkfresh");
    LockPath lock(device);
    linetest::Gate locked, release;
    LineChild child;
    child.start(dir.file("log"), [&] {
        if (lockdevice(device.c_str()) != 0) return 1;
        locked.give();
        if (!release.take(10000)) return 2;
        unlockdevice(device.c_str());
        return 0;
    });
    ASSERT_TRUE(locked.take(10000)) << child.log();
    EXPECT_EQ(lock.content(), pidtext(child.proc.pid));
    struct stat sb {};
    ASSERT_EQ(stat(lock.path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0444u);
    EXPECT_TRUE(morvextest::locktemps(child.proc.pid).empty()) << "temporary file left behind";
    release.give();
    EXPECT_EQ(exitcode(child.wait(10000)), 0);
    EXPECT_FALSE(lock.exists());
    std::string log = child.log();
    EXPECT_NE(log.find("Lock file: " + lock.path + " pid: " + std::to_string(child.proc.pid)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("unlocking " + device + " -- removing lockfile " + lock.path),
              std::string::npos)
        << log;
}

TEST(LockFile, StaleLockIsTakenWithoutPause) {
    TempDir dir;
    std::string device = "/dev/" + uniquename("lkstale");
    LockPath lock(device);
    lock.write(pidtext(linetest::deadpid()));
    LineChild child;
    long t0 = nowms();
    child.start(dir.file("log"), [&] { return lockdevice(device.c_str()) == 0 ? 0 : 1; });
    EXPECT_EQ(exitcode(child.wait(20000)), 0) << child.log();
    // A stale lock found before the first attempt costs no 5-second pause.
    EXPECT_LT(nowms() - t0, 4000);
    EXPECT_EQ(lock.content(), pidtext(child.proc.pid));
}

// A stale lock of another user, which the sticky lock directory keeps from
// us: one line names the file, and the lock fails at once instead of after
// 13 pauses, with the file and no temporary file of ours left.
TEST(LockFile, StaleLockOfAnotherUserFailsAtOnceNamingTheFile) {
    struct stat dirsb {};
    if (stat("/var/lock/", &dirsb) != 0 || (dirsb.st_mode & S_ISVTX) == 0 || (dirsb.st_mode & S_IWOTH) == 0)
        GTEST_SKIP() << "/var/lock is not a sticky directory every user may write";
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    TempDir dir;
    std::string device = "/dev/" + uniquename("lkforeign");
    LockPath lock(device);
    std::string stale = pidtext(linetest::deadpid());
    lock.write(stale);  // ours, root's: another user's for nobody
    LineChild child;
    long t0 = nowms();
    child.start(dir.file("log"), [&] {
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return 2;
        return lockdevice(device.c_str()) == -1 ? 0 : 1;
    });
    EXPECT_EQ(exitcode(child.wait(90000)), 0) << child.log();
    EXPECT_LT(nowms() - t0, 4000);
    EXPECT_EQ(lock.content(), stale);
    EXPECT_TRUE(morvextest::locktemps(child.proc.pid).empty()) << "temporary file left behind";
    std::string log = child.log();
    EXPECT_NE(log.find("Unable to remove stale lock file " + lock.path + " of pid " +
                       std::to_string(std::stoi(stale)) + ": Operation not permitted"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Locking " + device + " (lock file: " + lock.path + ") failed: Operation not permitted"),
              std::string::npos)
        << log;
}

// A live holder, and this process itself holding the lock already: refused
// at once, with the holder's pid in the log, the lock file untouched.
TEST(LockFile, LiveHolderIsRefusedAtOnce) {
    TempDir dir;
    std::string device = "/dev/" + uniquename("lklive");
    LockPath lock(device);
    std::string holder = pidtext(getpid());
    lock.write(holder);
    LineChild other;
    other.start(dir.file("other.log"), [&] { return lockdevice(device.c_str()) == -1 ? 0 : 1; });
    EXPECT_EQ(exitcode(other.wait(4000)), 0) << other.log();
    EXPECT_EQ(lock.content(), holder);
    std::string log = other.log();
    EXPECT_NE(log.find("Lockfile " + lock.path + " already exists -- device locked by pid " +
                       std::to_string(getpid())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Locking " + device + " (lock file: " + lock.path + ") failed: "),
              std::string::npos)
        << log;

    unlink(lock.path.c_str());
    LineChild self;
    self.start(dir.file("self.log"), [&] {
        if (lockdevice(device.c_str()) != 0) return 1;
        return lockdevice(device.c_str()) == -1 ? 0 : 2;
    });
    EXPECT_EQ(exitcode(self.wait(4000)), 0) << self.log();
    EXPECT_EQ(lock.content(), pidtext(self.proc.pid));
}

TEST(LockFile, UnlockLeavesOtherHoldersAlone) {
    TempDir dir;
    std::string device = "/dev/" + uniquename("lkother");
    LockPath lock(device);
    std::string holder = pidtext(getpid());
    lock.write(holder);
    LineChild child;
    child.start(dir.file("log"), [&] {
        unlockdevice(device.c_str());
        return 0;
    });
    EXPECT_EQ(exitcode(child.wait(5000)), 0);
    EXPECT_EQ(lock.content(), holder);
    EXPECT_EQ(child.log(), "");
}

// Contents that name no single process (pid 0 and negative pids would make
// kill() ask about whole process groups) are unreadable, never a live
// holder: the locker keeps retrying, and takes the lock once the file is
// gone. So is a symbolic link planted under the lock name, even one to a
// file that names a running process: it is never read through.
TEST(LockFile, LockWithoutAPositivePidIsRetriedNotHeld) {
    TempDir dir;
    struct Case {
        std::string content;
        bool link;  // the lock name is a symbolic link to a file holding content
    };
    const Case cases[] = {{"         0\n", false}, {"        -1\n", false}, {"-1234\n", false},
                          {"garbage\n", false},    {"", false},             {pidtext(getpid()), true}};
    struct Run {
        std::unique_ptr<LockPath> lock;
        std::unique_ptr<LineChild> child;
        std::string content;
    };
    std::vector<Run> runs;
    for (const Case& c : cases) {
        Run r;
        std::string device = "/dev/" + uniquename("lkbad");
        r.lock = std::make_unique<LockPath>(device);
        if (c.link) {
            ASSERT_EQ(symlink(dir.write(uniquename("target"), c.content).c_str(), r.lock->path.c_str()), 0);
        } else {
            r.lock->write(c.content);
        }
        r.content = c.content;
        r.child = std::make_unique<LineChild>();
        r.child->start(dir.file(uniquename("log")),
                       [device] { return lockdevice(device.c_str()) == 0 ? 0 : 1; });
        runs.push_back(std::move(r));
    }
    // Still waiting after the first pause: not refused, file not removed.
    usleep(1500000);
    for (Run& r : runs) {
        EXPECT_EQ(morvextest::waitexit(r.child->proc.pid, 0), -1) << "gave up on '" << r.content << "'";
        EXPECT_EQ(r.lock->content(), r.content);
        EXPECT_EQ(r.child->log().find("already exists"), std::string::npos) << r.child->log();
        unlink(r.lock->path.c_str());
    }
    for (Run& r : runs) {
        EXPECT_EQ(exitcode(r.child->wait(15000)), 0) << r.content << r.child->log();
        EXPECT_EQ(r.lock->content(), pidtext(r.child->proc.pid));
    }
}

// An unreadable lock file (here a link to nowhere) is waited out: 13 link
// attempts, each followed by a 5-second pause, then failure. The link is
// left in place and the temporary file is removed.
TEST(LockFile, UnreadableLockFailsAfterThirteenPauses) {
    TempDir dir;
    std::string device = "/dev/" + uniquename("lkunread");
    LockPath lock(device);
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), lock.path.c_str()), 0);
    LineChild child;
    long t0 = nowms();
    child.start(dir.file("log"), [&] { return lockdevice(device.c_str()) == -1 ? 0 : 1; });
    EXPECT_EQ(exitcode(child.wait(120000)), 0) << child.log();
    long elapsed = nowms() - t0;
    EXPECT_GE(elapsed, 13 * 5000 - 200);
    EXPECT_TRUE(lock.exists());
    EXPECT_TRUE(morvextest::locktemps(child.proc.pid).empty()) << "temporary file left behind";
    EXPECT_NE(child.log().find("Locking " + device + " (lock file: " + lock.path + ") failed: "),
              std::string::npos)
        << child.log();
}

// Holds an exclusive flock on path (a file or a folder) in a child process
// until the test ends it.
struct FlockHolder {
    morvextest::Child proc;
    explicit FlockHolder(const std::string& path) {
        linetest::Gate held;
        proc.run([&] {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd == -1 || flock(fd, LOCK_EX) == -1) return 1;
            held.give();
            pause();
            return 0;
        });
        held.take(10000);
    }
    ~FlockHolder() { proc.stop(SIGKILL, 5000); }
};

// The removal of a stale lock is serialised by a guard only the daemon's
// user can open, never by the world-writable lock folder: a local user who
// holds a flock on the folder stops nobody. The guard's own wait is bounded
// and watches the client: a client that leaves ends the call at once.
TEST(LockFile, AStaleLockIsRemovedUnderTheDaemonsOwnGuard) {
    TempDir dir;
    std::string folder = dir.file("run"), guard = folder + "/stale-locks";
    std::string device = "/dev/" + uniquename("lkguard");
    LockPath lock(device);
    // In the child: the guard in the test's folder, waited for limitms.
    auto useguard = [&](long limitms) {
        static std::string f, g;
        f = folder;
        g = guard;
        lockguard = LockGuard{f.c_str(), g.c_str(), limitms};
    };

    // A local user holds the lock folder: the stale lock goes all the same,
    // and the guard's folder is made for the daemon's user alone.
    {
        lock.write(pidtext(linetest::deadpid()));
        FlockHolder folderheld("/var/lock");
        LineChild child;
        long t0 = nowms();
        child.start(dir.file("log1"), [&] {
            useguard(5000);
            return lockdevice(device.c_str()) == 0 ? 0 : 1;
        });
        EXPECT_EQ(exitcode(child.wait(10000)), 0) << child.log();
        EXPECT_LT(nowms() - t0, 4000);
        EXPECT_EQ(lock.content(), pidtext(child.proc.pid));
        struct stat sb {};
        ASSERT_EQ(stat(folder.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, 0700u);
        ASSERT_EQ(stat(guard.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, 0600u);
    }

    // The guard busy past its limit: the lock fails, the stale file stays.
    {
        std::string stale = pidtext(linetest::deadpid());
        lock.write(stale);
        FlockHolder guardheld(guard);
        LineChild child;
        long t0 = nowms();
        child.start(dir.file("log2"), [&] {
            useguard(1000);
            return lockdevice(device.c_str()) == -1 ? 0 : 1;
        });
        EXPECT_EQ(exitcode(child.wait(10000)), 0) << child.log();
        long took = nowms() - t0;
        EXPECT_GE(took, 1000);
        EXPECT_LT(took, 4000);
        EXPECT_EQ(lock.content(), stale);
        EXPECT_NE(child.log().find("Stale lock file " + lock.path + " not removed: the guard " + guard +
                                   " was busy for 1000 ms"),
                  std::string::npos)
            << child.log();
        EXPECT_TRUE(morvextest::locktemps(child.proc.pid).empty()) << "temporary file left behind";
    }

    // The client leaves while the guard is busy: the call ends, aborted,
    // through its teardown.
    {
        lock.write(pidtext(linetest::deadpid()));
        FlockHolder guardheld(guard);
        auto [served, client] = morvextest::tcppair();
        LineChild child;
        child.start(dir.file("log3"), [&, served = served, client = client] {
            close(client);  // the client's end is the test's alone
            useguard(60000);
            settings.logfile = dir.file("accounting");
            conn.clientfd = served;
            startcall();
            lockdevice(device.c_str());
            return 2;  // not reached: the teardown exits
        });
        close(served);
        usleep(500000);
        long t0 = nowms();
        close(client);
        EXPECT_EQ(exitcode(child.wait(10000)), 0) << child.log();
        EXPECT_LT(nowms() - t0, 3000);
        std::string log = child.log();
        EXPECT_NE(log.find("client left while the line was being locked"), std::string::npos) << log;
        EXPECT_NE(log.find("status 2: ABORT"), std::string::npos) << log;
        EXPECT_NE(readfile(dir.file("accounting")).find("ABORTED"), std::string::npos);
        EXPECT_TRUE(morvextest::locktemps(child.proc.pid).empty()) << "temporary file left behind";
    }
}

// Lockers that meet the same stale lock at the same moment: exactly one of
// them gets it; nobody removes the fresh lock of another.
TEST(LockFile, RacingLockersOnAStaleLockGetOneHolder) {
    TempDir dir;
    constexpr int ROUNDS = 10;
    constexpr int LOCKERS = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        std::string device = "/dev/" + uniquename("lkrace");
        LockPath lock(device);
        lock.write(pidtext(linetest::deadpid()));
        linetest::Gate go, release;
        int results[2];
        ASSERT_EQ(pipe(results), 0);
        std::vector<std::unique_ptr<LineChild>> lockers;
        for (int i = 0; i < LOCKERS; ++i) {
            auto c = std::make_unique<LineChild>();
            c->start(dir.file(uniquename("log")), [&] {
                close(results[0]);
                if (!go.take(10000)) return 2;
                go.give();  // pass the start on to the next locker
                char r = lockdevice(device.c_str()) == 0 ? 'y' : 'n';
                ssize_t w = write(results[1], &r, 1);
                (void)w;
                // The winner holds the lock until every locker has tried.
                release.take(20000);
                return 0;
            });
            lockers.push_back(std::move(c));
        }
        close(results[1]);
        go.give();
        std::string got;
        long end = nowms() + 15000;
        while (got.size() < static_cast<std::size_t>(LOCKERS) && nowms() < end)
            got += linetest::readfor(results[0], 100);
        close(results[0]);
        for (int i = 0; i < LOCKERS; ++i) release.give();
        for (auto& c : lockers) c->wait(5000);
        int winners = 0;
        for (char r : got) winners += r == 'y';
        ASSERT_EQ(got.size(), static_cast<std::size_t>(LOCKERS)) << "round " << round;
        ASSERT_EQ(winners, 1) << "round " << round;
    }
}

// A teardown signal during one of the pauses ends the process through
// teardown; the temporary file goes with it, the foreign lock stays.
TEST(LockFile, TeardownDuringAPauseRemovesTheTemporaryFile) {
    TempDir dir;
    std::string device = "/dev/" + uniquename("lkteardown");
    LockPath lock(device);
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), lock.path.c_str()), 0);
    LineChild child;
    child.start(dir.file("log"), [&] {
        settings.logfile = dir.file("accounting");
        startcall();  // SIGTERM ends the call through the daemon's teardown
        snprintf(conn.devicename.data(), conn.devicename.size(), "%s", device.c_str());
        lockdevice(device.c_str());
        return 2;  // not reached: teardown exits
    });
    pid_t pid = child.proc.pid;
    ASSERT_TRUE(morvextest::waituntil([&] { return !morvextest::locktemps(pid).empty(); }, 10000)) << child.log();
    kill(pid, SIGTERM);
    EXPECT_EQ(exitcode(child.wait(30000)), 0) << child.log();
    EXPECT_TRUE(morvextest::locktemps(pid).empty()) << "temporary file left behind";
    EXPECT_TRUE(lock.exists());
}

// What another user plants in the shared lock folder under the name the
// temporary file used to have (LCK..TMP<pid>, predictable from the pid):
// a symbolic link to a file the daemon may write, and a read-only file the
// daemon may not remove. The daemon runs as a user without privileges
// (setpriv), under a super-server so its pid is known before it starts
// (with a /dev/log of the test's own), and must take the lock (the script
// shows the client the line's descriptor) without writing through the link
// or being stopped by the file.
TEST(LockFile, NamesPlantedInTheLockFolderNeitherMisleadNorStopAnUnprivilegedLocker) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
    if (system("setpriv --help >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
    struct stat lockdir {};
    if (stat("/var/lock", &lockdir) != 0 || (lockdir.st_mode & 01777) != 01777)
        GTEST_SKIP() << "/var/lock is not a sticky folder writable by everybody";
    constexpr uid_t USER = 65534;  // nobody
    constexpr gid_t GROUP = 65534;

    TempDir dir;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    ASSERT_EQ(chown(slave.c_str(), USER, GROUP), 0);
    // The sandbox has a /dev of its own; the machine's is under "olddev".
    std::string device = dir.file(uniquename("ttyplant"));
    ASSERT_EQ(symlink((dir.file("olddev") + slave.substr(4)).c_str(), device.c_str()), 0);
    LockPath lock(device);
    std::string init = dir.write("init.tcl", "set MorvexHangupString {}\n"
                                             "MorvexSendToClient \"line [MorvexOpenDevice " + device + " 9600]\"\n"
                                             "return -1\n");
    std::string users = dir.write("users", "@localhost UNSECURE\nanna\n");
    struct Case {
        const char* what;
        bool link;  // a link to the victim; else a file only root may remove
    };
    for (const Case& c : {Case{"symbolic link", true}, Case{"foreign file", false}}) {
        SCOPED_TRACE(c.what);
        std::string accounting = dir.write("accounting", "");
        ASSERT_EQ(chown(accounting.c_str(), USER, GROUP), 0);
        std::string victim = dir.write("victim", "precious\n");
        ASSERT_EQ(chown(victim.c_str(), USER, GROUP), 0);
        std::string records, skip;
        bool ran = morvextest::withsyslog(dir, [&](int) {
            auto [served, clientfd] = morvextest::tcppair();
            morvextest::Client client;
            client.fd = clientfd;
            client.sendname("anna");
            // The daemon's process waits at the gate until the name is planted.
            linetest::Gate gate;
            morvextest::Child daemon;
            morvextest::ChildOptions o;
            o.in = o.out = served;
            std::vector<std::string> words = {"setpriv", "--reuid=" + std::to_string(USER),
                                              "--regid=" + std::to_string(GROUP), "--clear-groups", "--",
                                              morvextest::daemonbinary(), "-i", init, "-u", users,
                                              "-l", accounting};
            daemon.run(
                [&] {
                    if (!gate.take(10000)) return 2;
                    return morvextest::execwords(words);
                },
                o);
            close(served);
            std::string planted = "/var/lock/LCK..TMP" + std::to_string(daemon.pid);
            if (c.link) {
                if (symlink(victim.c_str(), planted.c_str()) != 0) return;
            } else {
                int fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
                if (fd < 0 || write(fd, "planted\n", 8) != 8) return;
                close(fd);
            }
            gate.give();
            std::string got = client.readall(20000);
            int status = daemon.finish(20000);
            dir.write("result", std::to_string(daemon.pid) + " " + std::to_string(exitcode(status)) + " " + got);
        }, records, skip);
        if (!ran) GTEST_SKIP() << skip;
        std::string result = readfile(dir.file("result"));
        unlink(dir.file("result").c_str());
        pid_t pid = std::atoi(result.c_str());
        ASSERT_GT(pid, 0) << "the name could not be planted";
        std::string planted = "/var/lock/LCK..TMP" + std::to_string(pid);
        struct stat sb {};
        EXPECT_EQ(lstat(planted.c_str(), &sb), 0) << "the planted name is another user's to remove";
        unlink(planted.c_str());

        std::string rest = result.substr(result.find(' ') + 1);
        EXPECT_EQ(rest.substr(0, 2), "0 ") << result << "\n" << records;
        EXPECT_EQ(rest.find("line -1"), std::string::npos) << "the lock was not taken:\n" << records;
        EXPECT_NE(rest.find("line "), std::string::npos) << result;
        EXPECT_EQ(readfile(victim), "precious\n") << "written through the planted link";
        EXPECT_FALSE(lock.exists()) << "lock left behind";
        EXPECT_TRUE(morvextest::locktemps(pid).empty()) << "temporary file left behind";
        EXPECT_EQ(countlines(readfile(accounting)), 1);
    }
    unlink(device.c_str());
    close(master);
}
