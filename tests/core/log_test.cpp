// A log record as the logger writes it, the notice frame, and a whole notice as a client
// receives it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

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

namespace {

// A process of a call logging under a super-server, as the call's processes
// do: its records go to /dev/log. Told a letter on its command pipe it logs:
// 'r' count records "record <i>" as fast as it can, 'l' the record "last",
// 'b' "before restart", 'a' "after restart"; after each it answers 'd'.
struct Logger {
    morvextest::Child proc;
    int commands = -1, answers = -1;

    // logsock, the system log's own socket, is closed in the logger.
    void start(int count, int callpid, int logsock) {
        int c[2], a[2];
        if (pipe(c) != 0 || pipe(a) != 0) return;
        proc.run([&] {
            close(logsock);
            close(c[1]);
            close(a[0]);
            settings.superserver = 1;
            initlogging("/usr/sbin/morvex");
            conn.pid = callpid;
            openwakepipe();
            char what;
            while (read(c[0], &what, 1) == 1) {
                if (what == 'r')
                    for (int i = 0; i < count; ++i) logmsg(LOG_INFO, "record %d", i);
                else
                    logmsg(LOG_INFO, "%s", what == 'l' ? "last" : what == 'b' ? "before restart" : "after restart");
                if (write(a[1], "d", 1) != 1) return 1;
            }
            return 0;
        });
        close(c[0]);
        close(a[1]);
        commands = c[1];
        answers = a[0];
    }
    void tell(char what) const {
        if (write(commands, &what, 1) != 1) return;
    }
    // True when the logger answered within timeoutms.
    bool answered(int timeoutms) const {
        pollfd p{answers, POLLIN, 0};
        char d;
        return poll(&p, 1, timeoutms) == 1 && read(answers, &d, 1) == 1;
    }
    ~Logger() {
        close(commands);
        close(answers);
        proc.finish(10000);
    }
};

// The records on logsock until it has been quiet for quietms, one per line.
std::string drain(int logsock, int quietms) {
    std::string got;
    char buf[2048];
    pollfd p{logsock, POLLIN, 0};
    while (poll(&p, 1, quietms) == 1) {
        ssize_t n = recv(logsock, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n)) += '\n';
    }
    return got;
}

// Reads records until one holds text or timeoutms has passed.
std::string drainuntil(int logsock, const std::string& text, int timeoutms) {
    std::string got;
    long deadline = morvextest::nowms() + timeoutms;
    while (got.find(text) == std::string::npos && morvextest::nowms() < deadline) got += drain(logsock, 100);
    return got;
}

// How many records a system log's socket queues (each network namespace
// has its own figure, 10 unless raised).
int queuelength() {
    std::ifstream in("/proc/sys/net/unix/max_dgram_qlen");
    int n = 10;
    in >> n;
    return n;
}

// A system log that stops reading for a while. Its queue holds only a few
// records, so a call that logs more meets it full: within the bound a record
// waits for room and nothing is lost; stalled beyond it, the call goes on
// (records are dropped, the wait for room bounded in all), and the next
// record that gets through says how many were lost. Every record names the
// program by its base name and carries the call's pid, not that of the
// process that wrote it. A system log that was restarted (a new socket at
// /dev/log) gets the next record.
TEST(Logging, AStalledSystemLogLosesNothingWithinTheBoundAndCountsWhatIsLostBeyondIt) {
    morvextest::TempDir dir;
    std::string skip;
    bool ran = morvextest::insyslogsandbox(dir, [&](int logsock) {
        const int count = std::min(std::max(60, 3 * queuelength()), 3000);
        const std::string who = "<30>morvex[" + std::to_string(getpid()) + "]: ";
        std::string within, beyond, last, restart;
        bool finishedstalled = false;
        {
            Logger logger;
            logger.start(count, static_cast<int>(getpid()), logsock);
            logger.tell('r');
            // Stalled for a quarter of the bound: the records wait for room.
            usleep(static_cast<useconds_t>(SYSLOGRECORDWAITMS) * 250);
            within = drainuntil(logsock, "record " + std::to_string(count - 1), 30000);
            logger.answered(10000);
        }
        {
            Logger logger;
            logger.start(count, static_cast<int>(getpid()), logsock);
            logger.tell('r');
            // Not read at all until the logger has finished: it does, the
            // waits being bounded.
            finishedstalled = logger.answered(30000);
            beyond = drain(logsock, 300);
            logger.tell('l');
            last = drainuntil(logsock, "last", 10000);
            logger.answered(10000);
        }
        {
            Logger logger;
            logger.start(count, static_cast<int>(getpid()), logsock);
            logger.tell('b');
            restart = drainuntil(logsock, "before restart", 10000);
            logger.answered(10000);
            close(logsock);
            unlink("/dev/log");
            int fresh = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            strcpy(a.sun_path, "/dev/log");
            if (bind(fresh, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
            logger.tell('a');
            restart += drainuntil(fresh, "after restart", 10000);
            logger.answered(10000);
        }
        std::string expected;
        for (int i = 0; i < count; ++i) expected += who + "record " + std::to_string(i) + "\n";
        // What arrived beyond the bound: records in their order, then the
        // count of the others.
        int received = 0;
        bool inorder = true;
        std::size_t at = 0;
        for (int i = 0; i < count; ++i) {
            std::string rec = who + "record " + std::to_string(i) + "\n";
            std::size_t p = beyond.find(rec, at);
            if (p == std::string::npos) continue;
            inorder = inorder && beyond.substr(at, p - at).find("record") == std::string::npos;
            at = p + rec.size();
            ++received;
        }
        std::string result = "within " + std::string(within == expected ? "all" : "not all") + "\n" +
                             "beyond " + (finishedstalled ? "finished" : "held") + " " +
                             (inorder ? "in order" : "out of order") + "\n" + "last " + last +
                             "restart " + restart;
        int lost = count - received;
        std::string want = "within all\nbeyond finished in order\nlast " + who + "last [" + std::to_string(lost) +
                           " records lost before this one]\nrestart " + who + "before restart\n" + who +
                           "after restart\n";
        dir.write("result", result);
        dir.write("want", want);
        dir.write("lost", std::to_string(lost));
    }, skip);
    if (!ran) GTEST_SKIP() << skip;
    EXPECT_EQ(morvextest::readfile(dir.file("result")), morvextest::readfile(dir.file("want")));
    EXPECT_GT(std::stoi("0" + morvextest::readfile(dir.file("lost"))), 0) << "nothing was lost beyond the bound";
}

}  // namespace
