// Entry points of the core that its own files share or only its tests call.
#pragma once

#include <cstddef>

// The first frame of a notice: 0x1F 0x2F 0x42, the text with CR LF line
// ends, a closing CR LF (returns the frame's length, at most size - 1).
int formatnotice(char* frame, std::size_t size, const char* text);

// Waits up to timeoutms for events on fd and for the wake pipe, serving
// nothing: 1 when fd is ready, 0 when the time ran out or a teardown signal
// waits to be served (the flow's next wait serves it), -1 on error. For the
// logger, which must never end the call it logs for.
// safe in a signal handler
int waitquietly(int fd, short events, int timeoutms);
