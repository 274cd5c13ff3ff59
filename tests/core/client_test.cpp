// The one writer to the client and the end of a call as the core sees it:
// a teardown finishes the write it interrupted before anything else goes
// out (an urgent status byte included), and a program that registered no
// teardown still ends on a teardown signal.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/core.h"
#include "support/child.h"
#include "support/harness.h"

namespace {

using namespace morvextest;

constexpr std::size_t BIG = 8 << 20;  // far more than the sockets hold
const std::string TAIL = "after";

// The teardown this test registers: what was interrupted goes first, then
// a status byte as urgent data, then ordinary bytes.
void finishthenreport(int) {
    finishclientwrite();
    unsigned char status = static_cast<unsigned char>(StatusCode::HANGUP);
    writeclient(&status, 1, ClientWrite{5000, false, true});
    writeclient(TAIL.data(), TAIL.size(), ClientWrite{5000});
    _exit(0);
}

TEST(ClientWriter, ATeardownFinishesTheInterruptedWriteBeforeItsStatusByte) {
    auto [daemonend, clientend] = tcppair();
    // Urgent bytes inline: the status byte shows where it came in the stream.
    int on = 1;
    setsockopt(clientend, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    // A small send buffer, so the write waits for the reader long before its end.
    int small = 65536;
    setsockopt(daemonend, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    TempDir dir;
    Child child;
    ChildOptions o;
    o.errpath = dir.file("log");
    child.run(
        [&] {
            close(clientend);
            conn.clientfd = daemonend;
            openwakepipe();
            setendcall(finishthenreport);
            sethandler(SIGTERM, onteardownsignal);
            std::string big(BIG, 'p');
            writeclient(big.data(), big.size(), ClientWrite{});
            return 1;  // the signal never came
        },
        o);
    close(daemonend);

    // Nothing is read until the signal has landed in the middle of the
    // write, which waits for room meanwhile.
    usleep(300000);
    kill(child.pid, SIGTERM);
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{clientend, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) break;
        ssize_t n = recv(clientend, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(exitcode(child.finish(10000)), 0) << "1: the signal came after the write\n" << readfile(dir.file("log"));
    close(clientend);

    std::string want = std::string(BIG, 'p') + static_cast<char>(StatusCode::HANGUP) + TAIL;
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the interrupted write was not finished first";
}

// Tests, fuzzers and tools register no teardown: a pending teardown signal
// still ends the process at its next wait, logged, without hanging.
// Once the call is ending, a client that does not read gets one short
// budget for all the teardown's writes together, whatever each write's own
// limit: the first write that waits uses it up, later ones go only when
// there is room at once. (In a child: the call's ending state stays.)
TEST(ClientWriter, TheTeardownsWritesShareOneBudget) {
    Child child;
    child.run([] {
        auto [ours, theirs] = tcppair();
        int small = 4096;
        setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        conn.clientfd = ours;
        // Fill both sides: the client reads nothing.
        std::string chunk(1024, 'x');
        while (writeclient(chunk.data(), chunk.size(), ClientWrite{.limitms = 300}) == 0) {
        }
        beginteardown(SIGTERM);
        constexpr ClientWrite TENSECONDS{.limitms = 10000};
        long t0 = nowms();
        int first = writeclient("notice", 6, TENSECONDS);
        long tookfirst = nowms() - t0;
        t0 = nowms();
        int second = writeclient("closing", 7, TENSECONDS);
        long tooksecond = nowms() - t0;
        close(theirs);
        if (first != -1 || second != -1) return 1;
        if (tookfirst < TEARDOWNWRITEMS - 100 || tookfirst > TEARDOWNWRITEMS + 1500) return 2;
        if (tooksecond > 500) return 3;
        return 0;
    });
    EXPECT_EQ(exitcode(child.finish(30000)), 0)
        << "1: a write went, 2: the first did not wait the budget, 3: the second waited";
}

TEST(EndCall, WithoutATeardownASignalEndsTheProcessAtItsNextWait) {
    TempDir dir;
    Child child;
    ChildOptions o;
    o.errpath = dir.file("log");
    child.run(
        [] {
            initlogging("morvex");
            openwakepipe();
            sethandler(SIGTERM, onteardownsignal);
            pausefor(60000);
            return 1;
        },
        o);
    usleep(200000);
    kill(child.pid, SIGTERM);
    int st = child.finish(10000);
    EXPECT_EQ(exitcode(st), 128 + SIGTERM);
    EXPECT_EQ(readfile(dir.file("log")), "signal 15 without a teardown: exiting\n");
}

}  // namespace
