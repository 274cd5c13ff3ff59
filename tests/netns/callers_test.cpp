// Callers by address, in a private network with the test's own name
// server: a host name counts only when its forward lookup gives the
// caller's address back; IPv6 callers are named, confirmed by identd and
// refused like IPv4 ones, standalone and under socket activation; IPv4
// callers log exactly what they always did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/dnsserver.h"
#include "support/harness.h"
#include "support/netns.h"

using namespace morvextest;

namespace {

// The names of the test's network: pc7 is listed in the users file and
// named consistently; other addresses claim it (or other names) falsely.
DnsTable names() {
    DnsTable t;
    t.host("pc7.example", "192.0.2.7").host("pc7.example", "2001:db8::7");
    t.pointer("192.0.2.66", "pc7.example").pointer("2001:db8::66", "pc7.example");
    t.pointer("192.0.2.8", "ghost.example");  // no such name
    t.pointer("2001:db8::8", "v4only.example").address("v4only.example", "192.0.2.80");
    t.pointer("192.0.2.10", "slow.example").ignore("slow.example");  // never answered
    t.ignore(reversename("192.0.2.11"));
    return t;
}

// The callers' addresses on the private network's loopback.
const std::vector<std::string> ADDRESSES = {
    "192.0.2.7/32",    "192.0.2.66/32",  "192.0.2.8/32",   "192.0.2.9/32",   "192.0.2.10/32",
    "192.0.2.11/32",   "2001:db8::7/128", "2001:db8::66/128", "2001:db8::8/128", "2001:db8::9/128"};

std::string loopbackfor(const std::string& from) { return from.find(':') != std::string::npos ? "::1" : "127.0.0.1"; }

// One call: connect from an address, send the name, wait for the end.
// True when the caller was refused (NOPERMISSION).
bool refused(const std::string& from, int port, const std::string& name) {
    Client c;
    c.fd = connectfrom(from, loopbackfor(from), port, 10000);
    EXPECT_GE(c.fd, 0) << from;
    if (c.fd < 0) return false;
    c.sendname(name);
    EXPECT_TRUE(c.waitclosed(30000)) << from;
    return std::find(c.statuses.begin(), c.statuses.end(), StatusCode::NOPERMISSION) != c.statuses.end();
}

// The claim that does not check out, as the daemon logs it.
std::string mismatch(const std::string& addr, const std::string& name) {
    return "address " + addr + " claims the host name '" + name + "', whose forward lookup does not give it back";
}

}  // namespace

// A reverse-lookup name counts only when its forward lookup (A for IPv4
// callers, AAAA for IPv6 ones) gives the caller's address back; otherwise
// the caller is one without a name, and a claim that the name service
// contradicts is an alert.
TEST(CallerNames, ForwardLookupMustGiveTheAddressBack) {
    TempDir dir;
    PrivateNet net;
    net.addresses = ADDRESSES;
    inprivatenet(dir, net, [&] {
        DnsServer dns;
        ASSERT_EQ(dns.start(names()), 0) << strerror(errno);
        Daemon d;
        int port = startdaemon(d, dir,
                               "@pc7.example UNSECURE\n@ghost.example UNSECURE\n@v4only.example UNSECURE\n"
                               "@slow.example UNSECURE\nanna\n");
        const std::string noname = "error getting callers name ! - no permission -";
        struct {
            std::string from;
            bool refused;
            std::string logline;
            std::string query;  // the forward query the check made
        } cases[] = {
            {"192.0.2.7", false, "anna@pc7.example no identd(8) verification done!", "A pc7.example"},
            {"2001:db8::7", false, "anna@pc7.example no identd(8) verification done!", "AAAA pc7.example"},
            // A PTR that claims the listed host.
            {"192.0.2.66", true, mismatch("192.0.2.66", "pc7.example"), "A pc7.example"},
            {"2001:db8::66", true, mismatch("2001:db8::66", "pc7.example"), "AAAA pc7.example"},
            // A name whose forward lookup fails: no such name, no address
            // of the caller's family, no answer at all.
            {"192.0.2.8", true, mismatch("192.0.2.8", "ghost.example"), "A ghost.example"},
            {"2001:db8::8", true, mismatch("2001:db8::8", "v4only.example"), "AAAA v4only.example"},
            {"192.0.2.10", true,
             "address 192.0.2.10 claims the host name 'slow.example', whose forward lookup failed: "
             "Temporary failure in name resolution",
             "A slow.example"},
            // No name at all; or none within the resolver's time, by
            // which the caller's name has come (and the refusal must not
            // reset the connection with it unread).
            {"192.0.2.9", true, "", ""},
            {"192.0.2.11", true, "", ""},
            {"2001:db8::9", true, "", ""},
        };
        int admitted = 0, nameless = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.from);
            EXPECT_EQ(refused(c.from, port, "anna"), c.refused);
            if (c.refused) ++nameless;
            else ++admitted;
            if (!c.logline.empty()) {
                EXPECT_TRUE(d.waitlog(c.logline + "\n")) << d.log();
            }
            EXPECT_TRUE(waituntil([&] { return d.countlog(noname) == nameless; }, 10000)) << d.log();
            EXPECT_EQ(d.countlog("anna@pc7.example - accepted"), admitted);
            if (!c.query.empty()) {
                EXPECT_TRUE(dns.waitquery(c.query, 1000));
            }
        }
        // The check asks only the caller's own family.
        EXPECT_EQ(dns.count("A v4only.example"), 0);
        EXPECT_EQ(d.countlog("claims the host name"), 5) << d.log();
        EXPECT_EQ(exitcode(d.stop(SIGTERM)), 0);
    });
}

