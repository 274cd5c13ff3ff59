// The relay as the connection's process runs it: a forked child with a
// socket pair for the client (SOCK_SEQPACKET, so every write the relay makes
// arrives as one record) and a stream socket pair for the line. The child
// runs level2() and ends through the real teardown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "core/core.h"
#include "daemon/daemon.h"
#include "relay/internal.h"
#include "support/harness.h"
#include "support/session.h"

using morvextest::exitcode;

namespace {

using morvextest::nowms;

constexpr char STX = 0x02, ETX = 0x03;
constexpr int LEVEL2RETURNED = 7;

std::string block(const std::string& payload) {
    std::string covered = payload + ETX;
    auto crc = crc16(reinterpret_cast<const unsigned char*>(covered.data()), covered.size());
    return std::string(1, STX) + covered + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

struct RelayChild {
    morvextest::TempDir dir;
    morvextest::Child proc;
    int client = -1;  // our end of the client socket
    int line = -1;    // our end of the line
    std::string logpath = dir.file("log");
    std::string accounting = dir.file("accounting");

    // Forks the relay; transparent selects the plain relay. linebuffer, when
    // set, shrinks the line's socket buffers so the line fills up quickly.
    void start(bool transparent, int linebuffer = 0) {
        int c[2], l[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, c), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, l), 0);
        if (linebuffer > 0)
            for (int fd : {l[0], l[1]}) {
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &linebuffer, sizeof linebuffer);
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &linebuffer, sizeof linebuffer);
            }
        morvextest::ChildOptions o;
        o.errpath = logpath;
        proc.run(
            [&] {
                close(c[1]);
                close(l[1]);
                settings.debug = 1;
                settings.logfile = accounting;
                initlogging("morvex");
                conn.clientfd = c[0];
                conn.linefd = l[0];
                fcntl(conn.linefd, F_SETFL, O_NONBLOCK);  // as the line is opened
                conn.transparent = transparent ? 1 : 0;
                conn.hangupstring[0] = '\0';
                snprintf(conn.callerbuf.data(), conn.callerbuf.size(), "tester@test");
                conn.callerid = conn.callerbuf.data();
                startcall();  // the daemon's teardown ends the call
                conn.connected = 1;
                sethandler(SIGPIPE, SIG_IGN);
                sethandler(SIGHUP, onteardownsignal);
                level2();
                return LEVEL2RETURNED;
            },
            o);
        ASSERT_GT(proc.pid, 0);
        close(c[0]);
        close(l[0]);
        client = c[1];
        line = l[1];
    }
    ~RelayChild() {
        proc.finish(0);
        if (client >= 0) close(client);
        if (line >= 0) close(line);
    }
    void toline(const std::string& bytes) const {
        ASSERT_EQ(write(line, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The next write the relay made to the client, "" when none came in time.
    std::string record(int timeoutms = 5000) const {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, timeoutms) != 1) return "";
        std::string buf(8192, '\0');
        ssize_t n = recv(client, buf.data(), buf.size(), MSG_DONTWAIT);
        return n > 0 ? buf.substr(0, static_cast<std::size_t>(n)) : "";
    }
    // What the relay wrote to the line, once n bytes came or timeoutms passed.
    std::string fromline(std::size_t n, int timeoutms = 5000) const {
        std::string got;
        long deadline = nowms() + timeoutms;
        while (got.size() < n && nowms() < deadline) {
            pollfd p{line, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char buf[4096];
            ssize_t r = read(line, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) break;
            got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }
    std::string log() const { return morvextest::readfile(logpath); }
    // The child's wait status, or -1 when it did not end in time.
    int wait(int timeoutms) { return proc.wait(timeoutms); }
};

}  // namespace

TEST(RelayIo, ClientBytesLeaveInBatchesOf150msOr2048) {
    RelayChild r;
    r.start(true);
    long put = nowms();
    r.toline("a");
    EXPECT_EQ(r.record(), "a");
    // the batch waited for its deadline; nothing else sent it early
    EXPECT_GE(nowms() - put, 140);

    std::string full(2049, 'b');
    r.toline(full);
    EXPECT_EQ(r.record(), std::string(2048, 'b'));  // at once, in one write
    EXPECT_EQ(r.record(), "b");                      // the 2049th byte opened a new batch
}

TEST(RelayIo, TransparentRelayPassesEveryByteUnchanged) {
    RelayChild r;
    r.start(true);
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    r.toline(all);
    EXPECT_EQ(r.record(), all);

    // Line reads that straddle a full batch: nothing is lost or held back,
    // and the bytes after the full batch still leave on their own deadline.
    std::string first(1000, 'f'), second;
    for (int i = 0; i < 5000; ++i) second += static_cast<char>('a' + i % 26);
    r.toline(first);
    usleep(20000);
    r.toline(second);
    std::string got;
    std::vector<std::size_t> sizes;
    while (got.size() < 6000) {
        std::string rec = r.record();
        if (rec.empty()) break;
        sizes.push_back(rec.size());
        got += rec;
    }
    EXPECT_TRUE(got == first + second) << got.size();
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2048, 2048, 1904}));
}

