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

#include "support/site.h"

namespace {

using namespace morvextest;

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

// What happens to one call, drawn from the lane's generator in the order
// the call meets it, so a seed replays the same storm.
struct Plan {
    std::string name;
    Phase phase = Phase::ADMISSION;
    int nhits = 1;
    Hit hits[2] = {Hit::SIGINT_, Hit::SIGINT_};
    bool namefirst = false;     // admission: the name is sent before the hit
    long waitus = 0;            // the moment of the hit within its phase
    bool early = false;         // dial: the hit may land right after admission
    bool clientcloses = false;  // teardown: the caller ends the call, else the carrier drops
    long settleus = 0;          // teardown: from the end of the call to the hit
    long gapus = 0;             // between two hits
};

Plan arrange(std::mt19937& rng, const std::string& name) {
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    Plan p;
    p.name = name;
    p.phase = static_cast<Phase>(pick(4));
    p.nhits = 1 + pick(2);
    p.hits[0] = static_cast<Hit>(pick(5));
    p.hits[1] = static_cast<Hit>(pick(5));
    switch (p.phase) {
    case Phase::ADMISSION:
        // Before the name, or a moment after it.
        p.namefirst = pick(2) == 1;
        if (p.namefirst) p.waitus = pick(3000);
        break;
    case Phase::DIAL: {
        int ms = pick(1500);
        p.waitus = ms * 1000L;
        p.early = ms < 50;
        break;
    }
    case Phase::RELAY:
        p.waitus = pick(2000) * 1000L;
        break;
    case Phase::TEARDOWN:
        p.waitus = (1200 + pick(500)) * 1000L;
        p.clientcloses = pick(2) == 0;
        p.settleus = pick(3000) * 1000L;
        break;
    }
    if (p.nhits == 2) p.gapus = pick(300) * 1000L;
    return p;
}

std::string describe(unsigned seed, int lane, int k, const Plan& p) {
    std::ostringstream what;
    what << "seed " << seed << " lane " << lane << " call " << k << " (" << p.name << "): " << phasename(p.phase)
         << ", " << hitname(p.hits[0]);
    if (p.nhits == 2) what << " + " << hitname(p.hits[1]);
    return what.str();
}

// What the call did, seen from outside once it has ended.
struct Outcome {
    pid_t pid = -1;
    bool done = false, reaped = false;
    std::string log, acct, modem;  // the daemon's log, the accounting file, the modem's part of the call
};

// Places the call, drives it to the planned moment, hits it, and waits for
// its end (a caller whose hit was ignored hangs up).
Outcome hit(Site& site, const Plan& p) {
    Outcome o;
    std::size_t received = site.sim.received().size();
    Client c;
    EXPECT_TRUE(c.connect(site.port, 10000));
    o.pid = site.callpid();
    EXPECT_GT(o.pid, 0);
    if (o.pid <= 0) return o;

    auto strike = [&](Hit h) {
        switch (h) {
        case Hit::SIGINT_: kill(o.pid, SIGINT); break;
        case Hit::SIGTERM_: kill(o.pid, SIGTERM); break;
        case Hit::SIGHUP_: kill(o.pid, SIGHUP); break;
        case Hit::SIGPIPE_: kill(o.pid, SIGPIPE); break;
        case Hit::CARRIER: site.sim.hangup(); break;
        }
    };

    // The name, then the call up and its first keystroke through the relay.
    auto connect = [&] {
        c.sendname(p.name);
        bool connected = c.readstatus(20000) == StatusCode::MODEMCONNECT && c.sendbytes(std::string(1, KEYSTROKE));
        EXPECT_TRUE(connected) << site.daemon.log();
    };

    switch (p.phase) {
    case Phase::ADMISSION:
        if (p.namefirst) {
            c.sendname(p.name);
            usleep(p.waitus);
        }
        break;
    case Phase::DIAL:
        c.sendname(p.name);
        usleep(p.waitus);
        break;
    case Phase::RELAY:
        connect();
        usleep(p.waitus);
        break;
    case Phase::TEARDOWN:
        connect();
        usleep(p.waitus);
        // The call ends by itself; the hits land while it is torn down.
        if (p.clientcloses)
            c.close();
        else
            site.sim.hangup();
        usleep(p.settleus);
        break;
    }
    strike(p.hits[0]);
    if (p.nhits == 2) {
        usleep(p.gapus);
        strike(p.hits[1]);
    }

    // A hit that is ignored in its phase (SIGPIPE once the script runs)
    // leaves the call going: the caller then hangs up.
    waituntil([&] { return ended(o.pid); }, 3000);
    c.close();
    o.done = waituntil([&] { return ended(o.pid); }, 45000);
    o.reaped = waituntil([&] { return childrenof(site.daemon.pid()).empty(); }, 10000);
    o.log = site.daemon.log();
    o.acct = site.accountingtext();
    o.modem = site.sim.received().substr(received);
    return o;
}

// At most one hangup and one accounting line, exactly one of each once the
// teardown began, never a taken line without a teardown, no lock file left.
void check(Site& site, const Plan& p, const Outcome& o, Counts& counts) {
    const std::string& log = o.log;
    const std::string& acct = o.acct;
    std::string pid = std::to_string(o.pid);
    bool admitted = log.find(p.name + "@localhost - accepted") != std::string::npos;
    bool tornDown = log.find("Disconnect pid: " + pid + "\n") != std::string::npos ||
                    log.find("Disconnect pid: " + pid + " signal:") != std::string::npos;
    bool locked = log.find("Lock file: " + lockfile(site.device) + " pid: " + pid + "\n") != std::string::npos;
    int lines = accountinglines(acct, p.name);
    int exits = occurrences(log, "Child exit pid: " + pid + "\n");
    int hangups = occurrences(o.modem, "ATH0");
    bool sighup = false;
    for (int i = 0; i < p.nhits; ++i) sighup |= p.hits[i] == Hit::SIGHUP_ || p.hits[i] == Hit::CARRIER;

    EXPECT_TRUE(o.done) << "process " << o.pid << " still runs\n" << log;
    EXPECT_TRUE(o.reaped) << "the listener still has children";
    EXPECT_FALSE(holdslock(site.device, o.pid)) << "lock left by " << o.pid;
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
        EXPECT_TRUE(!admitted || p.phase == Phase::ADMISSION || p.early || sighup)
            << "an admitted call ended without its teardown\n" << log;
    }

