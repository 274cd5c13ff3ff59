// A second host with the simulator's TCP service on it, for the tests that
// reach a service over a link they can take down.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "support/harness.h"
#include "support/netns.h"
#include "tcpservice.h"

namespace morvextest {

// Runs body in a private network with a second host whose TCP service sends
// page; the test is skipped when the machine cannot make the host.
inline void withpeer(const std::string& page, const std::function<void(PeerHost&, modemsim::TcpService&)>& body) {
    TempDir dir;
    inprivatenet(dir, {}, [&] {
        PeerHost peer;
        std::string why;
        if (!peer.start(why)) skipprivatenet("no second host: " + why);
        modemsim::TcpConfig cfg;
        cfg.pages = {page};
        modemsim::TcpService svc;
        peer.inside([&] { ASSERT_EQ(svc.start(cfg), 0) << strerror(errno); });
        if (!::testing::Test::HasFatalFailure()) body(peer, svc);
    });
}

}  // namespace morvextest
