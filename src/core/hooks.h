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
[[noreturn]] void endcall(int sig);
