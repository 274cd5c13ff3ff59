// The dial driver: every admitted call gets a fresh Tcl interpreter with the
// daemon's eight commands and three variables, runs the site's init script in
// it and reads the script's verdict; a modem line the script opened is then
// made ready for the relay (flushed in level-2 mode, one second's rest,
// modem lines watched).
#include "script/script.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <tcl.h>

#include "core/core.h"
#include "line/line.h"
#include "script/internal.h"
#include "status/status.h"

namespace {

// The script's way back to the daemon when a teardown signal lands while Tcl
// code runs (a busy loop, a long expr): the signal handler marks it and Tcl
// calls servesignal at its next safe point. Null outside the dial; the
// signal-mark hook reads it from a handler, so it is cleared before the
// handler it named is deleted.
Tcl_AsyncHandler volatile asynchandler = nullptr;
// Set by the first mark. Tcl_AsyncMark takes a mutex that Tcl also holds
// while it runs the handlers, so it is called at most once: that first
// signal already leads to the teardown, whose own waits serve any later one
// through the wake pipe.
volatile sig_atomic_t asyncmarked = 0;

int servesignal(ClientData, Tcl_Interp*, int code) {
    checkpending();
    return code;
}


// Tcl's exit, from the script: the call ends as a failed dial does, through
// the one teardown (the line hung up, its lock removed, the status as it
// stands, the accounting line), never by the process's plain exit.
[[noreturn]] void onscriptexit(ClientData value) {
    logmsg(LOG_NOTICE, "the init script called exit %d: the dial failed",
           static_cast<int>(reinterpret_cast<std::intptr_t>(value)));
    startclock();
    endcall(0);
}

}  // namespace

void markscript() {
    Tcl_AsyncHandler h = asynchandler;
    if (h != nullptr && !asyncmarked) {
        asyncmarked = 1;
        Tcl_AsyncMark(h);
    }
}

void showscriptstatus(StatusCode code) {
    if (conn.interp != nullptr) Tcl_SetVar(conn.interp, "MorvexStatus", statusname(code), TCL_GLOBAL_ONLY);
}

const std::array<ScriptCommand, 8> scriptcommands{{
    {"MorvexWait", morvexwait},
    {"MorvexOpenDevice", morvexopendevice},
    {"MorvexSendString", morvexsendstring},
    {"MorvexSleep", morvexsleep},
    {"MorvexSendStatus", morvexsendstatus},
    {"MorvexOpenISDN", morvexopenisdn},
    {"MorvexSendToClient", morvexsendtoclient},
    {"MorvexOpenTCP", morvexopentcp},
}};

void (*interpready)(Tcl_Interp* interp) = nullptr;

