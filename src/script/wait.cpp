// MorvexWait: the script's way to hear the modem. It reads the lent line one
// byte at a time until the newest bytes spell one of the answers the script
// listed, or until its time-out; meanwhile the call's process drops whatever
// the client sends and ends the call when the client goes away (told so
// when the wait begins and ends). The answers are compared as the bytes they
// stand for (bytes.cpp); none may hold a NUL, so a NUL from the line, and
// the zeros the ring starts with, never match.
#include "script/script.h"

#include <algorithm>
#include <array>
#include <string>
#include <cerrno>
#include <cstdio>

#include <poll.h>
#include <tcl.h>
#include <unistd.h>

#include "core/core.h"
#include "script/internal.h"
#include "status/status.h"

namespace {

// Set by onalarm when MorvexWait's time-out has run out.
volatile sig_atomic_t timedout = 0;

constexpr char* END = nullptr;  // closes the list of Tcl_AppendResult

// The ring keeps the newest bytes of the line: as many as the longest answer.
constexpr std::size_t RINGSIZE = 200;
// argc counts the command word and the time-out besides the answers.
constexpr int MAXANSWERS = 252;

// SIGALRM handler during a modem wait: sets timedout, wakes the wait and
// arms a ten-second alarm as a backstop.
void onalarm(int) {
    int e = errno;
    alarm(10);
    timedout = 1;
    // The wait may be just about to start: the byte in the wake pipe ends it
    // at once, so the time-out is never held up by a quiet line.
    wakeup();
    errno = e;
}

// Reads up to count bytes of the line: the read's result, or -1 when the
// wait failed or the time-out ran out.
long readmodem(char* buffer, unsigned long count) {
    for (;;) {
        if (timedout) {
            errno = EINTR;
            return -1;
        }
        pollfd p{conn.linefd, POLLIN, 0};
        int r = pollwake(&p, 1, -1);
        if (r < 0) return -1;
        if (r == 0) continue;  // a wake-up: the alarm
        ssize_t n = read(conn.linefd, buffer, count);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n;
    }
}

// The wait has ended, setting status (-1 for none): the call's process
// records it and stops watching the client. errno is kept.
void waited(int status) {
    int e = errno;
    ask(Ask::WAITED, status);
    errno = e;
}

int usageerror(Tcl_Interp* interp, const char* word) {
    Tcl_AppendResult(interp, "wrong # args: should be '", word, " <timeout> <resultstring1> ....'",
                     END);
    return TCL_ERROR;
}

}  // namespace

int morvexwait(void*, Tcl_Interp* interp, int argc, const char* argv[]) {
    const int answers = argc - 2;
    if (argc < 3 || answers > MAXANSWERS) return usageerror(interp, argv[0]);
    std::array<std::string, MAXANSWERS> bytes;
    for (int i = 0; i < answers; ++i) {
        int refused = 0;
        if (!scriptbytes(argv[2 + i], bytes[i], &refused)) return refusebytes(interp, argv[0], refused);
        // An answer longer than the ring could never be matched.
        if (bytes[i].size() > RINGSIZE) return usageerror(interp, argv[0]);
        if (bytes[i].find('\0') != std::string::npos) {
            Tcl_AppendResult(interp, argv[0], ": NUL in a result string", END);
            return TCL_ERROR;
        }
    }

    int seconds = 0;
    // A negative time-out is a fault of the script, refused like a non-number.
    if (Tcl_GetInt(interp, argv[1], &seconds) != TCL_OK || seconds < 0) {
        Tcl_AppendResult(interp, argv[0], ": invalid timeout", END);
        return TCL_ERROR;
    }

    timedout = 0;
    sethandler(SIGALRM, onalarm);
    logmsg(LOG_DEBUG, "Waitconnect: wait %2ds for connection", seconds);

    std::size_t maxlen = 0;
    for (int i = 0; i < answers; ++i) maxlen = std::max(maxlen, bytes[i].size());

    if (conn.linefd < 0) {
        // No line to listen to: fails at once like a line that failed.
        errno = EBADF;
        waited(static_cast<int>(StatusCode::UNSET));
        logmsg(LOG_ERR, "Wait: Error: %m ");
        return TCL_ERROR;
    }
    ask(Ask::WAITING);

    std::array<char, RINGSIZE> ring{};
    char spare = 0;  // the byte's place when every answer is empty
    alarm(static_cast<unsigned>(seconds));
    std::size_t pos = 0;
    while (!timedout) {
        char* slot = maxlen > 0 ? &ring[pos] : &spare;
        long n = readmodem(slot, 1);
        if (n <= 0) {
            // The end of the line's data leaves errno as it was: say what it means.
            int e = n == 0 ? EIO : errno;
            alarm(0);
            if (timedout) break;
            errno = e;
            waited(static_cast<int>(StatusCode::UNSET));
            logmsg(LOG_ERR, "Wait: Error: %m ");
            return TCL_ERROR;
        }
        // Each answer, in the script's order, against the newest bytes,
        // from its last character backwards.
        for (int i = 0; i < answers; ++i) {
            const std::string& answer = bytes[i];
            std::size_t len = answer.size();
            std::size_t k = 0;
            while (k < len && answer[len - 1 - k] == ring[(maxlen + pos - k) % maxlen]) ++k;
            if (k == len) {
                alarm(0);
                waited(-1);
                Tcl_AppendResult(interp, argv[2 + i], END);
                return TCL_OK;
            }
        }
        if (maxlen > 0 && ++pos == maxlen) pos = 0;
    }
    alarm(0);
    waited(static_cast<int>(StatusCode::TIMEOUT));
    Tcl_AppendResult(interp, "TIMEOUT", END);
    return TCL_OK;
}
