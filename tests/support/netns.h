// Private networks for tests: a child process with network, mount and UTS
// namespaces of its own, where /etc/hosts, /etc/resolv.conf and
// /etc/nsswitch.conf are the test's (the name server being the test's own,
// dnsserver.h) and lo carries extra addresses a client may call from; and
// a second host joined to it by a veth pair, whose link a test can take
// down so that a peer vanishes without a word. Nothing here touches the
// machine's own network: the second host refuses to be made outside a
// private namespace, and everything made ends with the test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "support/harness.h"

namespace morvextest {

struct PrivateNet {
    // /etc/hosts inside; "" gives localhost on 127.0.0.1 and ::1.
    std::string hosts;
    // Extra addresses on lo with their prefix length: "192.0.2.7/32",
    // "2001:db8::7/128".
    std::vector<std::string> addresses;
    // The name server of /etc/resolv.conf (DnsServer listens there by
    // default); its options give up on a silent server after one second.
    std::string nameserver = "127.0.0.53";
    // The options line of /etc/resolv.conf ("timeout:30 attempts:2" makes a
    // silent server hold the resolver for a minute).
    std::string resolveroptions = "timeout:1 attempts:1";
};

// Runs body in a child process inside a private network as net describes
// (lo up, host name "morvextest", the files bound over the system's), and
// waits for it at most timeoutms. Expectations inside body report as usual
// (the child's exit status carries the verdict); processes body starts
// inherit the namespaces. Skips the test when the machine cannot make them.
void inprivatenet(const TempDir& dir, const PrivateNet& net, const std::function<void()>& body,
                  int timeoutms = 240000);
// Within body: ends the child and skips the test with the reason why (a
// facility the machine lacks, such as veth).
[[noreturn]] void skipprivatenet(const std::string& why);

// Runs a program (argv[0] looked up in PATH) to its end, in the network
// namespace nsfd when it is >= 0; its standard output and error go to
// output when given. The exit status, or -1 when it could not run or did
// not end within timeoutms (it is killed then).
int runprogram(const std::vector<std::string>& argv, std::string* output = nullptr,
               int nsfd = -1, int timeoutms = 10000);

// A numeric IPv4 or IPv6 address with a port as a socket address; false
// when text is neither.
bool numericaddress(const std::string& text, int port, sockaddr_storage& ss, socklen_t& len);

// Everything fd gives until want bytes have come, the stream ends, or ms
// pass.
std::string readbytes(int fd, std::size_t want, int ms);

// A TCP connection from address from (any port; "" = the system's choice)
// to to:port, IPv4 or IPv6. The descriptor (blocking), or -1 when it could
// not be made within timeoutms.
int connectfrom(const std::string& from, const std::string& to, int port, int timeoutms = 5000);

// A second host: a network namespace joined to the calling thread's by a
// veth pair, "here" on this side and "there" on the peer's. Sockets made
// inside() belong to the peer, and so do processes started there.
struct PeerHost {
    std::string here4 = "198.51.100.1";
    std::string there4 = "198.51.100.2";
    std::string here6 = "2001:db8:2::1";
    std::string there6 = "2001:db8:2::2";
    std::string herelink = "mvxhere";
    std::string therelink = "mvxthere";
    std::string heremac = "02:00:00:6d:76:01";
    std::string theremac = "02:00:00:6d:76:02";
    int nsfd = -1;  // the peer's network namespace

    PeerHost() = default;
    ~PeerHost();  // stop()
    PeerHost(const PeerHost&) = delete;
    PeerHost& operator=(const PeerHost&) = delete;

    // Makes the namespace and the link with both ends up and addressed.
    // False with the reason in why; refused outside inprivatenet's body.
    bool start(std::string& why);
    // Runs fn with the calling thread in the peer's network namespace.
    void inside(const std::function<void()>& fn) const;
    // Takes the peer's end of the link down (brings it up again): packets
    // between the hosts vanish, and neither side hears of it.
    bool linkdown();
    bool linkup(std::string& why);
    bool linkup() {
        std::string why;
        return linkup(why);
    }
    // Removes the link and lets the namespace go (once nothing of it is
    // left open: the sockets made inside() keep it).
    void stop();

private:
    struct Step {
        bool there;  // run in the peer's namespace
        std::vector<std::string> cmd;
    };
    template <std::size_t N>
    bool runsteps(const Step (&steps)[N], std::string& why) const;
};

}  // namespace morvextest
