// Entry points of the core that only its tests call.
#pragma once

#include <cstddef>

// The first frame of a notice: 0x1F 0x2F 0x42, the text with CR LF line
// ends, a closing CR LF (returns the frame's length, at most size - 1).
int formatnotice(char* frame, std::size_t size, const char* text);

