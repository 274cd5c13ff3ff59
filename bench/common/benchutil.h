// What the benchmark programs share: the clock, files of /proc, a free
// loopback port and a process's CPU time.
#pragma once

#include <string>

#include <sys/types.h>

namespace benchutil {

// Seconds of the monotonic clock.
double nows();

// The whole of a file ("" when it cannot be read).
std::string readfile(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeport();

// The CPU time of a process so far, in seconds (scheduler accounting, ns
// exact); 0 when it cannot be read.
double cputime(pid_t pid);

}  // namespace benchutil