namespace {

// oidentd in the foreground on port 113 of every address, IPv6 and IPv4.
// True once it takes connections over both.
bool startoidentd(Child& identd, const std::string& logpath) {
    ChildOptions o;
    o.outpath = logpath;
    o.errpath = logpath;
    o.group = true;
    identd.exec({"/usr/sbin/oidentd", "-i", "-S", "-a", "::", "-a", "0.0.0.0"}, o);
    return waituntil(
        [] {
            bool up = true;
            for (const char* to : {"::1", "127.0.0.1"}) {
                int s = connectfrom("", to, 113, 200);
                up = up && s >= 0;
                if (s >= 0) close(s);
            }
            return up;
        },
        10000);
}

// A caller from an address, as the user nobody when asnobody (so that
// identd has a user to name). Exit status: 6 refused with NOPERMISSION,
// 0 the call ended without it, 2 it did not end in time, 3 no connection,
// 4 the user could not be changed.
void call(Child& caller, const std::string& from, int port, const std::string& name, bool asnobody) {
    caller.run([=] {
        if (asnobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) return 4;
        Client c;
        c.fd = connectfrom(from, loopbackfor(from), port, 10000);
        if (c.fd < 0 || !c.sendname(name)) return 3;
        if (!c.waitclosed(30000)) return 2;
        return std::find(c.statuses.begin(), c.statuses.end(), StatusCode::NOPERMISSION) != c.statuses.end() ? 6 : 0;
    });
}

struct Caller {
    std::string from;
    std::string name;
    bool asnobody;
    int exitcode;                    // of call()
    std::vector<std::string> lines;  // each logged (a record's text, standalone a line)
};

// IPv6 callers named through the name server, identd asked over IPv6 from
// the daemon's own address, and an IPv4 caller through the same socket.
const std::vector<Caller>& callers() {
    static const std::vector<Caller> list = {
        {"2001:db8::7", "anna", false, 0,
         {"anna@pc7.example no identd(8) verification done!", "anna@pc7.example - accepted"}},
        {"2001:db8::7", "nobody", true, 0,
         {"verifying nobody@pc7.example with identd", "remote machine: 'pc7.example'", "remote address: 2001:db8::7",
          "local address: ::1", ":USERID:UNIX:nobody=", "nobody@pc7.example - accepted"}},
        {"2001:db8::66", "anna", false, 6, {mismatch("2001:db8::66", "pc7.example")}},
        {"2001:db8::9", "anna", false, 6, {}},
        {"192.0.2.7", "nobody", true, 0,
         {"remote address: 192.0.2.7", "local address: 127.0.0.1", "verifying nobody@pc7.example with identd"}},
    };
    return list;
}

// Runs the callers one after another against port; their exit statuses
// in order, blank-separated.
std::string callall(int port) {
    std::string results;
    for (const Caller& c : callers()) {
        Child caller;
        call(caller, c.from, port, c.name, c.asnobody);
        results += std::to_string(exitcode(caller.finish(30000))) + " ";
    }
    return results;
}

std::string wantedresults() {
    std::string want;
    for (const Caller& c : callers()) want += std::to_string(c.exitcode) + " ";
    return want;
}

// Runs body in the private network of the callers, with the name server
// and oidentd; skips without oidentd.
void withcallersnet(const TempDir& dir, const std::function<void()>& body) {
    if (access("/usr/sbin/oidentd", X_OK) != 0) GTEST_SKIP() << "oidentd is not installed";
    PrivateNet net;
    net.addresses = ADDRESSES;
    inprivatenet(dir, net, [&] {
        DnsServer dns;
        ASSERT_EQ(dns.start(names()), 0) << strerror(errno);
        Child identd;
        ASSERT_TRUE(startoidentd(identd, dir.file("oidentd.log"))) << readfile(dir.file("oidentd.log"));
        body();
        identd.stop(SIGTERM, 5000);
    });
}

const char* CALLERSUSERS = "nobody@pc7.example\n@pc7.example UNSECURE\nanna\n";

}  // namespace

