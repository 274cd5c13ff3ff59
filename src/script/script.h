// Dial scripting: the Tcl interpreter that runs the site's init script for
// every call, the dial driver around it and the script commands.
#pragma once

#include <csignal>

struct Tcl_Interp;

// Runs the init script; the line descriptor to relay over, or -1.
int dial();
// 1 when the script succeeded, -1 when it failed.
int runscript();
// Marks the script's async handler so a running script stops at its next
// command and serves a pending teardown signal. Async-signal-safe; does
// nothing before an interpreter exists.
void markscriptasync();

// ---- the pieces of runscript (interp.cpp) ----

// Sets tcl_interactive, MorvexStatus and MorvexHangupString in conn.interp
// and puts the write trace on MorvexHangupString.
void setvariables();
// Registers the seven commands in conn.interp.
void createcommands();
// Called by runscript once the variables and the commands are in place,
// just before the init script runs; null in the daemon. morvex-check sets it
// to watch the commands a script runs without changing what they do.
extern void (*interpready)(Tcl_Interp* interp);
// Sets or clears conn.transparent from MorvexISDNEmulatesModem.
void checkemulation(Tcl_Interp* interp);
// Write trace of MorvexHangupString: copies the value into conn.hangupstring;
// a value longer than 199 characters is refused and the old one kept.
char* tracehangupstring(void*, Tcl_Interp* interp, const char* name1, const char* name2,
                        int flags);
// The script's result read as a number the way atoi reads it (blanks, a
// sign, digits, the rest ignored; no digits gives 0), saturating instead
// of overflowing. -1 means the dial failed.
long scriptvalue(const char* result);

// ---- the script commands (commands.cpp, wait.cpp) ----

int morvexopendevice(void*, Tcl_Interp* interp, int argc, const char* argv[]);
int morvexsendstring(void*, Tcl_Interp* interp, int argc, const char* argv[]);
int morvexsendtoclient(void*, Tcl_Interp* interp, int argc, const char* argv[]);
int morvexsleep(void*, Tcl_Interp* interp, int argc, const char* argv[]);
int morvexsendstatus(void*, Tcl_Interp* interp, int argc, const char* argv[]);
int morvexopenisdn(void*, Tcl_Interp* interp, int argc, const char* argv[]);
int morvexwait(void*, Tcl_Interp* interp, int argc, const char* argv[]);

// ---- the modem wait (wait.cpp) ----

// Set by onalarm when MorvexWait's time-out has run out.
extern volatile sig_atomic_t timedout;
// SIGALRM handler during a modem wait: sets timedout, wakes the wait and
// arms a ten-second alarm as a backstop.
void onalarm(int sig);
// Reads up to count bytes of the line, dropping what the client sends
// meanwhile and ending the call when the client leaves. The read's result,
// or -1 when the wait failed or the time-out ran out.
long readmodem(char* buffer, unsigned long count);
