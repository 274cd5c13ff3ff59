// Placeholder until the accounting log lands.
#include "status/status.h"

int logcall() { return 0; }
int formataccounting(char*, int, long, long, int, StatusCode, const char*) { return 0; }
