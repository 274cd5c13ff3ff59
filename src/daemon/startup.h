// Start-up of the daemon: the super-server test, the command line, the usage
// text and the checks of the three files.
#pragma once

#include "daemon/connection.h"

// True when fd is a stream socket (SO_TYPE query succeeds with SOCK_STREAM).
bool isstreamsocket(int fd);
// Parses the words after the program name into s. 0, or -1 on a usage error.
int parsecommandline(int argc, char* const argv[], Settings& s);
// The port value: leading blanks and a sign, decimal digits up to the first
// other character, no digits gives 0. Wraps rather than overflows.
int portvalue(const char* text);
// Prints the usage text (two notices first under a super-server), exit 1.
[[noreturn]] void usage(const char* progname);
// The whole start-up; never returns.
[[noreturn]] void startdaemon(int argc, char* argv[]);
