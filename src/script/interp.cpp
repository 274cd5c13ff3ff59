// The interpreter of the script's process: every admitted call gets a fresh
// Tcl interpreter with the daemon's eight commands and three variables, runs
// the site's init script in it and reads the script's verdict.
#include "script/script.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <pthread.h>
#include <signal.h>
#include <tcl.h>

#include "core/core.h"
#include "script/internal.h"
#include "status/status.h"

namespace {

// Tcl's exit, from the script: the call ends as a failed dial does, through
// the one teardown in the call's process (the line hung up, its lock
// removed, the status as it stands, the accounting line), never by the
// process's plain exit.
[[noreturn]] void onscriptexit(ClientData value) {
    logmsg(LOG_NOTICE, "the init script called exit %d: the dial failed",
           static_cast<int>(reinterpret_cast<std::intptr_t>(value)));
    handin(-1);
}

}  // namespace

void showstatus() {
    if (conn.interp != nullptr) Tcl_SetVar(conn.interp, "MorvexStatus", statusname(conn.status), TCL_GLOBAL_ONLY);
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
    // The call's process has it before the script goes on.
    ask(Ask::HANGUPSTRING, 0, bytes);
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
// modem wait's alarm could land in it instead of in the thread that waits.
void startnotifier() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

int runscript() {
    conn.interp = Tcl_CreateInterp();
    Tcl_SetExitProc(onscriptexit);
    startnotifier();
    // Tcl ignores SIGPIPE for its first interpreter, as this process does
    // from its birth (becomerunner); the call's process does so too from
    // now on.
    ask(Ask::STARTED);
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
    // -1 means the dial failed; a huge number is never taken for it.
    if (leadingnumber(result) == -1) return -1;
    checkemulation(conn.interp);
    logmsg(LOG_DEBUG, "interp result: %s", result);
    return 1;
}
