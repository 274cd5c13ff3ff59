// Device lock files in /var/lock, in the UUCP ASCII form: "LCK..<device>"
// holding the holder's pid as "%10d\n". The lock is made by writing a
// temporary file of our own and link()ing it to the lock name, so exactly one
// of several lockers wins and nobody ever sees a half-written lock file.
//
// The lock directory is writable by everybody. The temporary file is made
// under a fresh name that nobody can guess (mkstemp, which never follows a
// link nor opens a file that is already there), and lock files are read
// without following a symbolic link: what another user planted there is
// never written, truncated or read through, and never stands in our way.
#include "line/line.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/core.h"
#include "line/internal.h"
#include "status/status.h"

namespace {

constexpr const char* LOCKDIR = "/var/lock";
// A lock file that cannot be read, or a stale one that keeps coming back, is
// retried this often, with a pause after every attempt.
constexpr int LOCKATTEMPTS = 13;
constexpr long LOCKPAUSEMS = 5000;

char lockbuf[256];

}  // namespace

LockGuard lockguard;

namespace {
// The temporary file while makelock has it: a teardown that ends the process
// during one of makelock's pauses removes it through unlockdevice.
char locktemp[256];

// readlockpid: the pid written in the lock file, or -1 when the file cannot
// be opened or does not hold a positive number. inode, when given, receives
// the file's inode number (to recognise the same file later).
int readlockpid(const char* name, ino_t* inode = nullptr) {
    // Non-blocking, so a FIFO planted under the lock name cannot hang us; a
    // symbolic link there is not followed and counts as unreadable.
    Fd fd{open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd.valid()) return -1;
    struct stat sb {};
    if (inode != nullptr) *inode = fstat(fd.get(), &sb) == 0 ? sb.st_ino : 0;
    char text[16];
    ssize_t n = read(fd.get(), text, sizeof text);
    if (n <= 0) return -1;

    // A "%d" conversion: white space, an optional sign, decimal digits.
    ssize_t i = 0;
    while (i < n && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    bool digits = false;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i++] - '0');
        digits = true;
        if (value > INT_MAX) return -1;
    }
    // kill() with 0 or a negative pid would ask about whole process groups:
    // such a file names no holder and counts as unreadable.
    if (!digits || negative || value == 0) return -1;
    return static_cast<int>(value);
}

// Pauses ms, serving the teardown signals and ending the call (ABORT) when
// the client leaves meanwhile, as the waits for the modem do; what the
// client sends stays for the line.
// may end the call
void pausewatchingclient(long ms) {
    long deadline = nowms() + ms;
    for (;;) {
        long left = deadline - nowms();
        if (left <= 0) return;
        pollfd p = watchedclient(false);
        if (pollwake(&p, 1, static_cast<int>(left)) > 0) clientseen(p, false, "while the line was being locked");
    }
}

// The guard of the removal of stale lock files, opened (and made when
// missing) in a folder of the daemon's own, so that no other user can
// hold its lock. The descriptor, or -1 when there is none to be had.
int openguard() {
    auto open0600 = [] { return open(lockguard.path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); };
    int fd = open0600();
    if (fd == -1 && errno == ENOENT && mkdir(lockguard.folder, 0700) == 0) fd = open0600();
    return fd;
}

// Removes a stale lock file, but only while it is still the file whose dead
// pid we read. Our lockers do the test and the removal holding the guard,
// so one that found the same stale file a moment earlier, removed it and
// made a fresh lock in its place keeps that lock: the later remover sees
// the fresh file and leaves it. Without a guard (no folder of our own to
// keep it in) the test of the inode alone stands between the two.
// 0, or -1 (errno set, the cause logged) when the stale file is there and
// may not be removed: another user's lock in the sticky lock directory
// stays until its owner or the administrator removes it, so waiting for it
// would gain nothing; or when the guard was not had within its limit.
int removestale(const char* name, ino_t inode, int pid) {
    Fd guard{openguard()};  // closing it releases the lock
    if (!guard.valid()) {
        logmsg(LOG_DEBUG, "no guard %s (%m): the stale lock file %s is removed without it", lockguard.path, name);
    } else if (int taken = lockwithin(guard.get(), lockguard.limitms, pausewatchingclient); taken != 1) {
        if (taken == 0) {
            logmsg(LOG_ERR, "Stale lock file %s not removed: the guard %s was busy for %ld ms", name,
                   lockguard.path, lockguard.limitms);
            errno = ETIMEDOUT;
        } else {
            logmsg(LOG_ERR, "Stale lock file %s not removed: the guard %s: %m", name, lockguard.path);
        }
        return -1;
    }
    ino_t now = 0;
    if (readlockpid(name, &now) == pid && now == inode && kill(pid, 0) == -1 && errno == ESRCH &&
        unlink(name) == -1 && errno != ENOENT) {
        logmsg(LOG_ERR, "Unable to remove stale lock file %s of pid %d: %m", name, pid);
        return -1;
    }
    return 0;
}

