// A second host behind a veth pair, with the simulator's TCP service on it:
// reached over IPv4 and IPv6; with the link down the peer falls silent (no
// reset, no close: the caller's side only ends by its own time-out) and a
// connect to it goes unanswered; with the link up again the call goes on.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peerservice.h"
#include "support/harness.h"
#include "support/netns.h"
#include "tcpservice.h"

using namespace morvextest;
using modemsim::Ending;

TEST(PeerHost, ServiceThereIsReachedOverTheLink) {
    withpeer("PAGE", [](PeerHost& peer, modemsim::TcpService& svc) {
        for (const std::string& there : {peer.there4, peer.there6}) {
            int fd = connectfrom("", there, svc.port());
            ASSERT_GE(fd, 0) << there;
            EXPECT_EQ(readbytes(fd, 4, 5000), "PAGE") << there;
            close(fd);
        }
        EXPECT_EQ(svc.peer(1).rfind(peer.here4 + ":", 0), 0u) << svc.peer(1);
        EXPECT_EQ(svc.peer(2).rfind("[" + peer.here6 + "]:", 0), 0u) << svc.peer(2);
        // The service lives on the peer alone.
        EXPECT_EQ(connectfrom("", "127.0.0.1", svc.port(), 300), -1);
    });
}

TEST(PeerHost, LinkDownSilencesThePeerWithoutAReset) {
    withpeer("PAGE", [](PeerHost& peer, modemsim::TcpService& svc) {
        int fd = connectfrom("", peer.there4, svc.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(readbytes(fd, 4, 5000), "PAGE");

        ASSERT_TRUE(peer.linkdown());
        ASSERT_EQ(send(fd, "*7#", 3, MSG_NOSIGNAL), 3);
        // No reset, no close, nothing at the service.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        EXPECT_EQ(poll(&p, 1, 3000), 0) << "events " << p.revents;
        EXPECT_EQ(svc.received(1), "");
        EXPECT_EQ(svc.ending(1), Ending::OPEN);
        // A new call's connect goes unanswered (neither accepted nor refused).
        int probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_storage ss{};
        socklen_t len = 0;
        ASSERT_TRUE(numericaddress(peer.there4, svc.port(), ss, len));
        EXPECT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&ss), len), -1);
        EXPECT_EQ(errno, EINPROGRESS);
        pollfd q{probe, POLLOUT, 0};
        EXPECT_EQ(poll(&q, 1, 1500), 0) << "events " << q.revents;
        close(probe);

        // Up again: the keystrokes come through, the call goes on.
        ASSERT_TRUE(peer.linkup());
        EXPECT_TRUE(svc.waitfor(1, "*7#", 30000)) << svc.received(1);

        // Down again with a user time-out on the caller's side: the caller
        // gives up by itself (ETIMEDOUT, not a reset); the service never
        // hears of it.
        int ms = 2000;
        ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms), 0);
        ASSERT_TRUE(peer.linkdown());
        ASSERT_EQ(send(fd, "*8#", 3, MSG_NOSIGNAL), 3);
        p = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 60000), 1);
        int err = 0;
        socklen_t errlen = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen);
        EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
        EXPECT_EQ(svc.ending(1), Ending::OPEN);
        EXPECT_EQ(svc.received(1), "*7#");
        close(fd);

        // The link comes back whole, IPv6 included.
        std::string why;
        ASSERT_TRUE(peer.linkup(why)) << why;
        for (const std::string& there : {peer.there4, peer.there6}) {
            int again = connectfrom("", there, svc.port(), 10000);
            EXPECT_EQ(readbytes(again, 4, 5000), "PAGE") << there;
            if (again >= 0) close(again);
        }
    });
}
