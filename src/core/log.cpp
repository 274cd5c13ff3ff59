// The daemon's one logger and its client notices. Standalone, a log record is
// one line written to standard error in a single write; under a super-server
// it is a syslog record, sent to /dev/log as one datagram of our own. Both
// are formatted by safevformat and written by plain system calls, every time:
// the teardown logs through here, and the teardown may run from the
// watchdog's signal handler on top of a flow stopped anywhere (inside
// malloc, stdio, syslog(3) or the time zone code), so logging is written as
// a signal handler needs it, never switched into a mode for one. Notices
// likewise.
#include "core/core.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/internal.h"

namespace {

int logfd = -1;
const char* logident = "morvex";  // the program name, as openlog has it

constexpr std::size_t LINESIZE = 256;

// A record to the system log: one datagram to /dev/log in the form
// syslog(3) gives it, "<priority>name[pid]: text", without the time stamp
// (the system log adds it). A system log that takes nothing now loses the
// record rather than holding the call.
void syslogrecord(int priority, const char* text) {
    char record[LINESIZE + 64];
    int n = safeformat(record, sizeof record, "<%d>%s[%d]: %s", LOG_DAEMON | priority, logident,
                       static_cast<int>(getpid()), text);
    if (n > static_cast<int>(sizeof record) - 1) n = sizeof record - 1;
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s == -1) return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, "/dev/log", sizeof "/dev/log");
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ssize_t w = send(s, record, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)w;
    }
    close(s);
}

}  // namespace

void initlogging(const char* progname) {
    logident = progname;
    logfd = settings.superserver ? -1 : 2;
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
constexpr ClientWrite NOTICEWRITE{10000};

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
