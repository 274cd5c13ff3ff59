// Placeholder until the relay lands.
#include "relay/relay.h"

int level2() { return -1; }
void flushclient() {}
