// The process-wide state of morvex: the daemon settings fixed at start-up,
// the Connection record of the one connection a process serves, and the
// daemon-core routines every subsystem calls (logging, client notices,
// signal handling, teardown).
//
// One connection per process: the listener forks a child per client, the
// child owns this record for its whole life and always ends with an exit.
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include <poll.h>
#include <syslog.h>

#include "status/status.h"

struct Tcl_Interp;

// Daemon settings: set once by the command line, read-only afterwards,
// inherited by every child.
struct Settings {
    int superserver = 0;
    int debug = 0;
    int port = 20005;
    std::string initfile = "/local/btx/etc/init.morvex";
    std::string usersfile = "/local/btx/etc/users.morvex";
    std::string logfile = "/local/btx/etc/log.morvex";
    FILE* usersstream = nullptr;  // opened at start-up, never closed
};

inline constexpr std::size_t CALLERIDSIZE = 120;
inline constexpr std::size_t DEVICENAMESIZE = 200;
inline constexpr std::size_t HANGUPSTRINGSIZE = 200;

// The connection served by this process.
struct Connection {
    int clientfd = -1;                   // client socket; 0 under a super-server
    int linefd = -1;                     // the open line, -1 when none
    const char* callerid = nullptr;      // points into callerbuf once admission ran
    std::array<char, CALLERIDSIZE> callerbuf{};
    StatusCode status = StatusCode::UNSET;
    int connected = 0;                   // 1 once dial returned a line
    std::int32_t starttime = 0;          // call clock, seconds since the epoch
    std::int32_t endtime = 0;
    int isdnline = 0;                    // the script's last open was MorvexOpenISDN
    int transparent = 0;                 // relay without the level-2 protocol
    std::array<char, DEVICENAMESIZE> devicename{"/dev/modem"};
    std::array<char, HANGUPSTRINGSIZE> hangupstring{"~+++~ATH0\r"};
    Tcl_Interp* interp = nullptr;        // the script interpreter of this call
};

extern Settings settings;
extern Connection conn;

// ---- logging and notices (log.cpp) ----

void initlogging(const char* progname);
// printf-style with %m; LOG_DEBUG passes only with -d. Standalone each call
// is one write of one line on standard error; under a super-server, syslog.
void logmsg(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Puts a framed text on the client's screen; holds the process ~6 seconds.
void notifyclient(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The pure steps behind them: %m expansion of a format (returns the length)
// and the first frame of a notice, 0x1F 0x2F 0x42, the text with CR LF line
// ends, a closing CR LF (returns the frame's length, at most size - 1).
int expandformat(const char* fmt, int err, char* out, std::size_t size);
int formatnotice(char* frame, std::size_t size, const char* text);

// ---- signals and waiting (signals.cpp) ----

// Installs a handler with an empty mask and no flags: it stays installed and
// interrupted calls fail with EINTR. handler may be SIG_DFL or SIG_IGN.
void sethandler(int sig, void (*handler)(int));

// The teardown signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE) are not served in
// the handler: the handler records the signal here, wakes the wait pipe and
// marks the script's async handler; the interrupted flow calls
// checkpending() at its next wait, which runs teardown.
extern volatile sig_atomic_t pendingsignal;
extern int wakepipe[2];  // read end [0] joins every wait of the child; -1 when not made

// Handler that serveclient installs for the teardown signals.
void onteardownsignal(int sig);
// Wakes the child's waits from a signal handler (async-signal-safe).
void wakeup();
// Runs teardown when a teardown signal is pending (never returns then).
void checkpending();

// poll() on fds plus the wake pipe. A wake-up drains the pipe and calls
// checkpending(). Returns poll's result for the caller's fds: the count of
// ready fds, 0 when the time ran out or only a wake-up came (the caller
// re-tests its own flags and waits again), -1 on error other than EINTR.
// timeoutms -1 waits without limit.
int pollwake(struct pollfd* fds, nfds_t nfds, int timeoutms);
// Pauses for the given milliseconds, serving pending teardown signals.
// Returns early only when interrupted is non-null and *interrupted becomes
// nonzero (checked at each wake-up).
void pausefor(long ms, volatile sig_atomic_t* interrupted = nullptr);

// ---- connection lifecycle (lifecycle.cpp) ----

[[noreturn]] void serveclient();
// The call of an admitted caller begins: logged, the clock started, and
// teardown installed for SIGPIPE, SIGTERM and SIGINT.
void startcall();
[[noreturn]] void teardown(int sig);
// True once teardown has begun: its waits for the client are then bounded.
bool tearingdown();
void startclock();

// ---- listener (listener.cpp) ----

[[noreturn]] void serverloop(int port);
