// The client's socket reader against a raw peer on loopback TCP: ordinary
// bytes, urgent bytes and notice frames in awkward splits, read by a small
// event loop the way a program's own loop calls the reader, with the urgent
// data kept out of band and inline.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/client.h"
#include "support/harness.h"

using namespace morvextest;

namespace {

const std::string OPEN = "\x1f\x2f\x42";
const std::string CLOSE = std::string("\x1f\x2f\x42\x00", 4);

// A connected pair: the peer's end (the daemon's place) and the reader's.
struct Pair {
    int peer = -1, fd = -1;
    explicit Pair(bool oobinline) {
        auto p = tcppair();
        peer = p.first;
        fd = p.second;
        int on = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (oobinline) setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    }
    ~Pair() {
        if (peer >= 0) close(peer);
        if (fd >= 0) close(fd);
    }
    void plain(const std::string& b) const { ASSERT_EQ(send(peer, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
    void urgent(unsigned char c) const { ASSERT_EQ(send(peer, &c, 1, MSG_OOB | MSG_NOSIGNAL), 1); }
    void cork(bool on) const {
        int v = on ? 1 : 0;
        setsockopt(peer, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    }
    void hangup() {
        close(peer);
        peer = -1;
    }
};

// The reader with a loop around it, as a program has one.
struct Reader {
    ClientStream stream;
    std::vector<ClientEvent> events;
    int result = 0;
    // Reads until want bytes (urgent ones included) have come or the stream
    // has ended; every wait bounded.
    void until(int fd, long want, int timeoutms = 5000) {
        long deadline = nowms() + timeoutms;
        while (!stream.ended && stream.received < want) {
            long left = deadline - nowms();
            if (left <= 0) return;
            pollfd p{fd, CLIENTPOLL, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            result = clientread(stream, fd, events);
        }
    }
    void toend(int fd) { until(fd, 1L << 40); }
};

// Adjacent data events joined: how the data is cut into reads is the
// kernel's business, the order of data, statuses and notices is not.
std::vector<ClientEvent> joined(const std::vector<ClientEvent>& events) {
    std::vector<ClientEvent> out;
    for (const auto& e : events) {
        if (e.kind == ClientEventKind::data && !out.empty() && out.back().kind == ClientEventKind::data)
            out.back().text += e.text;
        else
            out.push_back(e);
    }
    return out;
}

ClientEvent data(const std::string& t) { return {ClientEventKind::data, -1, t}; }
ClientEvent status(int c) { return {ClientEventKind::status, c, {}}; }
ClientEvent notice(const std::string& t) { return {ClientEventKind::notice, -1, t}; }

std::string show(const std::vector<ClientEvent>& events) {
    std::string s;
    for (const auto& e : events) {
        if (e.kind == ClientEventKind::status) s += "[status " + std::to_string(e.code) + "]";
        else if (e.kind == ClientEventKind::notice) s += "[notice " + e.text + "]";
        else s += "[data " + std::to_string(e.text.size()) + " bytes]";
    }
    return s;
}

// One step of what the peer sends: bytes, or an urgent byte (urgent >= 0).
struct Piece {
    std::string bytes;
    int urgent = -1;
};
Piece bytes(const std::string& b) { return {b, -1}; }
Piece urgent(int c) { return {"", c}; }

struct ReadCase {
    const char* what;
    bool together;      // all pieces leave in one segment (corked), read afterwards
    std::vector<Piece> pieces;
    std::vector<ClientEvent> want;
};

TEST(ClientRead, statuses_come_in_their_place_among_data_and_notices) {
    // Bytes that hold status values and frame bytes, so that a status read
    // as data, or data read as a status, shows.
    const std::string before = std::string("ab\x04\x01\x00", 5);
    const std::string after = std::string("\x00\x06yz", 4);
    const std::string chunk(4096, 'c');  // exactly one read of the reader
    const std::string big(30000, 'p');
    const std::vector<ReadCase> cases{
        {"data, status, data in one segment", true, {bytes(before), urgent(4), bytes(after)},
         {data(before), status(4), data(after)}},
        {"data, status, data in three segments", false, {bytes(before), urgent(4), bytes(after)},
         {data(before), status(4), data(after)}},
        {"a status before anything else", false, {urgent(1), bytes("page")}, {status(1), data("page")}},
        {"a status of value zero", true, {bytes("a"), urgent(0), bytes("b")}, {data("a"), status(0), data("b")}},
        {"a status right behind one whole read of data", true, {bytes(chunk), urgent(9), bytes("z")},
         {data(chunk), status(9), data("z")}},
        {"a status in the middle of a long stream read late", true, {bytes(big), urgent(3), bytes(big)},
         {data(big), status(3), data(big)}},
        {"a status the value of the frame byte inside a frame", false,
         {bytes(OPEN.substr(0, 2)), urgent(0x1f), bytes(OPEN.substr(2) + "No device !\r\n" + CLOSE)},
         {status(0x1f), notice("No device !")}},
        {"a notice cut by a status: the status is not held back with it", false,
         {bytes("x" + OPEN + "Server kil"), urgent(9), bytes("led !\r\n\r\n" + CLOSE + "y")},
         {data("x"), status(9), notice("Server killed !"), data("y")}},
        {"a notice and data in one segment", true, {bytes("ab" + OPEN + "No device !\r\n" + CLOSE + "cd")},
         {data("ab"), notice("No device !"), data("cd")}},
        {"a status right before the close", false, {bytes("page"), urgent(9)}, {data("page"), status(9)}},
        {"a notice whose close never came", false, {bytes(OPEN + "Server killed !\r\n\r\n")},
         {notice("Server killed !")}},
    };
    for (bool oobinline : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (oobinline ? ", inline" : ", out of band"));
            Pair pair(oobinline);
            Reader r;
            long sent = 0;
            if (c.together) pair.cork(true);
            for (const Piece& p : c.pieces) {
                if (p.urgent >= 0) pair.urgent(static_cast<unsigned char>(p.urgent));
                else pair.plain(p.bytes);
                sent += p.urgent >= 0 ? 1 : static_cast<long>(p.bytes.size());
                // Piece by piece, the reader takes each before the next is
                // sent: TCP keeps one urgent byte aside at a time.
                if (!c.together) r.until(pair.fd, sent);
            }
            if (c.together) pair.cork(false);
            r.until(pair.fd, sent);
            EXPECT_EQ(r.stream.received, sent);
            pair.hangup();
            r.toend(pair.fd);
            EXPECT_EQ(r.result, 1);
            EXPECT_TRUE(r.stream.ended);
            std::vector<ClientEvent> got = joined(r.events);
            EXPECT_EQ(got, c.want) << "got " << show(got) << "\nwant " << show(c.want);
        }
    }
}

TEST(ClientRead, a_step_takes_no_more_than_it_is_allowed) {
    for (bool oobinline : {false, true}) {
        SCOPED_TRACE(oobinline ? "inline" : "out of band");
        Pair pair(oobinline);
        pair.cork(true);
        pair.plain("abc");
        pair.urgent(4);
        pair.plain("def");
        pair.cork(false);
        ClientStream s;
        std::vector<ClientEvent> events;
        // Bounded to four bytes: the data before the status and the status.
        ASSERT_TRUE(waituntil(
            [&] {
                clientread(s, pair.fd, events, 4 - s.received);
                return s.received == 4;
            },
            5000));
        EXPECT_EQ(joined(events), (std::vector<ClientEvent>{data("abc"), status(4)}));
        EXPECT_EQ(clientread(s, pair.fd, events, 0), 0);
        EXPECT_EQ(s.received, 4);
        ASSERT_TRUE(waituntil(
            [&] {
                clientread(s, pair.fd, events);
                return s.received == 7;
            },
            5000));
        EXPECT_EQ(joined(events), (std::vector<ClientEvent>{data("abc"), status(4), data("def")}));
    }
}

TEST(ClientRead, nothing_there_is_not_an_end_and_a_reset_is_an_error) {
    Pair pair(false);
    ClientStream s;
    std::vector<ClientEvent> events;
    EXPECT_EQ(clientread(s, pair.fd, events), 0);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(s.ended);
    pair.plain("x");
    Reader r;
    r.until(pair.fd, 1);
    linger reset{1, 0};
    setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    pair.hangup();
    pollfd p{pair.fd, CLIENTPOLL, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    errno = 0;
    EXPECT_EQ(clientread(r.stream, pair.fd, r.events), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_TRUE(r.stream.ended);
    EXPECT_EQ(clientread(r.stream, pair.fd, r.events), 1) << "a stream that has ended stays ended";
    EXPECT_EQ(joined(r.events), std::vector<ClientEvent>{data("x")});
}

}  // namespace
