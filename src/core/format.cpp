// printf-style formatting without stdio: no locale, no memory allocation, no
// lock. Log lines, notices and the accounting line are formatted with it, so
// a record or a notice costs the call's process no heap and no stdio buffer
// (a relaying call holds only the pages it shares with the listener and its
// own few).
#include "core/core.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace {

// Collects the output and writes a byte only while room for the NUL remains, but n counts every
// byte, so the caller learns the whole length, as snprintf reports it. With size 4 and "abcde",
// "abc" is stored and n ends at 5.
struct Out {
    char* buf;
    std::size_t size;
    std::size_t n = 0;  // the length the whole result has, written or not
    void put(char c) {
        // n + 1 < size keeps the last byte free for the terminating NUL; with size 0 nothing is
        // ever stored.
        if (n + 1 < size) buf[n] = c;
        ++n;
    }
    void put(const char* s, std::size_t len) {
        for (std::size_t i = 0; i < len; ++i) put(s[i]);
    }
    void pad(char c, int count) {
        for (int i = 0; i < count; ++i) put(c);
    }
};

// The flags ' ', '+' and '#' are read and dropped; only these fields change the output.
struct Conversion {
    bool left = false;   // '-'
    bool zero = false;   // '0'
    int width = 0;
    int precision = -1;  // -1: none
};

// A field: sign or prefix, then the digits or the text, padded to the width.
void field(Out& out, const Conversion& conv, const char* sign, const char* body, std::size_t len) {
    std::size_t signlen = std::strlen(sign);
    int padding = conv.width - static_cast<int>(signlen + len);
    if (padding < 0) padding = 0;
    if (!conv.left && !conv.zero) out.pad(' ', padding);
    out.put(sign, signlen);
    if (!conv.left && conv.zero) out.pad('0', padding);
    out.put(body, len);
    if (conv.left) out.pad(' ', padding);
}

// Digits are written from the end of text backwards, so i marks where they start. Twenty-four
// bytes hold the 20 decimal digits of the largest value, and a precision pads with zeros only
// until the buffer is full.
void number(Out& out, Conversion conv, unsigned long long value, bool negative, unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[24];
    std::size_t i = sizeof text;
    do {
        text[--i] = digits[value % base];
        value /= base;
    } while (value != 0);
    // A precision gives the least number of digits; 0 digits for a zero.
    if (conv.precision >= 0) {
        // A precision turns zero padding off, so the width is padded with spaces.
        conv.zero = false;
        // A zero with precision 0 loses its lone '0' and gives an empty body; "%.0d" of 0 prints
        // only the width's padding.
        if (conv.precision == 0 && i == sizeof text - 1 && text[i] == '0') i = sizeof text;
        while (sizeof text - i < static_cast<std::size_t>(conv.precision) && i > 0) text[--i] = '0';
    }
    field(out, conv, negative ? "-" : "", text + i, sizeof text - i);
}

}  // namespace

// Each '%' is read as flags, width, precision and length letters, then the conversion, and p is
// left on the conversion character so that the loop's ++p moves past it.
int safevformat(char* buf, std::size_t size, int err, const char* fmt, va_list ap) {
    Out out{buf, size};
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        const char* start = p++;
        Conversion conv;
        for (;; ++p) {
            if (*p == '-') conv.left = true;
            else if (*p == '0') conv.zero = true;
            else if (*p != ' ' && *p != '+' && *p != '#') break;
        }
        if (*p == '*') {
            conv.width = va_arg(ap, int);
            // A negative '*' width means a left-aligned field of its absolute width, as in printf.
            if (conv.width < 0) {
                conv.left = true;
                conv.width = -conv.width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') conv.width = conv.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            conv.precision = 0;
            if (*p == '*') {
                conv.precision = va_arg(ap, int);
                if (conv.precision < 0) conv.precision = -1;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') conv.precision = conv.precision * 10 + (*p++ - '0');
            }
        }
        // '-' wins over '0'.
        if (conv.left) conv.zero = false;
        int longs = 0;
        bool sized = false;
        // 'h' is skipped, so h and hh arguments are read as int and printed without narrowing.
        for (;; ++p) {
            if (*p == 'l') ++longs;
            else if (*p == 'z') sized = true;
            else if (*p != 'h') break;
        }
        switch (*p) {
        case 'd':
        case 'i': {
            long long v = sized ? static_cast<long long>(va_arg(ap, std::intptr_t))
                          : longs >= 2 ? va_arg(ap, long long)
                          : longs == 1 ? va_arg(ap, long)
                                       : va_arg(ap, int);
            // The magnitude is taken in unsigned arithmetic, so LLONG_MIN gives
            // 9223372036854775808 with no signed overflow.
            unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                                 : static_cast<unsigned long long>(v);
            number(out, conv, magnitude, v < 0, 10, false);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long v = sized ? va_arg(ap, std::size_t)
                                   : longs >= 2 ? va_arg(ap, unsigned long long)
                                   : longs == 1 ? va_arg(ap, unsigned long)
                                                : va_arg(ap, unsigned);
            number(out, conv, v, false, *p == 'u' ? 10 : 16, *p == 'X');
            break;
        }
        case 'c': {
            char c = static_cast<char>(va_arg(ap, int));
            conv.zero = false;
            field(out, conv, "", &c, 1);
            break;
        }
        case 's':
        case 'm': {
            // %m shows the text for err, the errno captured by the caller; a number with no text
            // gives "Unknown error".
            const char* s = *p == 's' ? va_arg(ap, const char*) : strerrordesc_np(err);
            if (s == nullptr) s = *p == 's' ? "(null)" : "Unknown error";
            // With a precision, strnlen reads at most that many bytes of s.
            std::size_t len = conv.precision >= 0 ? strnlen(s, static_cast<std::size_t>(conv.precision))
                                                  : std::strlen(s);
            conv.zero = false;
            field(out, conv, "", s, len);
            break;
        }
        case '%':
            out.put('%');
            break;
        default:
            // Not a conversion this formatter knows: shown as it stands.
            out.put(start, static_cast<std::size_t>(p - start) + (*p != '\0'));
            if (*p == '\0') --p;
            break;
        }
    }
    // The NUL goes after the result, or at the last byte when the result was cut.
    if (size > 0) buf[out.n < size ? out.n : size - 1] = '\0';
    return static_cast<int>(out.n);
}

int safeformat(char* buf, std::size_t size, const char* fmt, ...) {
    // errno is read before anything else can change it, so %m shows the error that came before the
    // call.
    int err = errno;
    va_list ap;
    va_start(ap, fmt);
    int n = safevformat(buf, size, err, fmt, ap);
    va_end(ap);
    return n;
}
