// Dial scripting: the Tcl interpreter that runs the site's init script for
// every call, the dial driver around it and the script commands.
#pragma once

// Runs the init script; the line descriptor to relay over, or -1.
int dial();
// 1 when the script succeeded, -1 when it failed.
int runscript();
// Marks the script's async handler so a running script stops at its next
// command and serves a pending teardown signal. Async-signal-safe; does
// nothing before an interpreter exists.
void markscriptasync();
