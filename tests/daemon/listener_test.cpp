// The standalone listener as a process: its port, one client per second,
// reaping, and shutdown.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/netns.h"

using namespace morvextest;

namespace {


struct Env {
    TempDir dir;
    std::string init = dir.write("init", "return -1\n");
    std::string users = dir.write("users", "");  // lists nobody: every caller is refused
    std::string log = dir.file("log");
    int port = freeport();
    std::vector<std::string> args(bool debug = true, int portarg = -1) const {
        std::vector<std::string> a{"-p", std::to_string(portarg == -1 ? port : portarg), "-i", init, "-u", users,
                                   "-l", log};
        if (debug) a.push_back("-d");
        return a;
    }
};

TEST(Listener, PortInUseIsCreateSocketErrorAndExitOne) {
    Env s;
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    RunResult r = rundaemon(s.args(false));
    close(busy);
    EXPECT_TRUE(exitcode(r.status) == 1);
    EXPECT_EQ(r.log, "users file " + s.users + " admits nobody: every caller is refused until it lists who may call\n"
                     "Create socket: Address already in use\n");
}

// The connections on port in TIME-WAIT, as /proc/net/tcp and tcp6 show them.
int timewaits(int port) {
    int found = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string slot, local, remote, state;
            words >> slot >> local >> remote >> state;
            std::size_t colon = local.rfind(':');
            if (colon == std::string::npos || state != "06") continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) ++found;
        }
    }
    return found;
}

// A daemon restarted at once after calls takes its port again, though the
// calls it ended left their connections in TIME-WAIT on it.
TEST(Listener, ARestartTakesThePortWhileEarlierCallsAreInTimeWait) {
    Env s;
    {
        Daemon d;
        d.start(s.args(), s.dir.file("err1"));
        Client c;
        ASSERT_TRUE(c.connect(s.port));
        c.sendname("anna");
        EXPECT_EQ(c.readstatus(), StatusCode::NOPERMISSION);
        EXPECT_TRUE(c.waitclosed());  // the daemon closed first: the TIME-WAIT is on its side
        c.close();
        EXPECT_TRUE(exitcode(d.stop(SIGTERM)) == 0);
    }
    ASSERT_GT(timewaits(s.port), 0) << "no connection in TIME-WAIT on the port: nothing to show";
    Daemon d;
    d.start(s.args(), s.dir.file("err2"));
    Client c;
    ASSERT_TRUE(c.connect(s.port)) << d.log();
    c.sendname("anna");
    EXPECT_EQ(c.readstatus(), StatusCode::NOPERMISSION);
    EXPECT_EQ(d.countlog("Create socket"), 0) << d.log();
    EXPECT_TRUE(exitcode(d.stop(SIGTERM)) == 0);
}

TEST(Listener, PortUsesItsLow16Bits) {
    Env s;
    Daemon d;
    d.start(s.args(true, 65536 + s.port), s.dir.file("err"));
    Client c;
    ASSERT_TRUE(c.connect(s.port));
    c.sendname("anna");
    EXPECT_EQ(c.readstatus(), StatusCode::NOPERMISSION);
    EXPECT_TRUE(exitcode(d.stop(SIGTERM)) == 0);
}

TEST(Listener, SigintAndSigtermEndTheListenerOnce) {
    for (int sig : {SIGINT, SIGTERM}) {
        Env s;
        Daemon d;
        d.start(s.args(), s.dir.file("err"));
        Client probe;
        ASSERT_TRUE(probe.connect(s.port));  // it listens
        probe.sendname("anna");
        EXPECT_EQ(probe.readstatus(), StatusCode::NOPERMISSION);
        EXPECT_TRUE(exitcode(d.stop(sig)) == 0) << sig;
        EXPECT_EQ(d.countlog("shutdown socket...\n"), 1) << sig;
        EXPECT_EQ(d.countlog("Exiting\n"), 1) << sig;
    }
}

