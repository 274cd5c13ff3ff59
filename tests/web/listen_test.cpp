// Where morvex-web listens, seen from its own host and from a second host
// behind a veth pair, in a private network whose /etc/hosts names the
// host's addresses: each form of -l lets in exactly the addresses it names,
// and a form that names nothing here stops the start with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/netns.h"
#include "webtest.h"

using namespace morvextest;

namespace {

constexpr int PORT = 8020;  // the network is the test's own

bool holds(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The answer to a GET at address; one that should be refused is not
// retried (the server has started).
std::string answer(const std::string& address, bool bound) {
    return httpget(address, PORT, "/", "", bound ? 5000 : 300);
}

std::string hostpart(const std::string& h) { return h.find(':') != std::string::npos ? "[" + h + "]" : h; }

TEST(WebListen, each_form_of_the_address_lets_in_what_it_names_and_nothing_else) {
    TempDir dir;
    PrivateNet net;
    PeerHost probe;  // for its addresses
    net.hosts = "127.0.0.1 localhost\n::1 localhost\n" + probe.here4 + " videotex.test\n";
    inprivatenet(dir, net, [&] {
        PeerHost peer;
        std::string why;
        if (!peer.start(why)) skipprivatenet("no second host: " + why);
        const std::string v4 = peer.here4, v6 = peer.here6;
        const std::vector<std::string> everywhere = {"127.0.0.1", "::1", v4, v6};
        struct Case {
            std::string listen;
            std::vector<std::string> bound;  // the addresses it must listen on, and no other
        };
        const Case cases[] = {
            {"127.0.0.1", {"127.0.0.1"}}, {"::1", {"::1"}}, {v4, {v4}}, {v6, {v6}},
            {"localhost", {"127.0.0.1", "::1"}}, {"videotex.test", {v4}},
        };
        for (const auto& c : cases) {
            TempDir here;
            Web web;
            ASSERT_TRUE(web.start(here, {"-l", c.listen, "-p", std::to_string(PORT), "-c", "127.0.0.1:9"}))
                << c.listen << "\n" << web.log();
            // The kernel's list of listening sockets: the addresses asked
            // for, no wildcard.
            std::vector<std::string> listening = listeningon(PORT), want = c.bound;
            std::sort(listening.begin(), listening.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(listening, want) << c.listen;
            // The log says what was bound.
            for (const auto& b : c.bound)
                EXPECT_NE(web.firstline.find(b + " port " + std::to_string(PORT)), std::string::npos)
                    << c.listen << ": " << web.firstline;
            // From this host: the page at each address bound, nothing elsewhere.
            for (const auto& a : everywhere)
                EXPECT_EQ(answer(a, holds(c.bound, a)), holds(c.bound, a) ? "HTTP/1.1 200 OK" : "")
                    << c.listen << " at " << a;
            // From the second host: the network addresses bound, a session
            // from the page's own origin, none from a forged one.
            peer.inside([&] {
                for (const auto& a : {v4, v6}) {
                    bool bound = holds(c.bound, a);
                    EXPECT_EQ(answer(a, bound), bound ? "HTTP/1.1 200 OK" : "") << c.listen << " at " << a;
                    if (!bound) continue;
                    WsClient own, forged;
                    EXPECT_TRUE(own.open(a, PORT, "http://" + hostpart(c.listen) + ":" + std::to_string(PORT),
                                         "morvex") &&
                                own.status == 101)
                        << c.listen << " at " << a << ": " << own.head;
                    EXPECT_FALSE(forged.open(a, PORT, "http://evil.example", "morvex") && forged.status == 101)
                        << c.listen << " at " << a;
                }
            });
            EXPECT_NE(web.proc.stop(), -1);
        }

        // A form that names no address of this host: no start, and why.
        struct Bad {
            std::string listen;
            int exitcode;
            std::string says;
        };
        const std::string port = std::to_string(PORT);
        const Bad bad[] = {
            {"nosuch.test", 1, "morvex-web: cannot listen on nosuch.test: "},
            {"999.1.1.1", 1, "morvex-web: cannot listen on 999.1.1.1: "},
            {"192.0.2.99", 1,
             "morvex-web: cannot listen on 192.0.2.99 (192.0.2.99 port " + port + "): Cannot assign requested address"},
            {"2001:db8:9::9", 1,
             "morvex-web: cannot listen on 2001:db8:9::9 (2001:db8:9::9 port " + port +
                 "): Cannot assign requested address"},
            {"", 2, "morvex-web: no address to listen on: ''"},
        };
        for (const auto& b : bad) {
            WebRun r = runweb({"-l", b.listen, "-p", port, "-c", "127.0.0.1:9"});
            EXPECT_EQ(r.exitcode, b.exitcode) << b.listen << "\n" << r.output;
            EXPECT_NE(r.output.find(b.says), std::string::npos) << b.listen << "\n" << r.output;
            EXPECT_EQ(r.output.find("listening on"), std::string::npos) << b.listen;
            EXPECT_TRUE(listeningon(PORT).empty()) << b.listen;
        }
    });
}

}  // namespace
