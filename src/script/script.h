// Dial scripting: the site's init script, run for every call by a fresh Tcl
// interpreter in a process of its own (the script's process, a child of the
// call's process that only runs Tcl and never tears the call down), and
// the dial around it in the call's process, which owns everything the
// script's commands reach: it opens, locks and hangs up the line, writes to
// the client and keeps the status, each on the script's request.
#pragma once

#include <array>

#include "protocol/protocol.h"

struct Tcl_Interp;

// Runs the init script in the script's process and serves its requests
// until the script has ended; then makes a modem line ready for the relay.
// The line descriptor to relay over, or -1 (the dial failed: also when no
// socket pair or fork could be had, logged). The script's process is gone
// when it returns.
// may end the call
int dial();

// Ends the script's process, if one runs: killed and reaped, a few seconds
// at most. The teardown's first step, so that nothing of the script follows
// and this process holds the line's only descriptor.
void endscript();

// The script commands as they are registered in every interpreter.
using ScriptProc = int(void* data, Tcl_Interp* interp, int argc, const char* argv[]);
struct ScriptCommand {
    const char* name;
    ScriptProc* proc;
};
extern const std::array<ScriptCommand, 8> scriptcommands;

// Called in the script's process once the variables and the commands are
// in place, just before the init script runs; null in the daemon.
// morvex-check sets it to watch the commands a script runs without changing
// what they do.
extern void (*interpready)(Tcl_Interp* interp);