TEST(IPv6Callers, StandaloneListenerTakesThemOnTheSameSocket) {
    TempDir dir;
    withcallersnet(dir, [&] {
        Daemon d;
        int port = startdaemon(d, dir, CALLERSUSERS);
        EXPECT_EQ(callall(port), wantedresults());
        for (const Caller& c : callers())
            for (const std::string& line : c.lines) EXPECT_TRUE(d.waitlog(line)) << line << "\n" << d.log();
        EXPECT_TRUE(waituntil([&] { return d.countlog("Child exit pid:") == 3; }, 10000)) << d.log();
        EXPECT_EQ(d.countlog("error getting callers name ! - no permission -\n"), 2) << d.log();
        // Three calls, each with one accounting line.
        EXPECT_EQ(countlines(readfile(dir.file("acct"))), 3);
        EXPECT_EQ(exitcode(d.stop(SIGTERM)), 0);
    });
}

namespace {

// True when a record of the given priority tag ("<25>") holds text.
bool hasrecord(const std::string& records, const std::string& tag, const std::string& text) {
    std::size_t at = 0;
    while ((at = records.find(text, at)) != std::string::npos) {
        std::size_t start = records.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        if (records.compare(start, tag.size(), tag) == 0) return true;
        at += text.size();
    }
    return false;
}

}  // namespace

// Under socket activation on a dual-stack socket (systemd's ListenStream
// with a port alone): the same callers, the records in syslog, the false
// claim an alert.
TEST(IPv6Callers, UnderSocketActivation) {
    TempDir dir;
    withcallersnet(dir, [&] {
        std::string init = dir.write("init", "return -1\n");
        std::string users = dir.write("users", CALLERSUSERS);
        int port = freeport();
        // A new network namespace queues only 10 datagrams on a Unix
        // socket: syslog would block the daemons long before the records
        // are read at the end.
        std::string out;
        ASSERT_EQ(runprogram({"sysctl", "-qw", "net.unix.max_dgram_qlen=512"}, &out), 0) << out;
        std::string records, skip;
        bool ran = withsyslog(
            dir,
            [&](int) {
                Child sa;
                ChildOptions o;
                o.errpath = dir.file("sa.err");
                o.group = true;
                sa.exec({"systemd-socket-activate", "--inetd", "-a", "-l", std::to_string(port), daemonbinary(), "-d",
                         "-i" + init, "-u" + users, "-l" + dir.file("acct")},
                        o);
                dir.write("results", callall(port));
                waituntil([&] { return countlines(readfile(dir.file("acct"))) == 3; }, 10000);
                sa.stop(SIGTERM, 5000);
            },
            records, skip, 200000);
        // Sandboxes work here (this is one): not running is a failure.
        ASSERT_TRUE(ran) << skip;
        EXPECT_EQ(readfile(dir.file("results")), wantedresults()) << readfile(dir.file("sa.err"));
        for (const Caller& c : callers())
            for (const std::string& line : c.lines)
                EXPECT_NE(records.find(line), std::string::npos) << line << "\n" << records;
        EXPECT_TRUE(hasrecord(records, "<25>", mismatch("2001:db8::66", "pc7.example"))) << records;  // daemon.alert
        EXPECT_EQ(occurrences(records, "error getting callers name ! - no permission -"), 2) << records;
        EXPECT_TRUE(hasrecord(records, "<30>", "error getting callers name ! - no permission -")) << records;
        EXPECT_EQ(countlines(readfile(dir.file("acct"))), 3);
    });
}

