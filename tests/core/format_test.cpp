// The formatter a signal handler may use, held against the C library's
// snprintf for the conversions the daemon's teardown uses: the same text,
// the same length, the same cut.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/core.h"

namespace {

// Both formatters over the same arguments into buffers of size bytes: the
// texts and the lengths they report must agree.
template <typename... Args>
void same(std::size_t size, const char* fmt, Args... args) {
    std::string want(size + 1, '#'), got(size + 1, '#');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    int wantn = std::snprintf(want.data(), size, fmt, args...);
    int gotn = safeformat(got.data(), size, fmt, args...);
#pragma GCC diagnostic pop
    EXPECT_EQ(gotn, wantn) << fmt << " in " << size;
    EXPECT_EQ(got, want) << fmt << " in " << size;
}

TEST(SafeFormat, AgreesWithSnprintf) {
    for (std::size_t size : {256u, 12u, 1u}) {
        same(size, "Disconnect pid: %d signal: %d", 12345, 15);
        same(size, "%s  %14s  %4d:%02d:%02d   %s\n", "Tue Mar  5 14:02:11 1996", "CONNECTED", 0, 5, 23,
             "anna@pc7");
        same(size, "%4d:%02d:%02d", 123456, 0, 9);
        same(size, "%14s|%-6s|%.3s|%.*s|", "???", "ab", "abcdef", 2, "xyz");
        same(size, "%d %i %d %d", 0, -7, INT_MIN, INT_MAX);
        same(size, "%ld %lld %llu %lu", -5L, LLONG_MIN, ULLONG_MAX, 42UL);
        same(size, "%zu %zd %u %x %X %02x %c", static_cast<std::size_t>(99), static_cast<ssize_t>(-3), 4000000000u,
             0xbeefu, 0xbeefu, 0x7u, 'Z');
        same(size, "%5d|%-5d|%05d|%.3d|%.0d|%8.3d", 42, 42, -42, 7, 0, -5);
        same(size, "%*d|%-*d|%s", 6, 1, 6, 2, "end");
        same(size, "100%% sure, %s", "(not m)");
    }
}

TEST(SafeFormat, PercentMIsTheErrorTextAndUnknownConversionsStandAsTheyAre) {
    char buf[128];
    errno = ENOENT;
    safeformat(buf, sizeof buf, "Open %s failed: %m", "/dev/x");
    EXPECT_STREQ(buf, (std::string("Open /dev/x failed: ") + strerror(ENOENT)).c_str());
    errno = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    safeformat(buf, sizeof buf, "left %q right %");
#pragma GCC diagnostic pop
    EXPECT_STREQ(buf, "left %q right %");
}

}  // namespace
