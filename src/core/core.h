// The ground of morvex that every subsystem stands on: the Connection record
// and the settings, logging and client notices, the one writer to the
// client, the teardown signals and the waits that serve them, the state of
// a call that is ending, and a few small helpers (the monotonic clock, the
// escaping of outside bytes, a descriptor that closes itself).
//
// Core names nothing above it (see core/hooks.h). A routine that may end the
// process says so above its declaration with the line "may end the call":
// it waits, and a wait serves a pending teardown signal by ending the call
// through the endcall hook, never returning to its caller.
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include <poll.h>
#include <syslog.h>

#include "core/connection.h"
#include "core/hooks.h"

// ---- logging and notices (log.cpp) ----

// The program's base name becomes the system log's identity; under a
// super-server the system log's socket is connected at once.
void initlogging(const char* progname);
// printf-style with %m (safevformat's conversions); LOG_DEBUG passes only
// with -d. Standalone each call is one write of one line on standard
// error; under a super-server, one datagram to the system log (/dev/log)
// on the process's one socket, "<priority>name[pid]: text" with the call's
// pid, whichever of the call's processes logs. A system log whose queue is
// full is waited for (see below); a record it still has no room for is
// lost, and the next record that goes ends with " [N records lost before
// this one]". Never ends the call.
void logmsg(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// How long a record waits for room in the system log, and how long all the
// records of a process wait together, at most. A teardown signal cuts a
// wait short.
inline constexpr int SYSLOGRECORDWAITMS = 500;
inline constexpr int SYSLOGCALLWAITMS = 3000;
// Puts a framed text on the client's screen; holds the process ~6 seconds.
// may end the call
void notifyclient(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- the one writer to the client (client.cpp) ----

// How a write to the client may wait for room.
struct ClientWrite {
    int limitms = -1;              // the longest wait in all; -1 without limit
    bool sinceprogress = false;    // the limit counts from the last byte that went
    bool urgent = false;           // the one byte goes as TCP urgent data
    unsigned long long* tally = nullptr;  // when set, counts the bytes that went
};
// How long writes may wait once the call is ending.
inline constexpr int TEARDOWNWRITEMS = 3000;

// Writes n bytes to conn.clientfd without blocking the process beyond the
// limit: sent with MSG_NOSIGNAL (a client that has gone makes the write
// fail, never raises SIGPIPE), plain write() on a descriptor that is not a
// socket (a terminal or pipe under test), room waited for through pollwake.
// 0, or -1 with errno (ETIMEDOUT when the limit ran out, EBADF without a
// client). A teardown that interrupts the write finishes it first
// (finishclientwrite), so the client never gets half of one write followed
// by other bytes. Once the call is ending, every write shares the
// teardown's one budget of TEARDOWNWRITEMS (see beginteardown).
// may end the call
int writeclient(const void* buf, std::size_t n, const ClientWrite& how);
// Finishes the write to the client that a teardown interrupted, if any,
// waiting at most TEARDOWNWRITEMS. 1 when there was one and it went, 0 when
// there was none, -1 when it failed.
// may end the call
int finishclientwrite();

// ---- signals, waits and the call's end (signals.cpp) ----

// Installs a handler with an empty mask and no flags: it stays installed and
// interrupted calls fail with EINTR. handler may be SIG_DFL or SIG_IGN.
void sethandler(int sig, void (*handler)(int));

// The teardown signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE) are not served in
// their handler: onteardownsignal records the signal and wakes the wait
// pipe; the flow serves it at its next wait through checkpending(), which
// ends the call through endcall().
void onteardownsignal(int sig);
// Makes this process's wake pipe, which every wait of the process joins: 0,
// or -1 (logged; waits then still end on EINTR). A process forked from one
// that had a pipe makes one of its own, and starts with no teardown signal
// recorded.
int openwakepipe();
// Wakes the process's waits; async-signal-safe.
void wakeup();
// Ends the call when a teardown signal is pending and the call's state
// lets it: before teardown any of them, during its first steps only a
// different signal, afterwards none.
// may end the call
void checkpending();

// poll() on fds plus the wake pipe. A wake-up drains the pipe and calls
// checkpending(). Returns poll's result for the caller's fds: the count of
// ready fds, 0 when the time ran out or only a wake-up came (the caller
// re-tests its own flags and waits again), -1 on error other than EINTR.
// timeoutms -1 waits without limit.
// may end the call
int pollwake(struct pollfd* fds, nfds_t nfds, int timeoutms);
// Pauses for the given milliseconds, serving pending teardown signals.
// Returns early only when interrupted is non-null and *interrupted becomes
// nonzero (checked at each wake-up).
// may end the call
void pausefor(long ms, volatile sig_atomic_t* interrupted = nullptr);
// Waits through pollwake until fd is ready for events or deadline (ms of
// nowms()) has passed: 1 ready, 0 the time is up, -1 error.
// may end the call
int waitready(int fd, short events, long deadline);
// Waits up to timeoutms for events on fd and for the wake pipe, serving
// nothing: 1 when fd is ready, 0 when the time ran out or a teardown signal
// waits to be served (the flow's next wait serves it), -1 on error. For
// waits that must never end the call: the logger's, and the teardown's own
// wait for the script's process to end.
int waitquietly(int fd, short events, int timeoutms);
// Takes the exclusive flock on fd, trying again every few milliseconds
// until limitms has passed, pausing with pause (pausefor when null):
// 1 locked, 0 the time ran out, -1 error (errno).
// may end the call
int lockwithin(int fd, long limitms, void (*pause)(long ms) = nullptr);

// Where the call's end stands. Teardown calls beginteardown(sig) first thing
// and finishteardown() once the teardown signals are ignored. From
// beginteardown on the client writes of the teardown share one budget:
// together they wait at most TEARDOWNWRITEMS for a client that does not
// read, and a client that used it up gets what can go without waiting,
// nothing more.
bool tearingdown();
void beginteardown(int sig);
void finishteardown();
// The milliseconds a client write of the teardown may still wait, 0 once
// the budget is spent; -1 when the call is not ending.
int teardownwritems();
// Sends SIGTERM to the children this process still has (what the script
// started and left running): they would outlive the call otherwise.
void endchildren();

// ---- formatting without stdio (format.cpp) ----

// printf-style formatting without stdio, locale, allocation or locks:
// flags '-' and '0', a width and a precision (digits or '*'), the lengths
// h, hh, l, ll and z, the conversions d i u x X c s % and m (the text of
// err, in English). Anything else is copied as it stands. Writes at most
// size - 1 bytes and a NUL; returns the length of the whole result, as
// snprintf does.
int safevformat(char* buf, std::size_t size, int err, const char* fmt, va_list ap);
int safeformat(char* buf, std::size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- small helpers (helpers.cpp) ----

// Milliseconds of the monotonic clock.
long nowms();

// The number text starts with, read the way atoi reads it: leading blanks,
// an optional sign, decimal digits up to the first other character (no
// digits give 0), saturating at the ends of long instead of overflowing.
long leadingnumber(const char* text);

// Bytes from outside (a caller's name, identd's answer, a script's text)
// made safe to show: bytes outside 0x20..0x7E and the backslash become
// \xHH (lower-case hex). NAMED writes CR, LF and the backslash as \r, \n
// and \\ instead, for reports a person reads.
enum class Escape { HEX, NAMED };
std::string escapebytes(std::string_view raw, Escape style = Escape::HEX);

// A descriptor that only the normal flow touches, closed when it goes out of
// scope. Descriptors a teardown reads (clientfd, linefd) stay plain ints in
// the Connection record.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (never retried: on Linux it is closed even
    // when close reports EINTR) and takes fd.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};