namespace {

// The run of digits right after each occurrence of mark in text made "N".
std::string masknumbers(std::string text, const std::string& mark) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        std::size_t from = at + mark.size(), to = from;
        while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
        if (to > from) text.replace(from, to - from, "N");
    }
    return text;
}

// The daemon's log up to the calls' admission (the lines of the calls
// themselves left out), with what changes from run to run made fixed:
// process ids, ports and the test's folder.
std::string steadylog(const std::string& log, const std::string& folder) {
    std::string kept;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        std::string line = log.substr(at, end - at);
        at = end;
        bool call = false;
        for (const char* prefix : {"Dial failed", "Disconnect pid:", "call ended:", "Child exit pid:"})
            call = call || line.rfind(prefix, 0) == 0;
        if (call) continue;
        for (std::size_t f; (f = line.find(folder)) != std::string::npos;) line.replace(f, folder.size(), "DIR");
        kept += line;
    }
    for (const char* mark : {"pid: ", "port: ", "=", ","}) kept = masknumbers(kept, mark);
    return kept;
}

}  // namespace

// IPv4 callers, now on the dual-stack socket as IPv4-mapped addresses, log
// exactly the lines they did on the IPv4 socket before: the same host
// names, addresses, identd exchange and decisions.
TEST(IPv4Callers, LogTheSameLinesAsOnAnIPv4Socket) {
    TempDir dir;
    withcallersnet(dir, [&] {
        Daemon d;
        int port = startdaemon(d, dir, CALLERSUSERS);
        struct {
            std::string from, name;
            bool asnobody;
            std::string last;  // the call's last line
        } calls[] = {
            {"192.0.2.7", "nobody", true, "Child exit pid:"},
            {"192.0.2.7", "anna", false, "Child exit pid:"},
            {"192.0.2.9", "anna", false, "status 6: NOPERMISSION\n"},
        };
        int n = 0;
        for (const auto& c : calls) {
            Child caller;
            call(caller, c.from, port, c.name, c.asnobody);
            caller.finish(30000);
            ++n;
            EXPECT_TRUE(waituntil([&] { return d.countlog(c.last) >= (c.last[0] == 'C' ? n : 1); }, 10000))
                << d.log();
        }
        EXPECT_EQ(exitcode(d.stop(SIGTERM)), 0);
        // As the daemon with an IPv4 listening socket logged it.
        const std::string before =
            "using initialization file: DIR/init\n"
            "using user accounting file: DIR/users\n"
            "using user logging file: DIR/acct\n"
            "Client accepted \n"
            "verifying nobody@pc7.example with identd\n"
            "remote machine: 'pc7.example'\n"
            "remote address: 192.0.2.7\n"
            "remote port: N\n"
            "local address: 127.0.0.1\n"
            "local port: N\n"
            "identd reported: =N,N:USERID:UNIX:nobody=\n"
            "nobody@pc7.example - accepted\n"
            "Client accepted \n"
            "anna@pc7.example no identd(8) verification done!\n"
            "anna@pc7.example - accepted\n"
            "Client accepted \n"
            "error getting callers name ! - no permission -\n"
            "status 6: NOPERMISSION\n"
            "shutdown socket...\n"
            "Exiting\n";
        EXPECT_EQ(steadylog(d.log(), dir.path), before);
    });
}
