// Two daemons on two ports whose scripts open the same modem at the same
// moment, round after round: one of them holds the line, the other gets
// MODEMOPENFAIL and "MODEM BUSY" in its accounting line, and no lock file
// outlives its call. A holder killed with SIGKILL leaves its lock behind;
// the next call takes it over.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "support/site.h"

namespace {

using namespace morvextest;

// Both scripts report "ready", wait for the go file, then race for the
// device; the one that gets it says "holding" and keeps it for half a
// second. The hangup string is empty, so a round is quick.
const char* racescript = R"(set MorvexHangupString ""
MorvexSendToClient "ready\n"
while {![file exists $env(MORVEX_GO)]} { after 1 }
if {[MorvexOpenDevice $env(MORVEX_DEVICE) 38400] == -1} {
    MorvexSendStatus MODEMOPENFAIL
    return -1
}
MorvexSendToClient "holding\n"
MorvexSleep 5
return -1
)";

struct Racer {
    Site site;
    std::unique_ptr<Client> c;
    pid_t pid = -1;
    std::string name;
    bool holding = false;
    bool refused = false;
};

TEST(Contention, OneHolderPerDeviceAndNoStaleLock) {
    constexpr int ROUNDS = 25;
    morvextest::TempDir shared;
    std::string go = shared.file("go");
    modemsim::Sim modem;
    modemsim::Config cfg;
    cfg.devicepath = shared.file(morvextest::uniquename("modem"));
    ASSERT_EQ(modem.start(cfg), 0);
    std::string device = modem.device();

    std::vector<std::string> names;
    for (int r = 0; r <= ROUNDS + 2; ++r) names.push_back("r" + std::to_string(r));
    Racer a, b;
    Racer* racers[2] = {&a, &b};
    for (Racer* x : racers) {
        modemsim::Config none;  // the daemons' own simulators stay idle
        ASSERT_TRUE(x->site.start(names, none, racescript, {}, {"MORVEX_DEVICE=" + device, "MORVEX_GO=" + go}));
    }

    int wins[2] = {0, 0};
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        unlink(go.c_str());
        for (Racer* x : racers) {
            x->c = std::make_unique<Client>();
            x->name = names[round];
            x->holding = x->refused = false;
            ASSERT_TRUE(x->c->connect(x->site.port));
            ASSERT_TRUE(x->c->sendname(x->name));
        }
        for (Racer* x : racers) {
            ASSERT_NE(x->c->readuntil("ready", 20000).find("ready"), std::string::npos) << x->site.daemon.log();
            x->pid = x->site.callpid();
        }
        close(open(go.c_str(), O_WRONLY | O_CREAT, 0644));
        for (Racer* x : racers) {
            // "holding" or the status byte, whichever the call gives.
            waituntil([&] { x->c->pump(50); return x->c->stream.find("holding") != std::string::npos || !x->c->statuses.empty(); },
                      20000);
            x->holding = x->c->stream.find("holding") != std::string::npos;
            x->refused = x->c->statuses == std::vector<StatusCode>{StatusCode::MODEMOPENFAIL};
        }
        int holders = a.holding + b.holding;
        EXPECT_EQ(holders, 1) << "holders: " << holders;
        for (int i = 0; i < 2; ++i) {
            Racer* x = racers[i];
            EXPECT_NE(x->holding, x->refused);
            if (x->holding) {
                ++wins[i];
                char text[16];
                snprintf(text, sizeof text, "%10d\n", x->pid);
                EXPECT_EQ(morvextest::readfile(lockfile(device)), text);
            }
        }
        for (Racer* x : racers) {
            EXPECT_TRUE(waituntil([&] { return ended(x->pid); }, 20000));
            EXPECT_TRUE(x->site.nochildren(10000));
            std::string acct = x->site.accountingtext();
            EXPECT_EQ(accountinglines(acct, x->name), 1) << acct;
            if (x->refused) {
                EXPECT_NE(acct.find(" MODEM BUSY "), std::string::npos) << acct;
            }
        }
        EXPECT_NE(access(lockfile(device).c_str(), F_OK), 0) << "lock left after round " << round;
    }
    printf("contention: %d rounds, daemon 1 held the line %d times, daemon 2 %d times\n", ROUNDS, wins[0],
           wins[1]);

    // A holder killed outright (the call's process; its script's process
    // ends with it) leaves its lock; the next call takes it over.
    unlink(go.c_str());
    close(open(go.c_str(), O_WRONLY | O_CREAT, 0644));
    Client first;
    ASSERT_TRUE(first.connect(a.site.port));
    ASSERT_TRUE(first.sendname(names[ROUNDS]));
    ASSERT_NE(first.readuntil("holding", 20000).find("holding"), std::string::npos);
    pid_t holder = a.site.callpid();
    ASSERT_GT(holder, 0);
    pid_t dialer = a.site.dialpid();
    ASSERT_GT(dialer, 0);
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    ASSERT_TRUE(waituntil([&] { return ended(holder) && ended(dialer); }, 10000));
    char text[16];
    snprintf(text, sizeof text, "%10d\n", holder);
    EXPECT_EQ(morvextest::readfile(lockfile(device)), text) << "the killed holder's lock is still there";

    Client next;
    ASSERT_TRUE(next.connect(b.site.port));
    ASSERT_TRUE(next.sendname(names[ROUNDS + 1]));
    EXPECT_NE(next.readuntil("holding", 20000).find("holding"), std::string::npos) << b.site.daemon.log();
    pid_t taker = b.site.callpid();
    snprintf(text, sizeof text, "%10d\n", taker);
    EXPECT_EQ(morvextest::readfile(lockfile(device)), text);
    EXPECT_TRUE(waituntil([&] { return ended(taker); }, 20000));
    EXPECT_NE(access(lockfile(device).c_str(), F_OK), 0);
    EXPECT_EQ(accountinglines(a.site.accountingtext(), names[ROUNDS]), 0);  // killed: no teardown
    EXPECT_EQ(accountinglines(b.site.accountingtext(), names[ROUNDS + 1]), 1);
}

}  // namespace