// lockinuse: 1 when the lock file names a running process, 0 otherwise; a
// stale lock file is removed on the way, -1 when it cannot be.
int lockinuse(const char* name) {
    struct stat sb {};
    if (lstat(name, &sb) == -1 && errno == ENOENT) return 0;
    ino_t inode = 0;
    int pid = readlockpid(name, &inode);
    if (pid == -1) return 0;
    if (kill(pid, 0) == -1 && errno == ESRCH) return removestale(name, inode, pid);
    return 1;
}

// Removes the temporary file on a way out of makelock; -1 with errno kept.
int droptemp(const char* tmpname) {
    int e = errno;
    unlink(tmpname);
    locktemp[0] = '\0';
    errno = e;
    return -1;
}

// Writes the lock file to be in a temporary file (its name in tmpname,
// also in locktemp): 0, or -1 with errno (nothing left behind).
int writetemp(char* tmpname, std::size_t size, int pid) {
    // The pid says whose it is, the random tail makes the name
    // unpredictable and new (mode 0600 until it is complete).
    snprintf(tmpname, size, "%s/LCK..TMP%d.XXXXXX", LOCKDIR, static_cast<int>(getpid()));
    int fd = mkostemp(tmpname, O_CLOEXEC);
    if (fd == -1) return -1;
    snprintf(locktemp, sizeof locktemp, "%s", tmpname);
    char pidtext[16];
    int len = snprintf(pidtext, sizeof pidtext, "%10d\n", pid);
    ssize_t w = write(fd, pidtext, static_cast<std::size_t>(len));
    // The lock file is this very file: read-only for everybody, as the
    // convention has it.
    if (w != len || fchmod(fd, 0444) == -1) {
        int e = w != len && w >= 0 ? ENOSPC : errno;
        close(fd);
        errno = e;
        return droptemp(tmpname);
    }
    close(fd);
    return 0;
}

// Gives up after an attempt on an unreadable or stale lock: true when this
// was the last one (the temporary file is then removed).
bool lastattempt(int& attempts, const char* tmpname) {
    pausewatchingclient(LOCKPAUSEMS);
    if (++attempts < LOCKATTEMPTS) return false;
    errno = EEXIST;
    droptemp(tmpname);
    return true;
}

int makelock(const char* name) {
    int inuse = lockinuse(name);
    if (inuse == -1) return -1;
    if (inuse == 1) {
        logmsg(LOG_INFO, "Lockfile %s already exists -- device locked by pid %d", name,
               readlockpid(name));
        errno = EEXIST;
        return -1;
    }

    char tmpname[256];
    if (writetemp(tmpname, sizeof tmpname, static_cast<int>(getpid())) == -1) return -1;

    int attempts = 0;
    for (;;) {
        if (link(tmpname, name) == 0) {
            unlink(tmpname);
            locktemp[0] = '\0';
            return 0;
        }
        if (errno != EEXIST) return droptemp(tmpname);
        ino_t inode = 0;
        int pid = readlockpid(name, &inode);
        if (pid == -1) {
            if (lastattempt(attempts, tmpname)) return -1;
            continue;
        }
        if (kill(pid, 0) == -1 && errno == ESRCH) {
            if (removestale(name, inode, pid) == -1) return droptemp(tmpname);
            if (lastattempt(attempts, tmpname)) return -1;
            continue;
        }
        // Somebody else took the lock between our test and our link.
        errno = EEXIST;
        return droptemp(tmpname);
    }
}

}  // namespace

int lockholder(const char* device) { return readlockpid(lockname(device)); }

const char* lockname(const char* device) {
    const char* slash = strrchr(device, '/');
    const char* last = slash != nullptr ? slash + 1 : device;
    snprintf(lockbuf, sizeof lockbuf, "%s/LCK..%s", LOCKDIR, last);
    return lockbuf;
}

int lockdevice(const char* device) {
    const char* name = lockname(device);
    if (makelock(name) == -1) {
        logmsg(LOG_INFO, "Locking %s (lock file: %s) failed: %m", device, name);
        return -1;
    }
    logmsg(LOG_DEBUG, "Lock file: %s pid: %d", name, static_cast<int>(getpid()));
    return 0;
}

void unlockdevice(const char* device) {
    if (locktemp[0] != '\0') {
        unlink(locktemp);
        locktemp[0] = '\0';
    }
    const char* name = lockname(device);
    if (readlockpid(name) == static_cast<int>(getpid())) {
        unlink(name);
        logmsg(LOG_DEBUG, "unlocking %s -- removing lockfile %s", device, name);
    }
}
