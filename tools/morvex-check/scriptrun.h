// morvex-check script: a site's init script run the way the daemon runs it
// for an admitted caller, against the modem simulator instead of a modem.
#pragma once

#include <string>

struct ScriptCheck {
    std::string initfile;
    std::string user = "morvex-check";  // the caller's name in the accounting line
    std::string device;                 // where the simulator's device appears; "" = a temp path
    std::string dialanswer = "CONNECT 1200";
    int dialdelayms = 0;
    bool echo = true;
    int limitseconds = 300;  // the whole run, script and hangup
};

// Runs the check and prints what happened on standard output. The exit
// status of morvex-check: 0 the dial succeeded with a line, 1 it did not,
// 2 the check could not be set up.
int runscriptcheck(const ScriptCheck& check);
