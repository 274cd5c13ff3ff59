// The accounting file: one line per admitted call, appended when the call
// ends: when it started, how it ended, how long it lasted and who called.
// Calls end in separate processes, so each line goes out under an exclusive
// lock in one append.
#include "status/status.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/core.h"
#include "status/internal.h"

namespace {

constexpr int LINESIZE = 256;

// ctime's form of t, "Www Mmm dd hh:mm:ss yyyy", in local time, newlines
// left out.
void formatstart(long t, std::array<char, 64>& when) {
    time_t start = static_cast<time_t>(t);
    if (ctime_r(&start, when.data()) == nullptr) snprintf(when.data(), when.size(), "%s", "???");
    std::size_t k = 0;
    for (std::size_t i = 0; i < when.size() && when[i] != '\0'; ++i)
        if (when[i] != '\n') when[k++] = when[i];
    when[k] = '\0';
}

// Writes all of line, continuing a short write. 0, or -1 with errno set.
int writeall(int fd, const char* line, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, line, n);
        if (w > 0) {
            line += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) errno = EIO;
        return -1;
    }
    return 0;
}

void lostline(const char* line, int len) {
    // The line without its newline, so the log record stays one line.
    logmsg(LOG_CRIT, "accounting line lost: %.*s", len > 0 ? len - 1 : 0, line);
}

}  // namespace

int formataccounting(char* buf, int size, long starttime, long endtime, int connected, StatusCode status,
                     const char* callerid) {
    if (size <= 0) return 0;
    std::array<char, 64> when{"???"};
    formatstart(starttime, when);
    long duration = endtime - starttime;
    int hours = static_cast<int>(duration / 3600);
    int minutes = static_cast<int>(duration / 60 % 60);
    int seconds = static_cast<int>(duration % 60);
    const char* outcome = connected ? "CONNECTED" : statustext(status);

    int n = safeformat(buf, static_cast<std::size_t>(size), "%s  %14s  %4d:%02d:%02d   %s\n", when.data(), outcome,
                       hours, minutes, seconds, callerid != nullptr ? callerid : "");
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    if (n >= size) {
        // Cut, but still one whole line.
        n = size - 1;
        if (n > 0) buf[n - 1] = '\n';
    }
    return n;
}

void startclock() { conn.starttime = static_cast<std::int32_t>(time(nullptr)); }

int logcall() {
    conn.endtime = static_cast<std::int32_t>(time(nullptr));
    std::array<char, LINESIZE> line;
    int len = formataccounting(line.data(), LINESIZE, conn.starttime, conn.endtime, conn.connected, conn.status,
                               conn.callerid);

    const char* path = settings.logfile.c_str();
    Fd f{open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, ACCOUNTINGMODE)};
    if (!f.valid()) {
        int e = errno;
        logmsg(LOG_CRIT, "Unable to open file '%s': %m - exiting !", path);
        lostline(line.data(), len);
        errno = e;
        notifyclient("Unable to open file '%s':\n%m - exiting !", path);
        return -1;
    }
    // The lock serialises the lines of calls that end together. Anyone who
    // can open the file can hold it as long as they like, so it is waited
    // for ACCOUNTINGLOCKMS at most; without it the line still goes out, in
    // one append of a short line, and the failure is reported.
    int locked = lockwithin(f.get(), ACCOUNTINGLOCKMS);
    if (locked == 0)
        logmsg(LOG_ERR, "Unable to lock file '%s' within %d ms: the line is written without the lock", path,
               ACCOUNTINGLOCKMS);
    else if (locked == -1)
        logmsg(LOG_CRIT, "Unable to lock file '%s': %m", path);
    if (locked != 1) {
        // Unlocked, another call's line may follow ours at any moment: one
        // write, and nothing cut off afterwards.
        ssize_t w = write(f.get(), line.data(), static_cast<std::size_t>(len));
        if (w == len) return 0;
        if (w >= 0) errno = EIO;
        logmsg(LOG_CRIT, "Unable to write file '%s': %m", path);
        lostline(line.data(), len);
        return -1;
    }
    off_t end = lseek(f.get(), 0, SEEK_END);
    if (writeall(f.get(), line.data(), static_cast<std::size_t>(len)) == -1) {
        int e = errno;
        // A full file system takes part of a line and then nothing: the
        // part is cut off again, so the file keeps whole lines only and the
        // next call's line does not run on from a half one.
        struct stat sb {};
        if (end != -1 && fstat(f.get(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > end &&
            ftruncate(f.get(), end) == -1)
            logmsg(LOG_CRIT, "Unable to remove part of a line from file '%s': %m", path);
        errno = e;
        logmsg(LOG_CRIT, "Unable to write file '%s': %m", path);
        lostline(line.data(), len);
        return -1;
    }
    return 0;
}
