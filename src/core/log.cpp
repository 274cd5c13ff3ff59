// The daemon's one logger and its client notices. Standalone, a log record is
// one line written to standard error in a single write; under a super-server
// it is a syslog record. Notices are short texts framed for the decoder's
// screen, written in-band on the client socket. While the watchdog's handler
// ends the call (handlerteardown), both format with safevformat and a log
// record goes to /dev/log as a datagram of our own, not through syslog(3).
#include "core/core.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/internal.h"

namespace {

int logfd = -1;
const char* logident = "morvex";  // the program name, as openlog has it

constexpr std::size_t LINESIZE = 256;
// Formats are the daemon's own literals; the expanded form gets room for the
// system's error text besides.
constexpr std::size_t FORMATSIZE = 1024;

// Copies fmt into out with every "%m" replaced by the error text of err.
// "%" and the character after it are copied together, so "%%m" stays. The
// error text has its own '%' doubled so it cannot act as a conversion. A
// result that does not fit is cut before any conversion it would split.
void expandm(const char* fmt, int err, char* out, std::size_t size) {
    const char* errtext = strerror(err);
    std::size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 < size) out[n++] = c;
    };
    for (const char* p = fmt; *p != '\0' && n + 1 < size; ++p) {
        if (*p != '%') {
            put(*p);
            continue;
        }
        if (p[1] == 'm') {
            for (const char* e = errtext; *e != '\0'; ++e) {
                if (*e == '%') {
                    if (n + 2 >= size) break;
                    put('%');
                }
                put(*e);
            }
            ++p;
            continue;
        }
        if (p[1] == '\0') {
            put('%');
            continue;
        }
        if (n + 2 >= size) break;  // never leave a lone '%' at the cut
        put(*p);
        put(*++p);
    }
    out[n] = '\0';
}

// A log record from the watchdog's handler: formatted without stdio and
// written by itself; under a super-server one datagram to /dev/log in the
// form syslog(3) gives it, without the time stamp (the system log adds it).
void handlerlog(int priority, int err, const char* fmt, va_list ap) {
    char line[LINESIZE];
    if (!settings.superserver) {
        if (logfd < 0) return;
        int n = safevformat(line, LINESIZE - 1, err, fmt, ap);
        if (n > static_cast<int>(LINESIZE) - 2) n = LINESIZE - 2;
        line[n++] = '\n';
        ssize_t w = write(logfd, line, static_cast<std::size_t>(n));
        (void)w;
        return;
    }
    char text[LINESIZE];
    safevformat(text, sizeof text, err, fmt, ap);
    int n = safeformat(line, sizeof line, "<%d>%s[%d]: %s", LOG_DAEMON | priority, logident,
                       static_cast<int>(getpid()), text);
    if (n > static_cast<int>(sizeof line) - 1) n = sizeof line - 1;
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s == -1) return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, "/dev/log", sizeof "/dev/log");
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // A system log that takes nothing now loses the record rather than
        // holding the call's end.
        ssize_t w = send(s, line, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)w;
    }
    close(s);
}

}  // namespace

void initlogging(const char* progname) {
    logident = progname;
    if (settings.superserver) {
        openlog(progname, LOG_PID | LOG_CONS | LOG_NDELAY, LOG_DAEMON);
        setlogmask(0xff);
    } else {
        logfd = 2;
    }
}

void logmsg(int priority, const char* fmt, ...) {
    int err = errno;
    if (!settings.debug && priority == LOG_DEBUG) return;
    va_list ap;
    va_start(ap, fmt);
    if (handlerteardown()) {
        handlerlog(priority, err, fmt, ap);
    } else if (settings.superserver) {
        errno = err;
        vsyslog(priority, fmt, ap);
    } else if (logfd >= 0) {
        char format[FORMATSIZE];
        expandm(fmt, err, format, sizeof format);
        char line[LINESIZE];
        int n = vsnprintf(line, LINESIZE - 1, format, ap);  // at most 254 characters
        if (n < 0) n = 0;
        if (n > static_cast<int>(LINESIZE) - 2) n = LINESIZE - 2;
        line[n++] = '\n';
        ssize_t w = write(logfd, line, n);
        (void)w;
    }
    va_end(ap);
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
    if (handlerteardown()) {
        safevformat(text, sizeof text, err, fmt, ap);
    } else {
        char format[FORMATSIZE];
        expandm(fmt, err, format, sizeof format);
        vsnprintf(text, sizeof text, format, ap);
    }
    va_end(ap);

    char frame[LINESIZE];
    int n = formatnotice(frame, sizeof frame, text);
    writeclient(frame, static_cast<std::size_t>(n), NOTICEWRITE);
    pausefor(6000);
    writeclient(NOTICECLOSE.data(), NOTICECLOSE.size(), NOTICEWRITE);
    errno = err;
}

int expandformat(const char* fmt, int err, char* out, std::size_t size) {
    expandm(fmt, err, out, size);
    return static_cast<int>(strlen(out));
}
