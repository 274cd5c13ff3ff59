// Entry points of the status subsystem that only its tests call.
#pragma once

#include "protocol/protocol.h"

// Formats the accounting line into buf (at most size bytes, NUL included);
// returns its length. The line logcall writes.
int formataccounting(char* buf, int size, long starttime, long endtime, int connected, StatusCode status,
                     const char* callerid);
