// Signal storm: calls through the real daemon and the modem simulator, each
// hit by SIGINT, SIGTERM, SIGHUP (the simulator dropping the carrier, or the
// signal sent to the call's process) or SIGPIPE, one or two of them in quick
// succession, at a random moment of admission, dial, relay or teardown. Every
// call must end within a bounded time with at most one hangup and at most
// one accounting line (exactly one once its teardown began, and a call that
// took its line always gets its teardown), leave no lock file of its process
// and no zombie under the listener.
//
// The listener takes one client a second, so several sites (each a daemon
// with its own port, device and accounting file) run side by side. The seed
// is printed; MORVEX_STORM_SEED=<seed> replays a run.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "site.h"

namespace {

using namespace reliability;
using morvextest::Client;
using morvextest::nowms;

enum class Phase { ADMISSION, DIAL, RELAY, TEARDOWN };
const char* phasename(Phase p) {
    switch (p) {
    case Phase::ADMISSION: return "admission";
    case Phase::DIAL: return "dial";
    case Phase::RELAY: return "relay";
    case Phase::TEARDOWN: return "teardown";
    }
    return "?";
}

// A hit: a signal to the call's process, or the simulator's carrier loss.
enum class Hit { SIGINT_, SIGTERM_, SIGHUP_, CARRIER, SIGPIPE_ };
const char* hitname(Hit h) {
    switch (h) {
    case Hit::SIGINT_: return "SIGINT";
    case Hit::SIGTERM_: return "SIGTERM";
    case Hit::SIGHUP_: return "SIGHUP";
    case Hit::CARRIER: return "carrier loss";
    case Hit::SIGPIPE_: return "SIGPIPE";
    }
    return "?";
}

struct Counts {
    std::mutex mu;
    int calls = 0, admitted = 0, teardowns = 0, defaultends = 0;
    int accountingexpected = 0, accountingfound = 0, hangs = 0, stalelocks = 0, zombies = 0;
    int hits[5] = {};
    int phases[4] = {};
};

unsigned stormseed() {
    if (const char* s = getenv("MORVEX_STORM_SEED")) return static_cast<unsigned>(strtoul(s, nullptr, 10));
    return static_cast<unsigned>(time(nullptr));
}

// One site serving calls one after another, each hit as the generator says.
void runlane(unsigned seed, int lane, int calls, Counts& counts) {
    std::mt19937 rng(seed);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<std::string> names;
    for (int k = 0; k < calls; ++k) names.push_back("l" + std::to_string(lane) + "c" + std::to_string(k));

    Site site;
    modemsim::Config cfg;
    cfg.dialanswer = "CONNECT 9600";
    cfg.dialdelayms = 400;
    cfg.service = onkeystroke(modemsim::level2service(pageflow(40), site.service));
    ASSERT_TRUE(site.start(names, cfg)) << "lane " << lane << "\n" << site.daemon.log();

    for (int k = 0; k < calls; ++k) {
        const std::string& name = names[k];
        Phase phase = static_cast<Phase>(pick(4));
        int nhits = 1 + pick(2);
        Hit hits[2] = {static_cast<Hit>(pick(5)), static_cast<Hit>(pick(5))};
        std::ostringstream what;
        what << "seed " << seed << " lane " << lane << " call " << k << " (" << name << "): "
             << phasename(phase) << ", " << hitname(hits[0]);
        if (nhits == 2) what << " + " << hitname(hits[1]);
        SCOPED_TRACE(what.str());

        std::size_t received = site.sim.received().size();
        Client c;
        ASSERT_TRUE(c.connect(site.port, 10000));
        pid_t pid = site.callpid();
        ASSERT_GT(pid, 0);

        auto hit = [&](Hit h) {
            switch (h) {
            case Hit::SIGINT_: kill(pid, SIGINT); break;
            case Hit::SIGTERM_: kill(pid, SIGTERM); break;
            case Hit::SIGHUP_: kill(pid, SIGHUP); break;
            case Hit::SIGPIPE_: kill(pid, SIGPIPE); break;
            case Hit::CARRIER: site.sim.hangup(); break;
            }
        };

        bool connected = false;
        long early = 0;  // set when the hit may land right after admission
        switch (phase) {
        case Phase::ADMISSION:
            // Before the name, or a moment after it.
            if (pick(2) == 1) {
                c.sendname(name);
                usleep(pick(3000));
            }
            break;
        case Phase::DIAL:
            c.sendname(name);
            early = pick(1500);
            usleep(early * 1000);
            early = early < 50;
            break;
        case Phase::RELAY:
            c.sendname(name);
            connected = c.readstatus(20000) == MODEMCONNECT && c.sendbytes(std::string(1, KEYSTROKE));
            EXPECT_TRUE(connected) << site.daemon.log();
            usleep(pick(2000) * 1000);
            break;
        case Phase::TEARDOWN:
            c.sendname(name);
            connected = c.readstatus(20000) == MODEMCONNECT && c.sendbytes(std::string(1, KEYSTROKE));
            EXPECT_TRUE(connected) << site.daemon.log();
            usleep((1200 + pick(500)) * 1000);
            // The call ends by itself; the hits land while it is torn down.
            if (pick(2) == 0)
                c.close();
            else
                site.sim.hangup();
            usleep(pick(3000) * 1000);
            break;
        }
        hit(hits[0]);
        if (nhits == 2) {
            usleep(pick(300) * 1000);
            hit(hits[1]);
        }

        // A hit that is ignored in its phase (SIGPIPE once the script runs)
        // leaves the call going: the caller then hangs up.
        waituntil([&] { return ended(pid); }, 3000);
        c.close();
        bool done = waituntil([&] { return ended(pid); }, 45000);
        bool reaped = waituntil([&] { return morvextest::childrenof(site.daemon.pid).empty(); }, 10000);

        std::string log = site.daemon.log();
        std::string acct = site.accountingtext();
        std::string p = std::to_string(pid);
        bool admitted = log.find(name + "@localhost - accepted") != std::string::npos;
        bool tornDown = log.find("Disconnect pid: " + p + "\n") != std::string::npos ||
                        log.find("Disconnect pid: " + p + " signal:") != std::string::npos;
        bool locked = log.find("Lock file: " + lockfile(site.device) + " pid: " + p + "\n") != std::string::npos;
        int lines = accountinglines(acct, name);
        int exits = occurrences(log, "Child exit pid: " + p + "\n");
        int hangups = occurrences(site.sim.received().substr(received), "ATH0");
        bool sighup = false;
        for (int i = 0; i < nhits; ++i) sighup |= hits[i] == Hit::SIGHUP_ || hits[i] == Hit::CARRIER;

        EXPECT_TRUE(done) << "process " << pid << " still runs\n" << log;
        EXPECT_TRUE(reaped) << "the listener still has children";
        EXPECT_FALSE(holdslock(site.device, pid)) << "lock left by " << pid;
        EXPECT_LE(exits, 1) << log;
        EXPECT_LE(hangups, 1);
        EXPECT_LE(lines, 1) << acct;
        if (tornDown) {
            EXPECT_EQ(lines, 1) << acct << log;
            EXPECT_EQ(exits, 1) << log;
        } else {
            // Ended by a signal's default action: before the dial, or a
            // SIGHUP before the line was open; never with a line taken.
            EXPECT_EQ(lines, 0) << acct;
            EXPECT_FALSE(locked) << "a call that took its line ended without its teardown\n" << log;
            EXPECT_TRUE(!admitted || phase == Phase::ADMISSION || early || sighup)
                << "an admitted call ended without its teardown\n" << log;
        }

        std::lock_guard<std::mutex> g(counts.mu);
        ++counts.calls;
        counts.admitted += admitted;
        counts.teardowns += tornDown;
        counts.defaultends += admitted && !tornDown;
        counts.accountingexpected += tornDown;
        counts.accountingfound += lines;
        counts.hangs += !done;
        counts.stalelocks += holdslock(site.device, pid);
        counts.zombies += !reaped;
        counts.phases[static_cast<int>(phase)]++;
        for (int i = 0; i < nhits; ++i) counts.hits[static_cast<int>(hits[i])]++;
        if (!done) kill(pid, SIGKILL);
    }
    // Nothing but these calls' lines, each whole.
    std::string acct = site.accountingtext();
    EXPECT_EQ(countlines(acct), occurrences(acct, " l" + std::to_string(lane) + "c")) << acct;
    EXPECT_TRUE(acct.empty() || acct.back() == '\n') << acct;
}

// Sites side by side; lanes * calls calls in all.
void storm(unsigned seed, int lanes, int calls) {
    Counts counts;
    std::vector<std::thread> threads;
    for (int lane = 0; lane < lanes; ++lane)
        threads.emplace_back([=, &counts] { runlane(seed + static_cast<unsigned>(lane), lane, calls, counts); });
    for (auto& t : threads) t.join();
    printf("storm seed %u: %d calls (%d admitted): phases admission %d, dial %d, relay %d, teardown %d; "
           "hits SIGINT %d, SIGTERM %d, SIGHUP %d, carrier loss %d, SIGPIPE %d\n",
           seed, counts.calls, counts.admitted, counts.phases[0], counts.phases[1], counts.phases[2],
           counts.phases[3], counts.hits[0], counts.hits[1], counts.hits[2], counts.hits[3], counts.hits[4]);
    printf("storm seed %u: teardowns %d, admitted calls ended by a signal's default %d; accounting lines "
           "expected %d, found %d; hangs %d; stale locks %d; unreaped children %d\n",
           seed, counts.teardowns, counts.defaultends, counts.accountingexpected, counts.accountingfound,
           counts.hangs, counts.stalelocks, counts.zombies);
    EXPECT_EQ(counts.calls, lanes * calls);
    EXPECT_EQ(counts.accountingfound, counts.accountingexpected);
    EXPECT_EQ(counts.hangs, 0);
    EXPECT_EQ(counts.stalelocks, 0);
    EXPECT_EQ(counts.zombies, 0);
}

// Four runs of 52 calls (four sites of 13 calls each), so CTest spreads the
// 208 calls over its parallel slots.
struct Storm : ::testing::TestWithParam<int> {};

TEST_P(Storm, EveryCallEndsOnceWithItsAccountingAndNoLeftovers) {
    unsigned seed = stormseed() + static_cast<unsigned>(GetParam()) * 1000;
    printf("storm seed %u (replay: MORVEX_STORM_SEED=%u --gtest_filter='*/%d')\n", seed, seed - GetParam() * 1000,
           GetParam());
    storm(seed, 4, 13);
}

INSTANTIATE_TEST_SUITE_P(Runs, Storm, ::testing::Range(0, 4));

}  // namespace
