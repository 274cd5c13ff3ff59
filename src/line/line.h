// The serial line: UUCP lock files in /var/lock, opening the modem device as
// the controlling terminal in raw 8-bit mode, sending text with pauses,
// hanging up and closing it.
#pragma once

#include <sys/types.h>

// lockdevice: 0 when this process now holds the device's lock, -1 otherwise.
int lockdevice(const char* device);
// Removes the lock file only when it holds this process's pid (and the
// temporary file of a lockdevice that a teardown cut short).
void unlockdevice(const char* device);
// The lock file name for a device ("/var/lock/LCK..<last component>").
const char* lockname(const char* device);

// Opens, locks and configures the line; the descriptor (also conn.linefd) or -1.
int openmodem(const char* device, int bps);
// Hangs up and closes the line when one is open, then releases the lock.
void closemodem();
// Sends text to the line, '~' being a one-second pause. Always 1.
int sendstring(const char* text);
void flushline(int fd);
// Clears bits of c_cflag: 1, or -1 (logged, status MODEMOPENFAIL).
int clearcflags(int fd, unsigned flags);
int setspeed(int fd, int bps);
// termios speed code for bits per second, or -1.
int speedcode(int bps);
