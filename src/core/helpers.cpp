// Small helpers every layer shares: the monotonic clock, the atoi-like
// reading of a number, the escaping of bytes from outside, the descriptor
// that closes itself.
#include "core/core.h"

#include <climits>
#include <ctime>

#include <unistd.h>

// The monotonic clock does not jump when the wall clock is set, so the differences of its values
// give reliable deadlines.
long nowms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

long leadingnumber(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        // value > (LONG_MAX - digit) / 10 exactly when value * 10 + digit would pass LONG_MAX, so
        // the value sticks at LONG_MAX and stays there for any later digits. The sign is applied
        // after the digits are read.
        value = value > (LONG_MAX - digit) / 10 ? LONG_MAX : value * 10 + digit;
    }
    return negative ? -value : value;
}

std::string escapebytes(std::string_view raw, Escape style) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        auto b = static_cast<unsigned char>(c);
        if (style == Escape::NAMED && (c == '\r' || c == '\n' || c == '\\')) {
            out += '\\';
            out += c == '\r' ? 'r' : c == '\n' ? 'n' : '\\';
        } else if (b >= 0x20 && b <= 0x7e && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xf];
        }
    }
    return out;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}
