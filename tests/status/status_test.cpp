// Status codes: names and accounting texts, the status byte as TCP urgent
// data, and a failed send that leaves the status recorded.
#include <gtest/gtest.h>

#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/core.h"
#include "status/status.h"
#include "support/harness.h"

namespace {

// Captures what the standalone logger writes to standard error.
struct StderrCapture {
    // Initialised before the constructor body runs, so this copy of descriptor 2 is still the
    // original standard error when the body redirects it.
    morvextest::TempDir dir;
    int saved = dup(2);
    StderrCapture() {
        // The file is truncated, so each capture starts empty. The new descriptor is closed after
        // dup2 because descriptor 2 now holds the file.
        int fd = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
        initlogging("morvex");
    }
    ~StderrCapture() {
        // Restores the test's own standard error, so gtest's output and later tests are no longer
        // captured.
        dup2(saved, 2);
        close(saved);
    }
    std::string text() const { return morvextest::readfile(dir.file("err")); }
};

TEST(Status, NamesAndAccountingTexts) {
    const char* names[] = {"UNSET", "MODEMCONNECT", "ABORT", "NOCARRIER", "BUSY", "NODIALTONE", "NOPERMISSION",
                           "TIMEOUT", "MODEMOPENFAIL", "HANGUP", "ISDNOPENFAIL", "ISDNBUSY", "ISDNCONNECT",
                           "ISDNDISCONNECT"};
    const char* texts[] = {"???", "???", "ABORTED", "NO CARRIER", "LINE BUSY", "NO DIALTONE", "NO PERMISSION",
                           "TIMEOUT", "MODEM BUSY", "HANGUP", "ISDN OPENFAIL", "ISDN BUSY", "???", "???"};
    for (int i = 0; i < STATUSCOUNT; ++i) {
        EXPECT_STREQ(statusname(static_cast<StatusCode>(i)), names[i]);
        EXPECT_STREQ(statustext(static_cast<StatusCode>(i)), texts[i]);
        EXPECT_EQ(statusbyname(names[i]), i);
    }
    // statusbyname matches exact, case-sensitive names only: lower case, the number as text and a
    // trailing space all give -1.
    EXPECT_EQ(statusbyname("busy"), -1);
    EXPECT_EQ(statusbyname("4"), -1);
    EXPECT_EQ(statusbyname("BUSY "), -1);
}

TEST(Status, SendstatusIsOneUrgentByteBetweenOrdinaryData) {
    StderrCapture cap;
    // With debug on, sendstatus also logs a line. debug and conn.clientfd are reset at the end
    // because settings and conn are shared by every test in the process.
    settings.debug = 1;
    auto [daemonend, clientend] = morvextest::tcppair();
    conn.clientfd = daemonend;
    ASSERT_EQ(write(daemonend, "ab", 2), 2);
    // The status is sent between two ordinary writes, so the stream check below shows the urgent
    // byte stayed out of the data.
    sendstatus(StatusCode::NOCARRIER);
    ASSERT_EQ(write(daemonend, "cd", 2), 2);
    EXPECT_EQ(conn.status, StatusCode::NOCARRIER);

    pollfd p{clientend, POLLPRI, 0};
    // POLLPRI reports pending urgent data; this waits up to 5 s before the out-of-band read.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    unsigned char b = 0xff;
    ASSERT_EQ(recv(clientend, &b, 1, MSG_OOB), 1);
    EXPECT_EQ(static_cast<StatusCode>(b), StatusCode::NOCARRIER);
    std::string stream;
    char buf[16];
    // TCP may split the four bytes across reads, so recv loops until four bytes have arrived or
    // the peer is done.
    while (stream.size() < 4) {
        ssize_t n = recv(clientend, buf, sizeof buf, 0);
        if (n <= 0) break;
        stream.append(buf, n);
    }
    EXPECT_EQ(stream, "abcd");  // the status byte is not in the ordinary stream
    // 3 is NOCARRIER's value, its index in names.
    EXPECT_NE(cap.text().find("status 3: NOCARRIER\n"), std::string::npos);
    close(daemonend);
    close(clientend);
    conn.clientfd = -1;
    settings.debug = 0;
}

TEST(Status, FailedSendIsLoggedAndStatusStaysRecorded) {
    StderrCapture cap;
    int fd = open("/dev/null", O_WRONLY);  // not a socket: the send fails
    conn.clientfd = fd;
    // The status is recorded before the send, so it stays BUSY although the send fails. The exact
    // expected text shows nothing else is logged.
    sendstatus(StatusCode::BUSY);
    EXPECT_EQ(conn.status, StatusCode::BUSY);
    EXPECT_EQ(cap.text(), "sendstatus(): send() error!\n\n");
    close(fd);
    conn.clientfd = -1;
}

TEST(Status, DebugLineOnlyWithDebug) {
    StderrCapture cap;
    settings.debug = 0;
    // With debug 0, setstatus records the status without logging, so standard error must stay
    // empty.
    setstatus(StatusCode::TIMEOUT);
    EXPECT_EQ(conn.status, StatusCode::TIMEOUT);
    EXPECT_EQ(cap.text(), "");
}

}  // namespace
