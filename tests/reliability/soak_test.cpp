// Soak: the standalone daemon serves SOAKCALLS whole calls in a row (the
// listener takes one a second; a pool of simulated modems lets calls whose
// hangup is still running overlap the next ones). Afterwards the listener
// has the same descriptors and about the same memory as before, every call
// has its accounting line, no child and no lock file is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "support/site.h"

#ifndef SOAKCALLS
#define SOAKCALLS 30
#endif

namespace {

using namespace morvextest;

constexpr int POOL = 12;
constexpr int CALLERS = 3;

TEST(Soak, ManyCallsInARowLeaveTheListenerAsItWas) {
    const int calls = SOAKCALLS;
    std::vector<std::string> names;
    for (int k = 0; k < calls; ++k) names.push_back("soak" + std::to_string(k));
    names.push_back("warmup");

    Site site;
    std::vector<std::unique_ptr<modemsim::Sim>> pool;
    std::string devices;
    for (int i = 0; i < POOL; ++i) {
        auto sim = std::make_unique<modemsim::Sim>();
        modemsim::Config cfg;
        cfg.devicepath = site.dir.file(morvextest::uniquename("pool"));
        cfg.dialanswer = "CONNECT 9600";
        cfg.service = onkeystroke(modemsim::level2service(pageflow(2), std::make_shared<modemsim::Level2Log>()));
        ASSERT_EQ(sim->start(cfg), 0);
        devices += (devices.empty() ? "" : " ") + cfg.devicepath;
        pool.push_back(std::move(sim));
    }
    modemsim::Config unused;
    ASSERT_TRUE(site.start(names, unused, poolscript(), {}, {"MORVEX_POOL=" + devices}));

    // One whole call: connected, the first pages received, then the caller
    // hangs up. Returns false when anything of that did not happen.
    auto onecall = [&](const std::string& name) {
        Client c;
        if (!site.call(c, name)) return false;
        bool paged = c.readuntil("page 1", 20000).find("page 1") != std::string::npos;
        c.close();
        return paged;
    };

    ASSERT_TRUE(onecall("warmup")) << site.daemon.log();
    ASSERT_TRUE(site.nochildren(30000));
    pid_t listener = site.daemon.pid();
    int fdsbefore = openfds(listener);
    long rssbefore = rsskb(listener);

    std::atomic<int> next{0}, failed{0};
    std::atomic<long> childrss{0};
    std::atomic<bool> running{true};
    std::thread sampler([&] {
        while (running) {
            for (auto [kid, state] : morvextest::childrenof(listener)) {
                long r = rsskb(kid);
                long seen = childrss;
                while (r > seen && !childrss.compare_exchange_weak(seen, r)) {
                }
            }
            usleep(200000);
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < CALLERS; ++t)
        callers.emplace_back([&] {
            for (int k; (k = next++) < calls;)
                if (!onecall(names[k])) ++failed;
        });
    for (auto& t : callers) t.join();
    EXPECT_TRUE(site.nochildren(60000)) << "children left";
    running = false;
    sampler.join();

    int fdsafter = openfds(listener);
    long rssafter = rsskb(listener);
    std::string acct = site.accountingtext();
    int missing = 0;
    for (int k = 0; k < calls; ++k) missing += accountinglines(acct, names[k]) != 1;
    int stale = 0;
    for (auto& sim : pool) stale += access(lockfile(sim->device()).c_str(), F_OK) == 0;
    printf("soak: %d calls, %d failed; accounting lines %d (CONNECTED %d), calls without exactly one %d; "
           "listener descriptors %d before, %d after; listener RSS %ld kB before, %ld kB after; "
           "largest call process RSS %ld kB; lock files left %d\n",
           calls, failed.load(), countlines(acct), occurrences(acct, " CONNECTED "), missing, fdsbefore, fdsafter,
           rssbefore, rssafter, childrss.load(), stale);

    EXPECT_EQ(failed, 0) << site.daemon.log();
    EXPECT_EQ(missing, 0) << acct;
    EXPECT_EQ(countlines(acct), calls + 1);
    EXPECT_EQ(occurrences(acct, " CONNECTED "), calls + 1) << acct;
    EXPECT_EQ(fdsafter, fdsbefore);
    // The listener allocates nothing per call: a few pages of slack for
    // the C library's own bookkeeping, none that grows with the calls.
    EXPECT_LE(rssafter, rssbefore + 64) << "listener RSS grew";
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(site.daemon.countlog("Fork failed"), 0);
}

}  // namespace
