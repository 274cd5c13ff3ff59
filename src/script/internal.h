// The pieces of the dial scripting subsystem that its files share and its
// tests drive one by one.
#pragma once

#include <csignal>

struct Tcl_Interp;

// ---- the interpreter (interp.cpp) ----

// The pieces of runscript the tests drive: sets tcl_interactive,
// MorvexStatus and MorvexHangupString in conn.interp, puts the write trace
// on MorvexHangupString and registers the status watch that keeps
// MorvexStatus current.
void setvariables();
// Registers the eight commands in conn.interp.
void createcommands();

// ---- the script commands (commands.cpp, wait.cpp) ----

// may end the call
int morvexopendevice(void*, Tcl_Interp* interp, int argc, const char* argv[]);
// may end the call
int morvexopentcp(void*, Tcl_Interp* interp, int argc, const char* argv[]);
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