TEST(Listener, ClientsAreTakenOnePerSecondAndReaped) {
    Env s;
    Daemon d;
    d.start(s.args(), s.dir.file("err"));
    Client first, second;
    ASSERT_TRUE(first.connect(s.port));
    ASSERT_TRUE(second.connect(s.port));
    first.sendname("anna");
    second.sendname("bob");
    EXPECT_EQ(first.readstatus(), StatusCode::NOPERMISSION);
    long t1 = nowms();
    EXPECT_EQ(second.readstatus(), StatusCode::NOPERMISSION);
    long t2 = nowms();
    EXPECT_GE(t2 - t1, 800) << "the second client is accepted about a second after the first";
    EXPECT_EQ(d.countlog("Client accepted \n"), 2);
    EXPECT_EQ(d.countlog(" - no permission -\n"), 2);

    // both children have ended: none is left, not even as a zombie
    EXPECT_TRUE(waituntil([&] { return childrenof(d.pid()).empty(); }, 5000));
    EXPECT_TRUE(exitcode(d.stop(SIGTERM)) == 0);
}

// The listening socket on port as ss shows it: the backlog and the local
// address ("1 *:20005" for a socket that takes IPv6 and IPv4, "1
// 0.0.0.0:20005" for IPv4 alone), "" when nothing listens there.
std::string listening(int port) {
    std::string out;
    if (runprogram({"ss", "-Hltn", "sport = :" + std::to_string(port)}, &out) != 0) return "ss failed: " + out;
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = out.find_first_not_of(" \t\n", at)) != std::string::npos) {
        std::size_t end = out.find_first_of(" \t\n", at);
        words.push_back(out.substr(at, end - at));
        at = end;
    }
    return words.size() >= 4 ? words[2] + " " + words[3] : "";
}

// One socket takes IPv6 and IPv4 callers; where the system has no IPv6
// sockets, or none that take IPv4 too, the listener takes IPv4 alone, with
// the same port, backlog, messages and decisions. The system without them is
// played by a seccomp filter (withoutipv6) in a network namespace of the
// test's own, whose loopback has ::1.
TEST(Listener, DualStackWhereTheSystemAllowsIPv4OnlyWhereNot) {
    struct {
        std::string without;  // withoutipv6's mode; "" for the system as it is
        std::string socket;   // as listening() shows it, the port left out
        bool ipv6;
        std::string fallback;  // the debug line of the fallback
    } cases[] = {
        {"", "1 *", true, ""},
        {"socket", "1 0.0.0.0", false,
         "no IPv6 listening socket (Address family not supported by protocol): IPv4 callers only\n"},
        {"dualstack", "1 0.0.0.0", false, "no IPv6 listening socket (Protocol not available): IPv4 callers only\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.without.empty() ? "dual stack" : "without " + c.without);
        Env s;
        inprivatenet(s.dir, PrivateNet{}, [&] {
            Daemon d;
            DaemonOptions o;
            if (!c.without.empty()) o.wrapper = {WITHOUTIPV6_BINARY, c.without};
            d.start(s.args(), s.dir.file("err"), o);
            if (!c.without.empty() && exitcode(d.wait(300)) == 77) skipprivatenet(d.log());
            Client v4;
            EXPECT_TRUE(v4.connect(s.port));
            v4.sendname("anna");
            EXPECT_EQ(v4.readstatus(), StatusCode::NOPERMISSION) << d.log();
            EXPECT_EQ(listening(s.port), c.socket + ":" + std::to_string(s.port));
            Client v6;
            v6.fd = connectfrom("", "::1", s.port, c.ipv6 ? 5000 : 300);
            EXPECT_EQ(v6.fd >= 0, c.ipv6);
            if (v6.fd >= 0) {
                v6.sendname("anna");
                EXPECT_EQ(v6.readstatus(), StatusCode::NOPERMISSION) << d.log();
            }
            EXPECT_TRUE(waituntil([&] { return d.countlog(" - no permission -\n") == (c.ipv6 ? 2 : 1); }, 10000));
            EXPECT_EQ(exitcode(d.stop(SIGTERM)), 0);
            std::string log = d.log();
            EXPECT_EQ(log.find("withoutipv6:"), std::string::npos) << log;
            // The fallback says so (with -d), and nothing else changes.
            EXPECT_NE(log.find(c.fallback + "Client accepted \n"), std::string::npos) << log;
            EXPECT_EQ(occurrences(log, "no IPv6 listening socket"), c.fallback.empty() ? 0 : 1) << log;
            EXPECT_EQ(log.find("Create socket"), std::string::npos) << log;
        });
        if (::testing::Test::IsSkipped()) return;
    }
}

}  // namespace
