// A log record as the logger writes it, the notice frame, and a whole notice as a client
// receives it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/core.h"
#include "core/internal.h"
#include "support/harness.h"

namespace {

// What standard error gets while record runs (one logmsg call), with errno
// err when it starts.
std::string logged(int err, const std::function<void()>& record) {
    morvextest::TempDir dir;
    std::string path = dir.file("stderr");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int saved = dup(2);
    dup2(fd, 2);
    close(fd);
    settings.superserver = 0;
    initlogging("morvex");
    errno = err;
    record();
    dup2(saved, 2);
    close(saved);
    return morvextest::readfile(path);
}

// A record is one line, formatted as printf would with %m for the error
// the call came with, and cut to 254 characters before its newline.
TEST(Logging, ARecordIsOneLineWithTheErrorsText) {
    const std::string enoent = strerror(ENOENT);
    std::string longtext(400, 'x');
    struct {
        std::function<void()> record;
        std::string want;
    } cases[] = {
        {[] { logmsg(LOG_ERR, "Create socket: %m"); }, "Create socket: " + enoent + "\n"},
        {[] { logmsg(LOG_ERR, "%%m stays"); }, "%m stays\n"},
        {[] { logmsg(LOG_ERR, "%s and %m", "100%m"); }, "100%m and " + enoent + "\n"},
        {[] { logmsg(LOG_ERR, "%m%m"); }, enoent + enoent + "\n"},
        {[] { logmsg(LOG_ERR, "pid %d: %llu bytes", 42, 12345678901ULL); }, "pid 42: 12345678901 bytes\n"},
        {[&] { logmsg(LOG_ERR, "%s", longtext.c_str()); }, std::string(254, 'x') + "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(logged(ENOENT, c.record), c.want);
}

TEST(Notices, FrameConvertsLineEndsAndCloses) {
    char frame[256];
    int n = formatnotice(frame, sizeof frame, "Server killed !\n");
    EXPECT_EQ(std::string(frame, n), "\x1f\x2f\x42Server killed !\r\n\r\n");
    n = formatnotice(frame, sizeof frame, "Unable to open file '/x':\nNo such file - exiting !");
    EXPECT_EQ(std::string(frame, n), "\x1f\x2f\x42Unable to open file '/x':\r\nNo such file - exiting !\r\n");
    n = formatnotice(frame, sizeof frame, "No device !");
    EXPECT_EQ(std::string(frame, n), "\x1f\x2f\x42No device !\r\n");
}

TEST(Notices, LongTextIsCutInsideTheBuffer) {
    std::string text(600, '\n');  // every byte doubles
    char frame[256];
    int n = formatnotice(frame, sizeof frame, text.c_str());
    EXPECT_LE(n, 255);
    EXPECT_EQ(std::string(frame + n - 2, 2), "\r\n");
    EXPECT_EQ(frame[n], '\0');
}

TEST(Notices, ClientGetsFrameThenClosingSequenceSixSecondsLater) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    conn.clientfd = sv[0];
    long start = morvextest::nowms();
    errno = ENOENT;
    notifyclient("Unable to open file '%s':\n%m - exiting !", "/etc/x");
    long took = morvextest::nowms() - start;
    conn.clientfd = -1;
    close(sv[0]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, n);
    close(sv[1]);
    std::string want = morvextest::noticeframe(std::string("Unable to open file '/etc/x':\n") +
                                               strerror(ENOENT) + " - exiting !");
    want += std::string("\x1f\x2f\x42\x00", 4);
    EXPECT_EQ(got, want);
    EXPECT_GE(took, 5900);  // the pause between the two writes
}

}  // namespace

namespace {

// Outside bytes shown in the log and the accounting file (HEX) and in the
// reports a person reads (NAMED): nothing unprintable passes, and a
// backslash in the input cannot pose as an escape.
TEST(Escape, OutsideBytesAreShownSafely) {
    struct {
        std::string raw;
        std::string hex;
        std::string named;
    } cases[] = {
        {"anna", "anna", "anna"},
        {"a b~", "a b~", "a b~"},
        {std::string("x\nFAKE\r\0y", 9), "x\\x0aFAKE\\x0d\\x00y", "x\\nFAKE\\r\\x00y"},
        {"\x01\x7f\xff", "\\x01\\x7f\\xff", "\\x01\\x7f\\xff"},
        {"a\\x01", "a\\x5cx01", "a\\\\x01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapebytes(c.raw), c.hex) << c.hex;
        EXPECT_EQ(escapebytes(c.raw, Escape::NAMED), c.named) << c.named;
    }
}

}  // namespace
