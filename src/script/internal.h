// The pieces of the dial scripting subsystem that its files share and its
// tests drive one by one.
#pragma once

#include <csignal>

struct Tcl_Interp;

// ---- the interpreter (interp.cpp) ----

// 1 when the script succeeded, -1 when it failed.
// may end the call
int runscript();
// Sets tcl_interactive, MorvexStatus and MorvexHangupString in conn.interp,
// puts the write trace on MorvexHangupString and registers the status watch
// that keeps MorvexStatus current.
void setvariables();
// Registers the seven commands in conn.interp.
void createcommands();
// Sets or clears conn.transparent from MorvexISDNEmulatesModem.
void checkemulation(Tcl_Interp* interp);
// Write trace of MorvexHangupString: copies the value into conn.hangupstring;
// a value longer than 199 characters is refused and the old one kept.
char* tracehangupstring(void*, Tcl_Interp* interp, const char* name1, const char* name2, int flags);
// The script's result read as a number the way atoi reads it (blanks, a
// sign, digits, the rest ignored; no digits gives 0), saturating instead
// of overflowing. -1 means the dial failed.
long scriptvalue(const char* result);

// ---- the script commands (commands.cpp, wait.cpp) ----

// may end the call
int morvexopendevice(void*, Tcl_Interp* interp, int argc, const char* argv[]);
// may end the call
int morvexsendstring(void*, Tcl_Interp* interp, int argc, const char* argv[]);
// may end the call
int morvexsendtoclient(void*, Tcl_Interp* interp, int argc, const char* argv[]);
// may end the call
int morvexsleep(void*, Tcl_Interp* interp, int argc, const char* argv[]);
// may end the call
int morvexsendstatus(void*, Tcl_Interp* interp, int argc, const char* argv[]);
// may end the call
int morvexopenisdn(void*, Tcl_Interp* interp, int argc, const char* argv[]);
// may end the call
int morvexwait(void*, Tcl_Interp* interp, int argc, const char* argv[]);
