// The standalone listener as a process: its port, one client per second,
// reaping, and shutdown.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/harness.h"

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
    EXPECT_EQ(r.log, "Create socket: Address already in use\n");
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

}  // namespace
