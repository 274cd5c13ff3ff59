// Hostile input through the real daemon: callers that connect and say
// nothing, a users file of 100,000 lines or of binary junk, a modem that
// answers the dial with a megabyte of noise, a line that pours ten
// megabytes of garbage and broken blocks into the relay. Each ends in the
// refusal, failure or relay it should, in bounded time and memory.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/site.h"

#ifndef BURST
#define BURST 6
#endif

namespace {

using namespace morvextest;

// The largest resident set seen among the listener and its children while
// a sampler runs.
struct RssSampler {
    pid_t listener;
    std::atomic<bool> running{true};
    std::atomic<long> listenerpeak{0}, childpeak{0};
    std::atomic<int> maxchildren{0}, listenerfdspeak{0};
    std::thread thread;
    explicit RssSampler(pid_t l) : listener(l) {
        thread = std::thread([this] {
            while (running) {
                auto raise = [](std::atomic<long>& peak, long v) {
                    long seen = peak;
                    while (v > seen && !peak.compare_exchange_weak(seen, v)) {
                    }
                };
                raise(listenerpeak, rsskb(listener));
                int fds = openfds(listener);
                if (fds > listenerfdspeak) listenerfdspeak = fds;
                auto kids = morvextest::childrenof(listener);
                if (static_cast<int>(kids.size()) > maxchildren) maxchildren = static_cast<int>(kids.size());
                for (auto [kid, state] : kids) raise(childpeak, rsskb(kid));
                usleep(100000);
            }
        });
    }
    void stop() {
        running = false;
        if (thread.joinable()) thread.join();
    }
    ~RssSampler() { stop(); }
};

// Callers that connect in a burst, as fast as the listener takes them, and
// never send their name: each is refused with NOPERMISSION when its minute
// is up, while a caller who does send one is served meanwhile.
TEST(Hostile, SilentCallersAreRefusedAtTheAdmissionLimit) {
    const int burst = BURST;
    Site site;
    modemsim::Config cfg;
    cfg.dialanswer = "CONNECT 9600";
    cfg.service = onkeystroke(modemsim::level2service(pageflow(2), site.service));
    ASSERT_TRUE(site.start({"anna"}, cfg));
    ASSERT_TRUE(site.nochildren(10000));
    int fdsbefore = openfds(site.daemon.pid());
    long rssbefore = rsskb(site.daemon.pid());
    RssSampler sampler(site.daemon.pid());

    std::vector<std::unique_ptr<Client>> silent;
    std::vector<long> connected;
    for (int i = 0; i < burst; ++i) {
        silent.push_back(std::make_unique<Client>());
        ASSERT_TRUE(silent.back()->connect(site.port, 30000)) << "connection " << i;
        connected.push_back(nowms());
    }
    // The listener is not held up by them.
    Client anna;
    ASSERT_TRUE(site.call(anna, "anna")) << site.daemon.log();
    EXPECT_NE(anna.readuntil("page 1", 20000).find("page 1"), std::string::npos);
    anna.close();

    // Each is refused a minute after it was taken; the last was taken
    // about burst seconds after the first.
    int refused = 0;
    long earliest = -1;
    for (int i = 0; i < burst; ++i) {
        bool closed = silent[i]->waitclosed(60000 + 30000 + 2000 * burst - static_cast<int>(nowms() - connected[i]));
        EXPECT_TRUE(closed) << "connection " << i;
        EXPECT_EQ(silent[i]->statuses, std::vector<StatusCode>{StatusCode::NOPERMISSION}) << "connection " << i;
        long waited = nowms() - connected[i];
        if (closed && silent[i]->statuses == std::vector<StatusCode>{StatusCode::NOPERMISSION}) ++refused;
        if (earliest == -1 || waited < earliest) earliest = waited;
    }
    sampler.stop();
    EXPECT_GE(earliest, 55000) << "a silent caller was refused before its minute was up";
    EXPECT_EQ(site.daemon.countlog("no user name within 60 seconds"), burst);
    EXPECT_EQ(site.daemon.countlog("error read user name ! - no permission -"), burst + 1);  // + start probe
    ASSERT_TRUE(site.nochildren(10000));
    int fdsafter = openfds(site.daemon.pid());
    long rssafter = rsskb(site.daemon.pid());
    printf("silent burst: %d callers, %d refused, the first after %ld ms; at most %d call processes at once; "
           "listener descriptors %d before, %d at most, %d after; listener RSS %ld kB before, %ld kB at most, "
           "%ld kB after; largest call process RSS %ld kB\n",
           burst, refused, earliest, sampler.maxchildren.load(), fdsbefore, sampler.listenerfdspeak.load(),
           fdsafter, rssbefore, sampler.listenerpeak.load(), rssafter, sampler.childpeak.load());
    EXPECT_EQ(refused, burst);
    EXPECT_EQ(fdsafter, fdsbefore);
    // The listener holds a client's socket only until its child has it.
    EXPECT_LE(sampler.listenerfdspeak.load(), fdsbefore + 1);
    EXPECT_LE(rssafter, rssbefore + 64);
    std::string acct = site.accountingtext();
    EXPECT_EQ(countlines(acct), 1) << acct;
    EXPECT_EQ(accountinglines(acct, "anna"), 1) << acct;
}

// A users file of 100,000 lines and one of binary junk, each with and
// without the caller's entry at its very end. The file is replaced under
// the running daemon, which reads it afresh for every caller.
TEST(Hostile, HugeAndBinaryUsersFilesDecideCorrectly) {
    std::string lines;
    for (int i = 0; i < 100000 - 2; ++i) lines += "user" + std::to_string(i) + "@host" + std::to_string(i % 97) + "\n";
    std::mt19937 rng(7);
    std::string junk;
    for (int i = 0; i < 1 << 20; ++i) {
        unsigned char c = static_cast<unsigned char>(rng());
        junk += c == '\n' ? '\0' : static_cast<char>(c);  // one endless line
    }
    junk += '\n';
    std::string junklines;
    for (int i = 0; i < 1 << 20; ++i) junklines += static_cast<char>(rng());
    junklines += '\n';
    const std::string entry = "@localhost UNSECURE\nanna\n";
    struct Case {
        const char* name;
        std::string content;
        bool admitted;
    } cases[] = {
        {"100,000 lines, the entry last", lines + entry, true},
        {"100,000 lines, no entry", lines + "@localhost UNSECURE\nbob\n", false},
        {"a megabyte line of binary junk, then the entry", junk + entry, true},
        {"binary junk with line ends and NULs, then the entry", junklines + entry, true},
        {"binary junk only", junk + junklines, false},
    };

    Site site;
    ASSERT_TRUE(site.start({"anna"}, modemsim::Config{}, "MorvexSendToClient admitted\nreturn -1\n"));
    std::string usersfile = site.dir.file("users");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string tmp = site.dir.write("users.new", c.content);
        ASSERT_EQ(rename(tmp.c_str(), usersfile.c_str()), 0);
        Client client;
        ASSERT_TRUE(client.connect(site.port));
        long start = nowms();
        ASSERT_TRUE(client.sendname("anna"));
        std::string got = client.readall(60000);
        EXPECT_TRUE(client.closed);
        printf("users file: %s (%zu bytes): decided in %ld ms\n", c.name, c.content.size(), nowms() - start);
        if (c.admitted) {
            EXPECT_NE(got.find("admitted"), std::string::npos);
            EXPECT_TRUE(client.statuses.empty());
        } else {
            EXPECT_EQ(got.find("admitted"), std::string::npos);
            EXPECT_EQ(client.statuses, std::vector<StatusCode>{StatusCode::NOPERMISSION});
        }
    }
    int admitted = 0;
    for (const auto& c : cases) admitted += c.admitted;
    EXPECT_TRUE(site.nochildren(10000));
    EXPECT_EQ(accountinglines(site.accountingtext(), "anna"), admitted);
}