    std::lock_guard<std::mutex> g(counts.mu);
    ++counts.calls;
    counts.admitted += admitted;
    counts.teardowns += tornDown;
    counts.defaultends += admitted && !tornDown;
    counts.accountingexpected += tornDown;
    counts.accountingfound += lines;
    counts.hangs += !o.done;
    counts.stalelocks += holdslock(site.device, o.pid);
    counts.zombies += !o.reaped;
    counts.phases[static_cast<int>(p.phase)]++;
    for (int i = 0; i < p.nhits; ++i) counts.hits[static_cast<int>(p.hits[i])]++;
    if (!o.done) kill(o.pid, SIGKILL);
}

// One site serving calls one after another, each hit as the generator says.
void runlane(unsigned seed, int lane, int calls, Counts& counts) {
    std::mt19937 rng(seed);
    std::vector<std::string> names;
    for (int k = 0; k < calls; ++k) names.push_back("l" + std::to_string(lane) + "c" + std::to_string(k));

    Site site;
    modemsim::Config cfg;
    cfg.dialanswer = "CONNECT 9600";
    cfg.dialdelayms = 400;
    cfg.service = onkeystroke(modemsim::level2service(pageflow(40), site.service));
    ASSERT_TRUE(site.start(names, cfg)) << "lane " << lane << "\n" << site.daemon.log();

    for (int k = 0; k < calls; ++k) {
        Plan p = arrange(rng, names[k]);
        SCOPED_TRACE(describe(seed, lane, k, p));
        Outcome o = hit(site, p);
        ASSERT_GT(o.pid, 0);
        check(site, p, o, counts);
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
