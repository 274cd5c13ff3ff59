// The daemon's one logger and its client notices. Standalone, a log record is
// one line written to standard error in a single write; under a super-server
// it is a syslog record, sent as one datagram of our own on the process's one
// socket to /dev/log. Both are formatted by safevformat and written by plain
// system calls: no stdio, no syslog(3), so a record costs no heap and the
// program name and pid are ours to choose (the call's pid in every record
// of a call).
//
// A system log that reads slowly (its queue holds only a few records) is
// waited for, a short bounded time per record and per process, on the wake
// pipe too, so a teardown signal is never held up by it; what is lost all
// the same is counted, and the next record that goes says how many.
#include "core/core.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/internal.h"

namespace {

int logfd = -1;
const char* logident = "morvex";  // the program's base name

constexpr std::size_t LINESIZE = 256;

// The system log: one socket for the process's life, connected to /dev/log
// when logging starts and again whenever the system log was restarted.
int syslogfd = -1;
// Records the system log took none of since the last one it took; the next
// record that goes says how many.
unsigned long lostrecords = 0;
// The milliseconds this process has waited for room so far.
long syslogwaited = 0;

// Connects syslogfd to /dev/log: 0, or -1.
int connectsyslog() {
    if (syslogfd != -1) close(syslogfd);
    syslogfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (syslogfd == -1) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, "/dev/log", sizeof "/dev/log");
    if (connect(syslogfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
    close(syslogfd);
    syslogfd = -1;
    return -1;
}

// Sends one record: 0 when the system log took it, -1 when it was lost.
// A full queue is waited for, SYSLOGRECORDWAITMS at most and within what is
// left of the process's SYSLOGCALLWAITMS; a teardown signal that comes
// meanwhile cuts the wait short (it is served at the flow's next wait, not
// here). A system log that went away is connected to afresh, once.
int sendsyslog(const char* record, std::size_t n) {
    bool reconnected = false;
    long start = nowms();
    for (;;) {
        if (syslogfd == -1) {
            if (reconnected || connectsyslog() == -1) return -1;
            reconnected = true;
        }
        ssize_t w = send(syslogfd, record, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w == static_cast<ssize_t>(n)) return 0;
        if (w >= 0) return -1;  // a datagram goes whole or not at all
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            long now = nowms();
            long left = SYSLOGRECORDWAITMS - (now - start);
            if (SYSLOGCALLWAITMS - syslogwaited < left) left = SYSLOGCALLWAITMS - syslogwaited;
            if (left <= 0) return -1;
            int r = waitquietly(syslogfd, POLLOUT, static_cast<int>(left));
            syslogwaited += nowms() - now;
            if (r != 1) return -1;
            continue;
        }
        // Not connected any more (the system log restarted: ECONNREFUSED,
        // then ENOTCONN), or another error: a new socket, once.
        close(syslogfd);
        syslogfd = -1;
        if (reconnected) return -1;
    }
}

// A record to the system log: one datagram to /dev/log in the form
// syslog(3) gives it, "<priority>name[pid]: text", without the time stamp
// (the system log adds it). The pid is the call's, whichever of its
// processes writes the record. When records were lost before, this one
// says how many at its end.
void syslogrecord(int priority, const char* text) {
    int pid = conn.pid > 0 ? conn.pid : static_cast<int>(getpid());
    char record[LINESIZE + 64];
    int n;
    if (lostrecords == 0) {
        n = safeformat(record, sizeof record, "<%d>%s[%d]: %s", LOG_DAEMON | priority, logident, pid, text);
    } else {
        char lost[64];
        int k = safeformat(lost, sizeof lost, " [%lu records lost before this one]", lostrecords);
        // The text is cut, if it must be, to keep the count.
        int room = static_cast<int>(LINESIZE) - 2 - k;
        n = safeformat(record, sizeof record, "<%d>%s[%d]: %.*s%s", LOG_DAEMON | priority, logident, pid,
                       room, text, lost);
    }
    if (n > static_cast<int>(sizeof record) - 1) n = sizeof record - 1;
    if (sendsyslog(record, static_cast<std::size_t>(n)) == 0)
        lostrecords = 0;
    else
        ++lostrecords;
}

}  // namespace

void initlogging(const char* progname) {
    // The identity is the program's base name, as journalctl -t finds it.
    const char* slash = std::strrchr(progname, '/');
    const char* base = slash != nullptr ? slash + 1 : progname;
    if (*base != '\0') logident = base;
    logfd = settings.superserver ? -1 : 2;
    if (settings.superserver) connectsyslog();
}

void logmsg(int priority, const char* fmt, ...) {
    int err = errno;
    if (!settings.debug && priority == LOG_DEBUG) return;
    va_list ap;
    va_start(ap, fmt);
    char line[LINESIZE];
    // At most 254 characters and the newline.
    int n = safevformat(line, LINESIZE - 1, err, fmt, ap);
    va_end(ap);
    if (n > static_cast<int>(LINESIZE) - 2) n = LINESIZE - 2;
    if (settings.superserver) {
        syslogrecord(priority, line);
    } else if (logfd >= 0) {
        line[n++] = '\n';
        ssize_t w = write(logfd, line, static_cast<std::size_t>(n));
        (void)w;
    }
    errno = err;
}

namespace {

// A notice waits at most this long for room at the client, so a client that
// stopped reading cannot hold the process; a client that has gone makes the
// write fail quietly. A notice never changes how the process ends.
constexpr ClientWrite NOTICEWRITE{.limitms = 10000};

}  // namespace

int formatnotice(char* frame, std::size_t size, const char* text) {
    std::size_t n = 0;
    if (size < 6) return 0;
    for (char c : NOTICESTART) frame[n++] = c;
    for (const char* p = text; *p != '\0'; ++p) {
        std::size_t need = (*p == '\n') ? 2 : 1;
        if (n + need + 2 + 1 > size) break;  // keep room for the closing CR LF and NUL
        if (*p == '\n') frame[n++] = '\r';
        frame[n++] = *p;
    }
    frame[n++] = '\r';
    frame[n++] = '\n';
    frame[n] = '\0';
    return static_cast<int>(n);
}

void notifyclient(const char* fmt, ...) {
    int err = errno;
    char text[LINESIZE];
    va_list ap;
    va_start(ap, fmt);
    safevformat(text, sizeof text, err, fmt, ap);
    va_end(ap);

    char frame[LINESIZE];
    int n = formatnotice(frame, sizeof frame, text);
    writeclient(frame, static_cast<std::size_t>(n), NOTICEWRITE);
    pausefor(6000);
    writeclient(NOTICECLOSE.data(), NOTICECLOSE.size(), NOTICEWRITE);
    errno = err;
}
