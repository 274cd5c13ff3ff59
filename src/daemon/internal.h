// The daemon's own pieces: what its files call of each other and what its
// tests drive.
#pragma once

#include "core/core.h"

// ---- start-up (startup.cpp) ----

// Parses the words after the program name into s. 0, or -1 on a usage error.
int parsecommandline(int argc, char* const argv[], Settings& s);
// The port value: the number the word starts with (leadingnumber), its low
// 32 bits (the listener uses the low 16).
int portvalue(const char* text);
// Prints the usage text (two notices first under a super-server), exit 1.
[[noreturn]] void usage(const char* progname);

// ---- connection lifecycle (lifecycle.cpp) ----

// A connection's process from admission to its end.
[[noreturn]] void serveclient();
// Ends every call that got past admission: the script's process ended, the
// notice or status for the signal, the hangup, the accounting line, exit
// status 0.
[[noreturn]] void teardown(int sig);

// ---- listener (listener.cpp) ----

[[noreturn]] void serverloop(int port);
