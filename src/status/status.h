// The call's status: recording a change, its report to the client as one
// byte of TCP urgent data, and the accounting line written when the call
// ends. The codes and their names are the protocol's (protocol/protocol.h).
#pragma once

#include "protocol/protocol.h"

// Records the status, logs it and passes it to the status watch (the
// script's MorvexStatus). Nothing goes to the client.
// safe in a signal handler
void setstatus(StatusCode code);
// setstatus, then the code as one byte of urgent data to the client.
// may end the call
// safe in a signal handler
void sendstatus(StatusCode code);

// Starts (or starts again) the call clock: conn.starttime is now, and its
// text for the accounting line is written out at once, so the line needs no
// time zone code when the call ends.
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
// safe in a signal handler
int logcall();
