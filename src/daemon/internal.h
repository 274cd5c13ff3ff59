// The daemon's own pieces: what its files call of each other and what its
// tests drive.
#pragma once

#include "core/core.h"

// ---- start-up (startup.cpp) ----

// Parses the words after the program name into s. 0, or -1 on a usage error.
int parsecommandline(int argc, char* const argv[], Settings& s);
// The port value: leading blanks and a sign, decimal digits up to the first
// other character, no digits gives 0. Wraps rather than overflows.
int portvalue(const char* text);
// Prints the usage text (two notices first under a super-server), exit 1.
[[noreturn]] void usage(const char* progname);

// ---- connection lifecycle (lifecycle.cpp) ----

// A connection's process from admission to its end.
[[noreturn]] void serveclient();
// Ends every call that got past admission: the notice or status for the
// signal, the hangup, the accounting line, exit status 0. Runs in the
// normal flow or in the watchdog's signal handler, the same steps either way.
// safe in a signal handler
[[noreturn]] void teardown(int sig);

// ---- the dial in a process of its own (dialer.cpp) ----

// Runs the dial in a child process and serves it until it hands the call's
// line over: the line's descriptor (a line the script opened), or -1. A
// dial that ends the call ends this process too, with the dial's status.
// When no child can be had, the dial runs here.
// may end the call
int dialapart();

// ---- listener (listener.cpp) ----

[[noreturn]] void serverloop(int port);
