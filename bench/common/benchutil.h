// What the benchmark programs share: the clock, files of /proc, a free
// loopback port and a process's CPU time.
#pragma once

#include <string>
#include <vector>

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

// Starts args[0] (looked up in PATH) with args in a session of its own (a
// listener signals its process group), standard input and output on
// /dev/null, standard error to errpath, env added to the environment.
// Returns the pid, -1 when fork fails.
pid_t spawn(const std::vector<std::string>& args, const std::string& errpath,
            const std::vector<std::string>& env = {});

// The load averages of /proc/loadavg, "1min 5min 15min".
std::string loadavg();

}  // namespace benchutil