namespace {

// The script's result read as a number the way atoi reads it (blanks, a
// sign, digits, the rest ignored; no digits gives 0), saturating instead
// of overflowing. -1 means the dial failed.
long scriptvalue(const char* result) {
    const char* p = result;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // Saturates instead of overflowing: a huge number is never taken for -1.
    long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        if (value > (LONG_MAX - digit) / 10)
            value = LONG_MAX;
        else
            value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// Write trace of MorvexHangupString: copies the bytes the value stands for
// into conn.hangupstring. A value that does not fit the buffer (more than
// 199 bytes), holds a NUL (which would end it early) or a character above
// U+00FF is refused and the old one kept.
char* tracehangupstring(ClientData, Tcl_Interp* interp, const char* name1, const char* name2,
                        int flags) {
    const char* value = Tcl_GetVar2(interp, name1, name2, flags & TCL_GLOBAL_ONLY);
    if (value == nullptr) return nullptr;
    // Tcl copies the message at once; it is only built here.
    static std::array<char, 128> why;
    std::string bytes;
    int refused = 0;
    if (!scriptbytes(value, bytes, &refused))
        std::snprintf(why.data(), why.size(), "%s", nobytetext(refused).c_str());
    else if (bytes.size() >= conn.hangupstring.size())
        std::snprintf(why.data(), why.size(), "hangup string longer than 199 characters");
    else if (bytes.find('\0') != std::string::npos)
        std::snprintf(why.data(), why.size(), "NUL in the hangup string");
    else
        why[0] = '\0';
    if (why[0] != '\0') {
        // The write fails and the variable gets the string in force back
        // (traces are off while this one runs).
        Tcl_SetVar2(interp, name1, name2, scripttext(conn.hangupstring.data()).c_str(), flags & TCL_GLOBAL_ONLY);
        return why.data();
    }
    std::snprintf(conn.hangupstring.data(), conn.hangupstring.size(), "%s", bytes.c_str());
    logmsg(LOG_DEBUG, "hangupstring set to %s", value);
    return nullptr;
}

}  // namespace

void setvariables() {
    Tcl_SetVar(conn.interp, "tcl_interactive", "0", TCL_GLOBAL_ONLY);
    Tcl_SetVar(conn.interp, "MorvexStatus", statusname(StatusCode::UNSET), TCL_GLOBAL_ONLY);
    Tcl_SetVar(conn.interp, "MorvexHangupString", scripttext(conn.hangupstring.data()).c_str(), TCL_GLOBAL_ONLY);
    Tcl_TraceVar(conn.interp, "MorvexHangupString", TCL_GLOBAL_ONLY | TCL_TRACE_WRITES,
                 tracehangupstring, nullptr);
}

void createcommands() {
    for (const ScriptCommand& c : scriptcommands)
        Tcl_CreateCommand(conn.interp, c.name, c.proc, nullptr, nullptr);
}

namespace {

// Sets or clears conn.transparent from MorvexISDNEmulatesModem. A modem
// line relays transparently only when it is exactly ON; a TCP line (today's
// services send plain CEPT) unless it is exactly OFF.
void checkemulation(Tcl_Interp* interp) {
    const char* value = Tcl_GetVar(interp, "MorvexISDNEmulatesModem", 0);
    if (value == nullptr) {
        conn.transparent = conn.tcpline ? 1 : 0;
        return;
    }
    logmsg(LOG_DEBUG, "ISDN modem emulation [%s]", value);
    if (conn.tcpline ? std::strcmp(value, "OFF") != 0 : std::strcmp(value, "ON") == 0) {
        logmsg(LOG_DEBUG, "ISDN modem emulation active!");
        conn.transparent = 1;
    } else {
        conn.transparent = 0;
    }
}

// Starts Tcl's notifier thread now, with every signal blocked, so that it
// keeps them blocked for its life (a thread starts with its creator's
// mask). Tcl would start it lazily, the first time the script waits for
// events (vwait, after, update), with whatever mask the flow has then: the
// teardown signals and the watchdog's could land in it, a thread the
// teardown knows nothing of. Signals that came meanwhile are served once
// the mask is back.
void startnotifier() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// 1 when the script succeeded, -1 when it failed.
// may end the call
int runscript() {
    conn.interp = Tcl_CreateInterp();
    Tcl_SetExitProc(onscriptexit);
    startnotifier();
    // From here on a write to a client that has gone fails with EPIPE
    // instead of raising the signal (Tcl sets this up for its first
    // interpreter too; saying it here keeps it so whoever came first).
    sethandler(SIGPIPE, SIG_IGN);
    if (asynchandler == nullptr) asynchandler = Tcl_AsyncCreate(servesignal, nullptr);
    // A signal that came before the handler existed (while the interpreter
    // was being made) marked nothing: it is served now, before any of the
    // script runs.
    checkpending();
    setvariables();
    createcommands();
    if (interpready != nullptr) interpready(conn.interp);

    // A top-level break or continue must come back with its own code, not
    // as an error that Tcl made of it.
    Tcl_AllowExceptions(conn.interp);
    // The script file, and every channel the script opens, is read as ISO
    // 8859-1 whatever the locale: each byte is the character of its value,
    // so what the file holds is what the commands send.
    Tcl_SetSystemEncoding(nullptr, "iso8859-1");
    Tcl_Obj* path = Tcl_NewStringObj(scripttext(settings.initfile).c_str(), -1);
    Tcl_IncrRefCount(path);
    int code = Tcl_FSEvalFileEx(conn.interp, path, "iso8859-1");
    Tcl_DecrRefCount(path);
    const char* result = Tcl_GetStringResult(conn.interp);
    if (code != TCL_OK) {
        logmsg(LOG_ERR, "error while sourcing startup-script: %s error %d", result, code);
        return -1;
    }
    if (scriptvalue(result) == -1) return -1;
    checkemulation(conn.interp);
    logmsg(LOG_DEBUG, "interp result: %s", result);
    return 1;
}

}  // namespace

void endscript() {
    if (conn.interp == nullptr) return;
    // A signal from here on is served by the waits alone (the mark finds
    // no handler). One that marked the handler just before is served there
    // too: the mark goes with it.
    Tcl_AsyncHandler h = asynchandler;
    asynchandler = nullptr;
    if (h != nullptr) Tcl_AsyncDelete(h);
    Tcl_DeleteInterp(conn.interp);
    conn.interp = nullptr;
    // The thread's Tcl state and, with the last of it, the notifier thread;
    // descriptors 0, 1 and 2 stay open. Then the freed heap goes back.
    Tcl_FinalizeThread();
    malloc_trim(0);
}

int dial() {
    conn.linefd = -1;
    conn.isdnline = 0;
    if (runscript() == -1) {
        logmsg(LOG_DEBUG, "Dial failed");
        return -1;
    }
    if (conn.isdnline) return conn.linefd;
    if (conn.linefd == -1) {
        logmsg(LOG_NOTICE, "No device !");
        notifyclient("No device !");
        return -1;
    }
    // A TCP line has no modem to settle and no modem lines to watch.
    if (conn.tcpline) return conn.linefd;
    // In level-2 mode whatever the line holds goes (the service sends its
    // blocks again until they are acknowledged). In transparent mode it is
    // the service's first page, sent the moment the call was up: it stays.
    // From now on the modem's status lines count, so a lost carrier hangs
    // the line up.
    if (!conn.transparent) flushline(conn.linefd);
    pausefor(1000);
    clearcflags(conn.linefd, CLOCAL);
    return conn.linefd;
}
