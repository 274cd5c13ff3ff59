// Call status codes: the current status of a call, its report to the client
// as one byte of TCP urgent data, and the accounting line written when the
// call ends.
#pragma once

#include <string_view>

enum class StatusCode : int {
    UNSET = 0,
    MODEMCONNECT = 1,
    ABORT = 2,
    NOCARRIER = 3,
    BUSY = 4,
    NODIALTONE = 5,
    NOPERMISSION = 6,
    TIMEOUT = 7,
    MODEMOPENFAIL = 8,
    HANGUP = 9,
    ISDNOPENFAIL = 10,
    ISDNBUSY = 11,
    ISDNCONNECT = 12,
    ISDNDISCONNECT = 13,
};

inline constexpr int STATUSCOUNT = 14;

// Upper-case name as the script sees it ("BUSY"); "" for a value out of range.
const char* statusname(StatusCode code);
// Text written in the accounting line for a call that never connected.
const char* statustext(StatusCode code);
// The code whose name equals name exactly (case-sensitive), or -1.
int statusbyname(std::string_view name);

// Records the status, logs it and copies its name into MorvexStatus once an
// interpreter exists. Nothing goes to the client.
void setstatus(StatusCode code);
// setstatus, then the code as one byte of urgent data to the client.
void sendstatus(StatusCode code);

// Appends the call's accounting line to the accounting file.
// 0 when written, -1 when it could not be.
int logcall();
// Formats the accounting line into buf (at most size bytes, NUL included);
// returns its length. Pure: used by logcall and by the tests.
int formataccounting(char* buf, int size, long starttime, long endtime, int connected,
                     StatusCode status, const char* callerid);
