// The test's own name service: the responder's answers, then the real
// resolver of processes inside a private network asking it (getaddrinfo,
// getnameinfo, gethostbyaddr, and getent as a process of its own), and the
// daemon naming its callers through it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/dnsserver.h"
#include "support/harness.h"
#include "support/netns.h"

using namespace morvextest;

namespace {

// A query datagram for name and type, id 0x1234, recursion desired.
std::string query(const std::string& name, unsigned type) {
    std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q += static_cast<char>(dot - start);
        q += name.substr(start, dot - start);
        start = dot + 1;
    }
    q += '\0';
    q += static_cast<char>(type >> 8);
    q += static_cast<char>(type & 0xff);
    q += std::string("\x00\x01", 2);
    return q;
}

struct Answer {
    int rcode = -1;
    int count = 0;
    std::string rdata;  // of the first answer
};

Answer parse(const std::string& r, std::size_t questionsize) {
    Answer a;
    if (r.size() < 12) return a;
    a.rcode = r[3] & 0x0f;
    a.count = static_cast<unsigned char>(r[6]) << 8 | static_cast<unsigned char>(r[7]);
    std::size_t at = questionsize + 10;  // name pointer, type, class, TTL
    if (a.count > 0 && r.size() >= at + 2) {
        std::size_t len = static_cast<unsigned char>(r[at]) << 8 | static_cast<unsigned char>(r[at + 1]);
        a.rdata = r.substr(at + 2, len);
    }
    return a;
}

std::string bytes(int family, const char* addr) {
    unsigned char b[16];
    inet_pton(family, addr, b);
    return std::string(reinterpret_cast<char*>(b), family == AF_INET ? 4 : 16);
}

}  // namespace

