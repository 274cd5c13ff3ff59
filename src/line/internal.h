// Entry points of the line subsystem that only its own files and its tests
// call.
#pragma once

#include <sys/types.h>

// Where the removal of stale lock files is serialised: a file in a folder
// only the daemon's user can enter (the units make it; the daemon makes it
// when missing and it may), and how long its lock is waited for before the
// lock of the device fails.
struct LockGuard {
    const char* folder = "/run/morvex";
    const char* path = "/run/morvex/stale-locks";
    long limitms = 5000;
};
extern LockGuard lockguard;

// lockdevice: 0 when this process now holds the device's lock, -1 otherwise.
// may end the call
int lockdevice(const char* device);
// Removes the lock file only when it holds this process's pid (and the
// temporary file of a lockdevice that a teardown cut short).
void unlockdevice(const char* device);
// termios speed code for bits per second, or -1.
int speedcode(int bps);

// Closes the line that is open before another takes its place: a modem line
// stops being the controlling terminal, is hung up and its lock released; a
// TCP line is closed. Nothing happens without an open line.
// may end the call
void giveupline();
// Closes the TCP line (nothing is sent to the service first).
void closetcp();
