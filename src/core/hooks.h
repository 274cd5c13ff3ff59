// The ways the ground reaches the layers above it. Core names nothing above
// itself: where it must act upwards it calls a hook that the layer above
// registers here. Each hook has a default for programs that register none
// (tests, fuzzers, tools).
#pragma once

#include "protocol/protocol.h"

// Ends the call: a teardown signal came (sig), or the call's flow found its
// end (0); a TCP line that the service closed, reset or lost ends it as a
// modem's carrier loss does (SIGHUP). The connection lifecycle registers
// its teardown. A hook must not
// return. Default: the signal is logged and the process ends at once with
// _exit, status 128 + sig (0 for sig 0), without a hangup or an accounting
// line.
using EndCall = void (*)(int sig);
void setendcall(EndCall hook);
// Runs the registered hook; never returns.
// safe in a signal handler
[[noreturn]] void endcall(int sig);

// Called from the teardown signals' handler, after the signal is recorded
// and the waits are woken: the call registers the script layer's marking of
// its Tcl async handler (startcall), so a running script stops at its next
// command. Must be
// async-signal-safe. Default: nothing.
using SignalMark = void (*)();
void setsignalmark(SignalMark hook);

// Called by every change of the call's status, after it is recorded: the
// call registers the script layer's update of MorvexStatus (startcall).
// Default: nothing.
using StatusWatch = void (*)(StatusCode code);
void setstatuswatch(StatusWatch hook);
// Passes a status change to the registered watch.
// safe in a signal handler
void watchstatus(StatusCode code);
