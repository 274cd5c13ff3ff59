// morvex-check as a child process of a test: standard output and error to
// files, the wait bounded, the process ended by its pid.
#pragma once

#include <string>
#include <vector>

#include "support/harness.h"

namespace morvextest {

struct CheckRun {
    int exitcode = -1;  // -1 when it did not exit by itself in time
    std::string out, err;
};

// Runs morvex-check with args (extra environment "NAME=VALUE" added). When
// it has not ended within timeoutms it gets SIGTERM (it then tears its call
// down), and SIGKILL if that does not end it.
CheckRun runcheck(const TempDir& dir, const std::vector<std::string>& args, int timeoutms = 60000);

}  // namespace morvextest
