// Dial scripting: the Tcl interpreter that runs the site's init script for
// every call, the dial driver around it and the script commands.
#pragma once

#include <array>

#include "protocol/protocol.h"

struct Tcl_Interp;

// Runs the init script; the line descriptor to relay over, or -1.
// may end the call
int dial();

// Gives back what the dial took once it is over: the interpreter, Tcl's
// notifier thread and the heap they used (the relay needs no Tcl). From
// here on no signal marks a script and no status change reaches one.
void endscript();

// The hooks the script layer gives the core; the call registers them when
// it starts (startcall), whether an interpreter exists yet or not.
// The signal-mark hook: marks the script's async handler so a running
// script stops at its next command and serves a pending teardown signal.
// Async-signal-safe; does nothing outside the dial.
void markscript();
// The status watch: MorvexStatus follows every status change while an
// interpreter exists.
void showscriptstatus(StatusCode code);

// The script commands as they are registered in every interpreter.
using ScriptProc = int(void* data, Tcl_Interp* interp, int argc, const char* argv[]);
struct ScriptCommand {
    const char* name;
    ScriptProc* proc;
};
extern const std::array<ScriptCommand, 8> scriptcommands;

// Called by runscript once the variables and the commands are in place,
// just before the init script runs; null in the daemon. morvex-check sets it
// to watch the commands a script runs without changing what they do.
extern void (*interpready)(Tcl_Interp* interp);