TEST(RelayIo, LooseBytesBeforeABlockReachTheClientBeforeItsPayload) {
    RelayChild r;
    r.start(false);
    r.toline("X" + block("abc"));
    EXPECT_EQ(r.record(), "X");
    EXPECT_EQ(r.record(), "abc");
    EXPECT_EQ(r.fromline(2), (std::string{0x10, '1'}));
}

TEST(RelayIo, ClientDataWaitsForALineThatIsHeld) {
    // The line takes nothing for a while (flow control holding it): the
    // client's bytes must all arrive, in order, once it takes data again.
    RelayChild r;
    r.start(true, 4096);
    std::string sent;
    for (int i = 0; sent.size() < 100000; ++i) sent += "keystroke " + std::to_string(i) + "\n";
    std::string got;
    std::size_t off = 0;
    long start = nowms();
    long deadline = start + 20000;
    while (got.size() < sent.size() && nowms() < deadline) {
        if (off < sent.size()) {
            std::size_t n = std::min<std::size_t>(100, sent.size() - off);
            ssize_t w = send(r.client, sent.data() + off, n, MSG_DONTWAIT);
            if (w > 0) off += static_cast<std::size_t>(w);
        }
        if (nowms() - start < 1000) {  // the line is held for the first second
            usleep(1000);
            continue;
        }
        pollfd p{r.line, POLLIN, 0};
        if (poll(&p, 1, 10) != 1) continue;
        char buf[4096];
        ssize_t n = read(r.line, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
    EXPECT_EQ(r.log().find("dowrite failed"), std::string::npos) << r.log();
}

// Plain pages on a line relayed in level-2 mode, the first with an STX in
// its character data, coming a piece at a time as from a service: once
// 4096 bytes have come without a block end the relay goes transparent, and
// the client gets every byte in order but the four the protocol dropped
// before (SOH and the byte after it, ACK, STX), nothing else between them.
// Keys typed afterwards reach the line, and nothing else does.
TEST(RelayIo, PlainPagesInLevel2ModeArriveWhole) {
    RelayChild r;
    r.start(false);
    std::string sent;
    for (const auto& p : morvextest::sessionpages(6, 0)) sent += p;
    morvextest::StxPage first = morvextest::stxpage(0);
    std::string want;
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (i != first.soh && i != first.soh + 1 && i != first.ack && i != first.stx) want += sent[i];
    for (std::size_t off = 0; off < sent.size(); off += 200) {
        r.toline(sent.substr(off, 200));
        usleep(10000);  // a line of about 160 kbit/s
    }
    std::string got;
    long deadline = nowms() + 20000;
    while (got.size() < want.size() && nowms() < deadline) got += r.record(1000);
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
    const std::string keys = "\x13" "12\x1c";
    ASSERT_EQ(send(r.client, keys.data(), keys.size(), 0), static_cast<ssize_t>(keys.size()));
    EXPECT_EQ(r.fromline(keys.size() + 1, 2000), keys) << "more on the line";
    EXPECT_EQ(r.record(300), "") << "more for the client";
    std::string log = r.log();
    EXPECT_EQ(morvextest::occurrences(log, modewarningtext(ModeWarning::NOBLOCKEND, false)), 1) << log;
}

TEST(RelayIo, AClientThatLeavesWhileTheLineIsHeldEndsTheCall) {
    // The line takes nothing (flow control holding it, and it stays held):
    // the relay waits for room with the client's bytes in hand. The client
    // leaving meanwhile must end the call then, not once the line drains.
    RelayChild r;
    r.start(true, 4096);
    std::string keys(100, 'k');
    long deadline = nowms() + 10000;
    int sent = 0;
    while (nowms() < deadline) {  // until the relay stops taking client data
        pollfd p{r.client, POLLOUT, 0};
        if (poll(&p, 1, 500) != 1) break;
        if (send(r.client, keys.data(), keys.size(), MSG_DONTWAIT) <= 0) break;
        ++sent;
    }
    ASSERT_GT(sent, 0);
    ASSERT_LT(nowms(), deadline) << "the line never filled";
    close(r.client);
    r.client = -1;
    int st = r.wait(10000);
    ASSERT_NE(st, -1) << "the call still waits for the line:\n" << r.log();
    EXPECT_EQ(exitcode(st), 0) << r.log();
    EXPECT_NE(r.log().find("client left while the line took no data"), std::string::npos) << r.log();
    std::string acc = morvextest::readfile(r.accounting);
    EXPECT_NE(acc.find("CONNECTED"), std::string::npos) << acc;
}

TEST(RelayIo, EndOfLineFlushesWhatTheClientIsStillOwedAndAccountsOnce) {
    RelayChild r;
    r.start(true);
    r.toline("tail");
    close(r.line);
    r.line = -1;
    EXPECT_EQ(r.record(), "tail");
    int st = r.wait(20000);
    ASSERT_NE(st, -1);
    EXPECT_TRUE(exitcode(st) == 0) << st;
    EXPECT_NE(r.log().find("modem read returned <= 0"), std::string::npos) << r.log();
    std::string acc = morvextest::readfile(r.accounting);
    EXPECT_NE(acc.find("CONNECTED"), std::string::npos) << acc;
}

TEST(RelayIo, ClientClosingEndsTheCall) {
    RelayChild r;
    r.start(false);
    r.toline(std::string(1, STX) + "half a blo");  // a block half received
    close(r.client);
    r.client = -1;
    int st = r.wait(20000);
    ASSERT_NE(st, -1);
    EXPECT_TRUE(exitcode(st) == 0) << st;
    EXPECT_NE(r.log().find("socket input returned <= 0"), std::string::npos) << r.log();
}

TEST(RelayIo, AFailedClientWriteEndsTheRelay) {
    for (bool transparent : {true, false}) {
        SCOPED_TRACE(transparent ? "buffered bytes" : "block payload");
        RelayChild r;
        r.start(transparent);
        shutdown(r.client, SHUT_RD);  // writes to the client now fail
        if (transparent) {
            r.toline("x");
            usleep(300000);  // the batch is flushed and fails
            r.toline("y");   // the next byte finds the error
        } else {
            r.toline(block("abc"));
        }
        int st = r.wait(20000);
        ASSERT_NE(st, -1);
        EXPECT_TRUE(exitcode(st) == LEVEL2RETURNED) << st;
        std::string log = r.log();
        EXPECT_NE(log.find("dowrite failed: Broken pipe"), std::string::npos) << log;
        if (transparent) {
            EXPECT_NE(log.find("write socket failed Broken pipe"), std::string::npos) << log;
        }
    }
}

TEST(RelayIo, TerminationIsServedWhileTheClientDoesNotRead) {
    // The client takes nothing: the relay sits in a write to it. SIGTERM
    // must still end the call, with a bounded wait for the client, and
    // account for it.
    RelayChild r;
    r.start(true);
    int small = 4096;
    setsockopt(r.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string chunk(1 << 16, 'z');
    for (int i = 0; i < 64; ++i) {
        pollfd p{r.line, POLLOUT, 0};
        if (poll(&p, 1, 200) != 1) break;  // the relay stopped taking line data
        ssize_t w = write(r.line, chunk.data(), chunk.size());
        if (w <= 0) break;
    }
    ASSERT_EQ(kill(r.proc.pid, SIGTERM), 0);
    int st = r.wait(60000);
    ASSERT_NE(st, -1) << "the relay did not end";
    EXPECT_TRUE(exitcode(st) == 0) << st;
    EXPECT_NE(morvextest::readfile(r.accounting).find("CONNECTED"), std::string::npos);
}
