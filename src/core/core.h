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
//
// A routine that the teardown reaches says so with the line "safe in a
// signal handler": the teardown may run in the watchdog's handler on top of
// a flow stopped anywhere, so such a routine uses only async-signal-safe
// calls (no stdio, malloc, locale, time zone, syslog(3) or Tcl) on every
// path, every time, not in a mode of its own.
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
// safe in a signal handler
void logmsg(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// How long a record waits for room in the system log, and how long all the
// records of a process wait together, at most. A teardown signal cuts a
// wait short.
inline constexpr int SYSLOGRECORDWAITMS = 500;
inline constexpr int SYSLOGCALLWAITMS = 3000;
// Puts a framed text on the client's screen; holds the process ~6 seconds.
// may end the call
// safe in a signal handler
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
// safe in a signal handler
int writeclient(const void* buf, std::size_t n, const ClientWrite& how);
// Finishes the write to the client that a teardown interrupted, if any,
// waiting at most TEARDOWNWRITEMS. 1 when there was one and it went, 0 when
// there was none, -1 when it failed.
// may end the call
// safe in a signal handler
int finishclientwrite();

// ---- signals, waits and the call's end (signals.cpp) ----

// Installs a handler with an empty mask and no flags: it stays installed and
// interrupted calls fail with EINTR. handler may be SIG_DFL or SIG_IGN.
// safe in a signal handler
void sethandler(int sig, void (*handler)(int));

// The teardown signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE) are not served in
// their handler: onteardownsignal records the signal, wakes the wait pipe and
// calls the signal-mark hook; the interrupted flow serves it at its next
// wait through checkpending(), which ends the call through endcall().
void onteardownsignal(int sig);
// Makes the wake pipe that every wait of the process joins: 0, or -1
// (logged; waits then still end on EINTR).
int openwakepipe();
// Wakes the process's waits; async-signal-safe.
void wakeup();
// Ends the call when a teardown signal is pending and the call's state
// lets it: before teardown any of them, during its first steps only a
// different signal, afterwards none.
// may end the call
// safe in a signal handler
void checkpending();

// poll() on fds plus the wake pipe. A wake-up drains the pipe and calls
// checkpending(). Returns poll's result for the caller's fds: the count of
// ready fds, 0 when the time ran out or only a wake-up came (the caller
// re-tests its own flags and waits again), -1 on error other than EINTR.
// timeoutms -1 waits without limit.
// may end the call
// safe in a signal handler
int pollwake(struct pollfd* fds, nfds_t nfds, int timeoutms);
// pollwake for a process that passes its teardown signals on instead of
// ending the call itself (the call's process while its dial runs in a
// process of its own): a wake-up is drained and nothing is served; the
// caller reads pendingteardown().
int pollquietly(struct pollfd* fds, nfds_t nfds, int timeoutms);
// The teardown signal recorded and not yet served, 0 when none. Reading it
// leaves it recorded.
// safe in a signal handler
int pendingteardown();
// In a process forked from the call's to carry a part of the call (its
// dial): a wake pipe of its own (the inherited one stays the other
// process's), no teardown signal recorded, and no watchdog until it makes
// its own with startwatchdog (a timer is not inherited).
void forkedfromcall();
// Pauses for the given milliseconds, serving pending teardown signals.
// Returns early only when interrupted is non-null and *interrupted becomes
// nonzero (checked at each wake-up).
// may end the call
// safe in a signal handler
void pausefor(long ms, volatile sig_atomic_t* interrupted = nullptr);
// Waits through pollwake until fd is ready for events or deadline (ms of
// nowms()) has passed: 1 ready, 0 the time is up, -1 error.
// may end the call
int waitready(int fd, short events, long deadline);

// Where the call's end stands. Teardown calls beginteardown(sig) first thing
// and finishteardown() once the teardown signals are ignored. From
// beginteardown on the status watch is no longer called, and the client
// writes of the teardown share one budget: together they wait at most
// TEARDOWNWRITEMS for a client that does not read, and a client that
// used it up gets what can go without waiting, nothing more.
// safe in a signal handler
bool tearingdown();
// safe in a signal handler
void beginteardown(int sig);
// safe in a signal handler
void finishteardown();
// The milliseconds a client write of the teardown may still wait, 0 once
// the budget is spent; -1 when the call is not ending.
// safe in a signal handler
int teardownwritems();

// The watchdog of the call's end. A teardown signal is served at the flow's
// next wait; a flow that cannot get there (a script inside a blocking Tcl
// built-in: exec, a read of a silent pipe, ...) would hold the call for as
// long as that takes. So the handler that records the first teardown signal
// also starts a one-second timer, and when the timer fires before the
// teardown has begun, its handler runs the teardown itself, right there on
// top of the stuck flow (through endcall) and never returns. Every step of
// the teardown is safe there all the time; every signal is blocked while the
// handler runs, so the teardown is not entered again. Made when the call
// starts (startcall), by the dial's process for itself, and again by the
// call's process once the dial has handed over; 0, or -1 (logged: the call
// then depends on its waits alone).
int startwatchdog();
// Deletes the call's watchdog, for a process that will not tear the call
// down itself for a while (its dial runs in another process, which has a
// watchdog of its own); startwatchdog makes it again.
void stopwatchdog();
// True when the watchdog's handler runs the teardown: the process then
// ends with _exit (exit would take stdio's locks, which the stopped flow may
// hold). The one thing the teardown does differently there.
// safe in a signal handler
bool endsinhandler();
// Sends SIGTERM to the children this process still has (what the script
// started and left running): they would outlive the call otherwise.
// safe in a signal handler
void endchildren();

// ---- formatting for a signal handler (format.cpp) ----

// printf-style formatting without stdio, locale, allocation or locks:
// flags '-' and '0', a width and a precision (digits or '*'), the lengths
// h, hh, l, ll and z, the conversions d i u x X c s % and m (the text of
// err, in English). Anything else is copied as it stands. Writes at most
// size - 1 bytes and a NUL; returns the length of the whole result, as
// snprintf does.
// safe in a signal handler
int safevformat(char* buf, std::size_t size, int err, const char* fmt, va_list ap);
int safeformat(char* buf, std::size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- small helpers (helpers.cpp) ----

// Milliseconds of the monotonic clock.
// safe in a signal handler
long nowms();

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
