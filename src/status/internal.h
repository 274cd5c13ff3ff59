// Entry points of the status subsystem that only its tests call.
#pragma once

#include "protocol/protocol.h"

// Formats the accounting line into buf (at most size bytes, NUL included);
// returns its length. The same line as logcall's, the start time written
// out here with the time zone code (logcall uses the text written out when
// the clock started).
int formataccounting(char* buf, int size, long starttime, long endtime, int connected, StatusCode status,
                     const char* callerid);
