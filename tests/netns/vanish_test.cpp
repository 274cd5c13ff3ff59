// A service that vanishes without a word: it runs on a second host whose link
// is taken down in the middle of a call over a TCP line. Nothing tells the
// daemon; its keepalive probes (the caller idle) or the retransmissions of
// the caller's keystrokes go unanswered, and the call must end by itself
// within about two minutes as a hangup. These tests take that long (label
// "slow").
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "peerservice.h"
#include "support/netns.h"
#include "support/site.h"
#include "tcpservice.h"

using namespace morvextest;
using modemsim::Ending;

namespace {

// The call over a TCP line to the peer's service; once the page is there the
// link goes down and, when keystrokes is set, the caller types.
void vanish(bool keystrokes) {
    const std::string page = "\x0c\x1f\x41\x41Willkommen";
    withpeer(page, [&](PeerHost& peer, modemsim::TcpService& svc) {
        Site site;
        ASSERT_TRUE(site.start({"tester"}, modemsim::Config{}, readfile(sourcedir() + "/examples/tcp.tcl"), {},
                               {"MORVEX_TCP_HOST=" + peer.there4, "MORVEX_TCP_PORT=" + std::to_string(svc.port())}))
            << site.daemon.log();
        Client c;
        ASSERT_TRUE(site.dial(c, "tester", 20000)) << site.daemon.log();
        ASSERT_EQ(c.readuntil("Willkommen", 10000), page);

        ASSERT_TRUE(peer.linkdown());
        long down = nowms();
        if (keystrokes) {
            ASSERT_TRUE(c.sendbytes("*1#"));
        }
        // The call ends by itself: HANGUP, as for a lost carrier, within
        // about two minutes of the peer's silence.
        EXPECT_EQ(c.readstatus(150000), StatusCode::HANGUP) << site.daemon.log();
        long took = nowms() - down;
        EXPECT_TRUE(c.waitclosed(10000));
        std::string acct = site.waitaccounting(20000);
        EXPECT_NE(acct.find(" CONNECTED "), std::string::npos) << acct;
        EXPECT_TRUE(site.daemon.waitlog("TCP line lost: Connection timed out\n")) << site.daemon.log();
        // The service never heard of it.
        EXPECT_EQ(svc.ending(1), Ending::OPEN);
        EXPECT_EQ(svc.received(1), "");
        std::printf("the call ended %.1f s after the link went down\n", static_cast<double>(took) / 1000);
        std::fflush(stdout);
    });
}

}  // namespace

TEST(TcpVanish, AnIdleCallEndsAsAHangup) { vanish(false); }

TEST(TcpVanish, ACallWithKeystrokesUnacknowledgedEndsAsAHangup) { vanish(true); }