// A modem of the test's own on a pty: it answers the dial as the test
// says and writes whatever the test wants without dropping a byte, reading
// what the daemon sends meanwhile.
struct RawModem {
    int master = -1;
    std::string link;
    std::string got;  // everything read from the daemon
    explicit RawModem(const std::string& path) : link(path) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        symlink(ptsname(master), link.c_str());
    }
    ~RawModem() {
        unlink(link.c_str());
        if (master >= 0) close(master);
    }
    void readsome(int timeoutms) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, timeoutms) <= 0) return;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        if (n <= 0) usleep(10000);  // the daemon has not opened its side yet
    }
    bool waitfor(const std::string& text, int timeoutms) {
        long deadline = nowms() + timeoutms;
        while (got.find(text) == std::string::npos) {
            if (nowms() >= deadline) return false;
            readsome(50);
        }
        return true;
    }
    // All of bytes, within timeoutms; what the daemon sends is taken in.
    bool writeall(const std::string& bytes, int timeoutms) {
        long deadline = nowms() + timeoutms;
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (nowms() >= deadline) return false;
            pollfd p{master, POLLOUT | POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (p.revents & POLLIN) readsome(0);
            if (p.revents & POLLOUT) {
                ssize_t n = write(master, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 4096));
                if (n > 0) done += static_cast<std::size_t>(n);
            }
        }
        return true;
    }
};