TEST(DnsServer, ReverseNames) {
    EXPECT_EQ(reversename("192.0.2.7"), "7.2.0.192.in-addr.arpa");
    EXPECT_EQ(reversename("2001:db8::7"),
              "7.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
    EXPECT_EQ(reversename("pc7"), "");
}

// The answers the resolver relies on: records of the asked type, no data
// for a known name without one, NXDOMAIN for an unknown name, silence for
// an ignored one and for what is no query.
TEST(DnsServer, AnswersFromItsTable) {
    DnsTable table;
    table.host("pc7.example", "192.0.2.7").host("pc7.example", "2001:db8::7");
    table.address("v4only.example", "192.0.2.8").ignore("silent.example");
    struct Case {
        std::string name;
        unsigned type;
        int rcode;  // -1: no answer at all
        int count;
        std::string rdata;
    };
    const Case cases[] = {
        {"pc7.example", 1, 0, 1, bytes(AF_INET, "192.0.2.7")},
        {"PC7.Example", 1, 0, 1, bytes(AF_INET, "192.0.2.7")},
        {"pc7.example", 28, 0, 1, bytes(AF_INET6, "2001:db8::7")},
        {"7.2.0.192.in-addr.arpa", 12, 0, 1, std::string("\x03pc7\x07" "example\x00", 13)},
        {reversename("2001:db8::7"), 12, 0, 1, std::string("\x03pc7\x07" "example\x00", 13)},
        {"v4only.example", 28, 0, 0, ""},
        {"nosuch.example", 1, 3, 0, ""},
        {"silent.example", 1, -1, 0, ""},
    };
    for (const Case& c : cases) {
        std::string q = query(c.name, c.type);
        std::string seen;
        std::string r = dnsanswer(table, q, &seen);
        std::string lower = c.name;
        for (auto& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(seen.substr(seen.find(' ') + 1), lower);
        if (c.rcode == -1) {
            EXPECT_EQ(r, "") << c.name;
            continue;
        }
        ASSERT_GE(r.size(), q.size()) << c.name;
        EXPECT_EQ(r.substr(0, 2), "\x12\x34");
        EXPECT_EQ(static_cast<unsigned char>(r[2]) & 0x80, 0x80) << "a response";
        EXPECT_EQ(r.substr(12, q.size() - 12), q.substr(12)) << "the question comes back";
        Answer a = parse(r, q.size());
        EXPECT_EQ(a.rcode, c.rcode) << c.name;
        EXPECT_EQ(a.count, c.count) << c.name;
        EXPECT_EQ(a.rdata, c.rdata) << c.name;
    }
    std::string q = query("pc7.example", 1);
    EXPECT_EQ(dnsanswer(table, q.substr(0, 20), nullptr), "") << "cut short";
    std::string response = q;
    response[2] = static_cast<char>(0x81);
    EXPECT_EQ(dnsanswer(table, response, nullptr), "") << "a response is no query";
}

namespace {

// getaddrinfo for one family: the first address as text, or the gai error.
std::string lookup(const char* name, int family, int* error = nullptr) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int e = getaddrinfo(name, nullptr, &hints, &res);
    if (error != nullptr) *error = e;
    if (e != 0) return gai_strerror(e);
    char text[INET6_ADDRSTRLEN] = "";
    if (res->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

// getnameinfo with NI_NAMEREQD: the name, or the gai error.
std::string nameof(const std::string& addr, int* error = nullptr) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    numericaddress(addr, 0, ss, len);
    char host[NI_MAXHOST];
    int e = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (error != nullptr) *error = e;
    return e == 0 ? host : gai_strerror(e);
}

// gethostbyaddr: the official name, or "" with h_errno.
std::string hostbyaddr(int family, const char* addr) {
    std::string b = bytes(family, addr);
    hostent* he = gethostbyaddr(b.data(), static_cast<socklen_t>(b.size()), family);
    return he != nullptr && he->h_name != nullptr ? he->h_name : "";
}

}  // namespace

// Inside the private network every lookup of the resolver goes to the
// test's server (the hosts file first), in this process and in a process
// of its own; a silent server makes the resolver give up within its
// bounded options.
TEST(PrivateNet, ResolverAsksTheTestsServer) {
    TempDir dir;
    PrivateNet net;
    net.hosts = "127.0.0.1 localhost\n::1 localhost\n192.0.2.50 fromfile.example\n";
    inprivatenet(dir, net, [&] {
        DnsTable table;
        table.host("pc7.example", "192.0.2.7").host("pc7.example", "2001:db8::7");
        table.ignore("silent.example").pointer("192.0.2.66", "silent.example");
        table.ignore(reversename("192.0.2.77"));
        DnsServer dns;
        ASSERT_EQ(dns.start(table, "127.0.0.53", 53, dir.file("dns.log")), 0) << strerror(errno);

        EXPECT_EQ(lookup("pc7.example", AF_INET), "192.0.2.7");
        EXPECT_EQ(lookup("pc7.example", AF_INET6), "2001:db8::7");
        EXPECT_EQ(nameof("192.0.2.7"), "pc7.example");
        EXPECT_EQ(nameof("2001:db8::7"), "pc7.example");
        EXPECT_EQ(hostbyaddr(AF_INET, "192.0.2.7"), "pc7.example");
        EXPECT_EQ(hostbyaddr(AF_INET6, "2001:db8::7"), "pc7.example");
        EXPECT_GE(dns.count("PTR 7.2.0.192.in-addr.arpa"), 2);
        EXPECT_GE(dns.count("A pc7.example"), 1);
        EXPECT_GE(dns.count("AAAA pc7.example"), 1);

        // The hosts file answers before DNS is asked.
        EXPECT_EQ(lookup("fromfile.example", AF_INET), "192.0.2.50");
        EXPECT_EQ(dns.count("A fromfile.example"), 0);

        // NXDOMAIN: no such name, and an address without a name.
        int e = 0;
        lookup("nosuch.example", AF_INET, &e);
        EXPECT_EQ(e, EAI_NONAME);
        nameof("192.0.2.9", &e);
        EXPECT_EQ(e, EAI_NONAME);
        EXPECT_EQ(hostbyaddr(AF_INET, "192.0.2.9"), "");
        EXPECT_EQ(h_errno, HOST_NOT_FOUND);
        EXPECT_TRUE(dns.waitquery("PTR 9.2.0.192.in-addr.arpa", 1000));

        // A silent server: the resolver gives up (bounded here loosely; its
        // options say one second a query).
        for (const char* silent : {"forward", "reverse"}) {
            long start = nowms();
            if (silent[0] == 'f')
                lookup("silent.example", AF_INET, &e);
            else
                nameof("192.0.2.77", &e);
            EXPECT_EQ(e, EAI_AGAIN) << silent << ": " << gai_strerror(e);
            EXPECT_LT(nowms() - start, 20000) << silent;
        }
        EXPECT_TRUE(dns.waitquery("A silent.example", 1000));
        EXPECT_TRUE(dns.waitquery("PTR 77.2.0.192.in-addr.arpa", 1000));

        // A process of its own: getent's getaddrinfo and gethostbyaddr.
        std::string out;
        EXPECT_EQ(runprogram({"getent", "ahosts", "pc7.example"}, &out), 0) << out;
        EXPECT_NE(out.find("192.0.2.7 "), std::string::npos) << out;
        EXPECT_NE(out.find("2001:db8::7 "), std::string::npos) << out;
        EXPECT_EQ(runprogram({"getent", "hosts", "192.0.2.7"}, &out), 0) << out;
        EXPECT_EQ(out.substr(0, out.find_first_of(" \t")), "192.0.2.7");
        EXPECT_NE(out.find("pc7.example"), std::string::npos) << out;
        EXPECT_NE(runprogram({"getent", "hosts", "nosuch.example"}, &out), 0) << out;
    });
    // The server's log lives on after the namespace: every query, the
    // unanswered marked.
    std::string log = readfile(dir.file("dns.log"));
    EXPECT_NE(log.find("A silent.example (unanswered)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("PTR 7.2.0.192.in-addr.arpa\n"), std::string::npos) << log;
}

// The private network is the test's alone: its own host name and files,
// extra addresses a client calls from, and the machine's files untouched.
TEST(PrivateNet, TestAddressesAndFilesAreTheTestsOwn) {
    TempDir dir;
    std::string machinehosts = readfile("/etc/hosts");
    std::string machineresolv = readfile("/etc/resolv.conf");
    PrivateNet net;
    net.addresses = {"192.0.2.7/32", "2001:db8::7/128"};
    inprivatenet(dir, net, [&] {
        char name[64] = "";
        gethostname(name, sizeof name);
        EXPECT_STREQ(name, "morvextest");
        EXPECT_EQ(readfile("/etc/hosts"), "127.0.0.1 localhost\n::1 localhost\n");
        EXPECT_EQ(readfile("/etc/resolv.conf"), "nameserver 127.0.0.53\noptions timeout:1 attempts:1\n");
        EXPECT_EQ(readfile("/etc/nsswitch.conf"), "hosts: files dns\n");

        struct Case {
            const char* from;
            const char* to;
        };
        for (const Case& c : {Case{"192.0.2.7", "127.0.0.1"}, Case{"2001:db8::7", "::1"}}) {
            sockaddr_storage ss{};
            socklen_t len = 0;
            ASSERT_TRUE(numericaddress(c.to, 0, ss, len));
            int l = socket(ss.ss_family, SOCK_STREAM, 0);
            ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&ss), len), 0) << c.to;
            listen(l, 1);
            getsockname(l, reinterpret_cast<sockaddr*>(&ss), &len);
            int port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                                     : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
            int client = connectfrom(c.from, c.to, port);
            EXPECT_GE(client, 0) << c.from;
            sockaddr_storage peer{};
            socklen_t plen = sizeof peer;
            int served = accept(l, reinterpret_cast<sockaddr*>(&peer), &plen);
            char text[INET6_ADDRSTRLEN] = "";
            if (peer.ss_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(peer).sin_addr, text, sizeof text);
            else
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
            EXPECT_STREQ(text, c.from);
            close(served);
            close(client);
            close(l);
        }
        // Nothing leaves the namespace: the machine's name server is out of reach.
        EXPECT_EQ(connectfrom("", "192.0.2.200", 53, 500), -1);
    });
    EXPECT_EQ(readfile("/etc/hosts"), machinehosts);
    EXPECT_EQ(readfile("/etc/resolv.conf"), machineresolv);
}

// The daemon in the private network names its callers through the test's
// server: a caller from an address with a PTR is admitted by that name, one
// from an address without a name is refused before its name is read.
TEST(PrivateNet, DaemonNamesItsCallersThroughTheTestsServer) {
    TempDir dir;
    PrivateNet net;
    net.addresses = {"192.0.2.7/32", "192.0.2.9/32"};
    inprivatenet(dir, net, [&] {
        DnsServer dns;
        ASSERT_EQ(dns.start(DnsTable{}.host("pc7.example", "192.0.2.7")), 0) << strerror(errno);
        Daemon d;
        int port = startdaemon(d, dir, "@pc7.example UNSECURE\nanna\n");
        for (const char* from : {"192.0.2.7", "192.0.2.9"}) {
            Client c;
            c.fd = connectfrom(from, "127.0.0.1", port, 10000);
            ASSERT_GE(c.fd, 0) << from;
            c.sendname("anna");
            EXPECT_TRUE(c.waitclosed(20000)) << from;
        }
        EXPECT_TRUE(d.waitlog("anna@pc7.example no identd(8) verification done!")) << d.log();
        EXPECT_TRUE(d.waitlog("error getting callers name ! - no permission -")) << d.log();
        EXPECT_GE(dns.count("PTR 7.2.0.192.in-addr.arpa"), 1);
        EXPECT_GE(dns.count("PTR 9.2.0.192.in-addr.arpa"), 1);
        d.stop(SIGTERM);
    });
}
