// The serial line: opening the modem device as the controlling terminal in
// raw 8-bit mode under a UUCP lock file in /var/lock, sending text with
// pauses, hanging up and closing it.
#pragma once

#include <sys/types.h>

// Opens, locks and configures the line; the descriptor (also conn.linefd) or -1.
// may end the call
int openmodem(const char* device, int bps);
// Hangs up and closes the line when one is open, then releases the lock.
// may end the call
void closemodem();
// Sends text to the line, '~' being a one-second pause. Always 1.
// may end the call
int sendstring(const char* text);
// Drops what the line holds in both directions.
void flushline(int fd);
// Clears bits of c_cflag: 1, or -1 (logged, status MODEMOPENFAIL).
int clearcflags(int fd, unsigned flags);

// The lock file name for a device ("/var/lock/LCK..<last component>").
const char* lockname(const char* device);
// The pid written in the device's lock file, or -1 when there is none or it
// does not hold a positive number.
int lockholder(const char* device);