// The dial of the example script against a RawModem: OK to the reset and
// to the carrier settings, then before (what the test sends ahead of
// CONNECT) and CONNECT.
bool rawdial(RawModem& modem, const std::string& before) {
    return modem.waitfor("ATZ\r", 20000) && modem.writeall("\r\nOK\r\n", 5000) &&
           modem.waitfor("AT&C1&D2\r", 10000) && modem.writeall("\r\nOK\r\n", 5000) &&
           modem.waitfor("ATDT", 10000) && modem.writeall(before, 60000) &&
           modem.writeall("\r\nCONNECT 9600\r\n", 5000);
}

std::string randombytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A megabyte of noise ahead of CONNECT: the modem wait keeps only the bytes
// it matches against, finds CONNECT and the call goes on to relay blocks.
TEST(Hostile, AMegabyteOfNoiseBeforeConnect) {
    Site site;
    RawModem modem(site.dir.file(morvextest::uniquename("raw")));
    ASSERT_GE(modem.master, 0);
    modemsim::Config none;
    ASSERT_TRUE(site.start({"anna"}, none, "", {}, {"MORVEX_DEVICE=" + modem.link}));
    RssSampler sampler(site.daemon.pid());
    Client c;
    ASSERT_TRUE(c.connect(site.port));
    ASSERT_TRUE(c.sendname("anna"));
    ASSERT_TRUE(modem.waitfor("ATZ\r", 20000)) << site.daemon.log();
    pid_t pid = site.callpid();
    long rssatdial = rsskb(pid);
    std::string noise = randombytes(1 << 20, 11);
    long start = nowms();
    ASSERT_TRUE(rawdial(modem, noise));
    EXPECT_EQ(c.readstatus(60000), StatusCode::MODEMCONNECT) << site.daemon.log();
    long dialms = nowms() - start;
    ASSERT_TRUE(site.daemon.waitlog("entering level2", 10000));
    auto blocks = modemsim::level2blocks("after the noise", 256, false);
    for (const auto& b : blocks) ASSERT_TRUE(modem.writeall(b, 5000));
    EXPECT_NE(c.readuntil("after the noise", 10000).find("after the noise"), std::string::npos);
    EXPECT_TRUE(modem.waitfor(std::string{0x10, '1'}, 5000));
    // What the noise costs is measured up to here: the call's own end (its
    // teardown, and in a sanitizer build the leak check at the exit) is no
    // part of it.
    sampler.stop();
    c.close();
    EXPECT_TRUE(waituntil([&] { return ended(pid); }, 30000));
    printf("modem noise: 1 MB before CONNECT read in %ld ms; call process RSS %ld kB at the dial, %ld kB at most\n",
           dialms, rssatdial, sampler.childpeak.load());
    // The noise is never held: the process grows by far less than it.
    EXPECT_LT(sampler.childpeak - rssatdial, 512);
    std::string acct = site.accountingtext();
    EXPECT_EQ(accountinglines(acct, "anna"), 1);
    EXPECT_NE(acct.find(" CONNECTED "), std::string::npos) << acct;
}

