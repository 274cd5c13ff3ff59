// Device lock files: taking a free or stale lock, refusing a live holder,
// waiting out an unreadable lock, and never removing somebody else's lock.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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
using morvextest::exitcode;
using linetest::LockPath;
using morvextest::nowms;
using morvextest::TempDir;
using morvextest::uniquename;

namespace {

std::string pidtext(pid_t pid) {
    char b[16];
    snprintf(b, sizeof b, "%10d\n", static_cast<int>(pid));
    return b;
}

std::string tmpname(pid_t pid) { return "/var/lock/LCK..TMP" + std::to_string(pid); }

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
    EXPECT_NE(access(tmpname(child.proc.pid).c_str(), F_OK), 0) << "temporary file left behind";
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
    EXPECT_NE(access(tmpname(child.proc.pid).c_str(), F_OK), 0) << "temporary file left behind";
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
// gone.
TEST(LockFile, LockWithoutAPositivePidIsRetriedNotHeld) {
    TempDir dir;
    const char* contents[] = {"         0\n", "        -1\n", "-1234\n", "garbage\n", ""};
    struct Run {
        std::unique_ptr<LockPath> lock;
        std::unique_ptr<LineChild> child;
        std::string content;
    };
    std::vector<Run> runs;
    for (const char* c : contents) {
        Run r;
        std::string device = "/dev/" + uniquename("lkbad");
        r.lock = std::make_unique<LockPath>(device);
        r.lock->write(c);
        r.content = c;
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
    EXPECT_NE(access(tmpname(child.proc.pid).c_str(), F_OK), 0) << "temporary file left behind";
    EXPECT_NE(child.log().find("Locking " + device + " (lock file: " + lock.path + ") failed: "),
              std::string::npos)
        << child.log();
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
    std::string tmp = tmpname(child.proc.pid);
    ASSERT_TRUE(morvextest::waituntil([&] { return access(tmp.c_str(), F_OK) == 0; }, 10000)) << child.log();
    kill(child.proc.pid, SIGTERM);
    EXPECT_EQ(exitcode(child.wait(30000)), 0) << child.log();
    EXPECT_NE(access(tmp.c_str(), F_OK), 0) << "temporary file left behind";
    EXPECT_TRUE(lock.exists());
}
