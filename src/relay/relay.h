// The relay: bytes between client and line once the call is up, the client
// output buffer, and the level-2 block protocol on the line side.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Relays until the call ends; returns only -1 (the caller then tears down).
int level2();

ssize_t doread(int fd, void* buf, size_t size);
// Writes all count bytes; count, or -1.
ssize_t dowrite(int fd, const void* buf, size_t count);
// Writes what the client output buffer holds (called by teardown too).
void flushclient();
