// The call's status: recording a change, its report to the client as one
// byte of TCP urgent data, and the accounting line written when the call
// ends. The codes and their names are the protocol's (protocol/protocol.h).
#pragma once

#include <poll.h>

#include "protocol/protocol.h"

// Records the status and logs it. Nothing goes to the client.
void setstatus(StatusCode code);
// How many times the status was set so far (whether or not it changed).
unsigned long statuschanges();
// setstatus, then the code as one byte of urgent data to the client.
// may end the call
void sendstatus(StatusCode code);

// The client while the dial waits (for the modem, for a lock): a client
// that leaves ends the call with the status ABORT. watchedclient is what to
// poll for: with drop, the client's data is read and dropped too (during a
// modem wait), without, it stays for the line. clientseen acts on what the
// poll found (when, if given, says in the log when the client left).
struct pollfd watchedclient(bool drop);
// may end the call
void clientseen(const struct pollfd& p, bool drop, const char* when = nullptr);

// Starts (or starts again) the call clock: conn.starttime is now.
void startclock();
// The accounting file's mode when the daemon creates it: the callers' names
// and times are not for every local user.
inline constexpr int ACCOUNTINGMODE = 0640;
// The longest wait for the accounting file's lock; the line is then
// written without it.
inline constexpr int ACCOUNTINGLOCKMS = 2000;
// Appends the call's accounting line to the accounting file.
// 0 when written, -1 when it could not be.
// may end the call
int logcall();