// Ten megabytes of garbage while the call is relayed: random bytes, blocks
// with bad check bytes, broken transparent blocks, an endless block. The
// relay stays up with bounded memory, answers what it must, and a good
// block after it all is delivered and acknowledged.
TEST(Hostile, TenMegabytesOfLineGarbageDuringTheRelay) {
    Site site;
    RawModem modem(site.dir.file(morvextest::uniquename("raw")));
    ASSERT_GE(modem.master, 0);
    modemsim::Config none;
    ASSERT_TRUE(site.start({"anna"}, none, "", {}, {"MORVEX_DEVICE=" + modem.link}));
    Client c;
    ASSERT_TRUE(c.connect(site.port));
    ASSERT_TRUE(c.sendname("anna"));
    ASSERT_TRUE(rawdial(modem, ""));
    ASSERT_EQ(c.readstatus(30000), StatusCode::MODEMCONNECT);
    ASSERT_TRUE(site.daemon.waitlog("entering level2", 10000));
    pid_t pid = site.callpid();
    long rssstart = rsskb(pid);
    RssSampler sampler(site.daemon.pid());

    // The client reads all along, keeping only a tail to look for the end.
    std::atomic<bool> found{false};
    std::atomic<long> toclient{0};
    std::thread reader([&] {
        long deadline = nowms() + 240000;
        while (!found && nowms() < deadline && !c.closed) {
            if (!c.pump(100)) continue;
            toclient += static_cast<long>(c.stream.size());
            if (c.stream.find("THE END") != std::string::npos) found = true;
            if (c.stream.size() > 16) c.stream.erase(0, c.stream.size() - 16);
        }
    });

    std::string garbage;
    std::mt19937 rng(5);
    std::string good = modemsim::level2blocks("good block", 256, false).front();
    while (garbage.size() < 10u << 20) {
        std::string bad;
        switch (rng() % 5) {
        case 0: bad = randombytes(64 * 1024, static_cast<unsigned>(rng())); break;
        case 1:  // a block with a wrong check byte
            bad = good;
            bad.back() = static_cast<char>(bad.back() ^ 0x5a);
            break;
        case 2:  // a transparent block with a wrong check byte
            bad = modemsim::level2blocks(randombytes(300, static_cast<unsigned>(rng())), 256, true).front();
            bad.back() = static_cast<char>(bad.back() ^ 0x01);
            break;
        case 3:  // an endless block: far past the block buffer
            bad = "\x02" + std::string(100000, 'A') + "\x03xx";
            break;
        case 4:  // enquiries and stray control bytes
            bad = "\x01@\x05\x10\x05\x05\x15\x06\x16\x04";
            break;
        }
        garbage += bad;
    }
    long start = nowms();
    ASSERT_TRUE(modem.writeall(garbage, 180000)) << "the relay stopped taking line data";
    // Back to a known state, then one good page.
    ASSERT_TRUE(modem.writeall("\x03xx\x10\x03xx\x04\x03xx\x10\x03xx\x04", 5000));
    for (const auto& b : modemsim::level2blocks("THE END", 256, false)) ASSERT_TRUE(modem.writeall(b, 5000));
    reader.join();
    long ms = nowms() - start;
    EXPECT_TRUE(found) << "the good page after the garbage never reached the client";
    EXPECT_FALSE(ended(pid));
    sampler.stop();
    long logsize = static_cast<long>(site.daemon.log().size());
    int naks = occurrences(modem.got, "\x15");
    printf("line garbage: %zu bytes relayed in %ld ms; %ld bytes to the client; %d NAKs; call process RSS %ld kB "
           "at the start, %ld kB at most; daemon log %ld bytes\n",
           garbage.size(), ms, toclient.load(), naks, rssstart, sampler.childpeak.load(), logsize);
    EXPECT_GT(naks, 0);
    EXPECT_LT(sampler.childpeak - rssstart, 1024);
    // An overflowing block is logged once with its count, for the first
    // thousand such blocks only, so a line cannot fill the log at many
    // times its own rate.
    int overflows = site.daemon.countlog("Blockbuffer overflow ! ");
    EXPECT_GT(overflows, 0);
    EXPECT_LE(overflows, 1000);
    EXPECT_EQ(site.daemon.countlog("Blockbuffer overflow !\n"), 0);
    EXPECT_LT(logsize, 1L << 20);
    c.close();
    EXPECT_TRUE(waituntil([&] { return ended(pid); }, 30000));
    EXPECT_EQ(accountinglines(site.accountingtext(), "anna"), 1);
}

}  // namespace
