// Whole calls: the real daemon dials the modem simulator with the example
// init script, the simulator plays the videotex service's end of the level-2
// protocol, and a TCP client receives the pages. Every way a call can end
// leaves exactly one accounting line.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "plainservice.h"
#include "support/session.h"
#include "support/site.h"

namespace {

using namespace morvextest;

const std::string ACK1{0x10, '1'};
const std::string ACK0{0x10, '0'};
const std::string NAK(1, 0x15);

std::string concat(const std::vector<std::string>& pages) {
    std::string all;
    for (const auto& p : pages) all += p;
    return all;
}

// Every byte value, DLE and the protocol's control bytes included.
std::string allbytes(int copies) {
    std::string s;
    for (int k = 0; k < copies; ++k)
        for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

}  // namespace

TEST(Call, PagesArriveExactlyAndEveryBlockIsAcknowledgedInTurn) {
    struct Row {
        const char* name;
        std::vector<std::string> pages;
        bool transparent;
        std::set<int> corrupt;
        std::vector<std::string> replies;
    };
    auto sample = modemsim::loadpages(sourcedir() + "/examples/pages");
    ASSERT_EQ(sample.size(), 2u);
    std::string long1(700, 'x');  // three blocks: ETB, ETB, ETX
    std::vector<Row> rows = {
        {"sample pages, one block each", sample, false, {}, {ACK1, ACK1}},
        {"a page of three blocks, its second refused once", {long1, sample[0]}, false, {1},
         {ACK1, NAK, ACK0, ACK1, ACK1}},
        {"transparent blocks carrying every byte value", {allbytes(2)}, true, {0},
         {NAK, ACK1, ACK0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Site site;
        modemsim::Level2Options opts;
        opts.pages = row.pages;
        opts.transparent = row.transparent;
        opts.corrupt = row.corrupt;
        ASSERT_TRUE(site.startservice({"tester"}, opts)) << site.daemon.log();
        Client c;
        ASSERT_TRUE(site.dial(c, "tester", 20000)) << site.daemon.log();
        std::string want = concat(row.pages);
        std::string got = c.readuntil(want, 20000);
        EXPECT_EQ(modemsim::printable(got), modemsim::printable(want));
        ASSERT_TRUE(waituntil([&] { return site.service->done(); }, 20000));
        EXPECT_EQ(site.service->errorcopy(), "");
        EXPECT_EQ(site.service->replycopy(), row.replies);
        EXPECT_EQ(site.service->othercopy(), "");  // nothing but replies went to the line
        c.close();
        std::string acc = site.waitaccounting();
        EXPECT_EQ(countlines(acc), 1) << acc;
        EXPECT_NE(acc.find("CONNECTED"), std::string::npos) << acc;
        EXPECT_NE(acc.find("tester@localhost"), std::string::npos) << acc;

        // The call's closing log line counts what the line did.
        int naks = 0;
        for (const auto& r : row.replies) naks += r == NAK;
        int blocks = static_cast<int>(row.replies.size()) - naks;
        std::string summary = "call ended: tester@localhost CONNECTED, client to line 0 bytes, to client " +
                              std::to_string(want.size()) + " bytes, blocks " + std::to_string(blocks) +
                              ", NAKs " + std::to_string(naks) + ", CRC errors " + std::to_string(naks) +
                              ", overflowed 0 bytes, enquiries 0, outside blocks 0 bytes, mode warnings 0\n";
        EXPECT_TRUE(site.daemon.waitlog(summary, 10000)) << site.daemon.log();
    }
}

TEST(Call, KeystrokesReachTheLineUnchangedWhileBlocksFlow) {
    Site site;
    modemsim::Level2Options opts;
    std::string page;
    for (int i = 0; page.size() < 64 * 1024; ++i) page += "line " + std::to_string(i) + " \x1f\x41\x41 ";
    opts.pages = {page};
    ASSERT_TRUE(site.startservice({"tester"}, opts)) << site.daemon.log();
    Client c;
    ASSERT_TRUE(site.dial(c, "tester", 20000)) << site.daemon.log();
    std::string keys;
    for (int i = 0; i < 40; ++i) {
        std::string k = "key" + std::to_string(i) + "#*";
        keys += k;
        ASSERT_TRUE(c.sendbytes(k));
        c.pump(10);
    }
    std::string got = c.readuntil(page, 30000);
    EXPECT_TRUE(got == page) << got.size() << " of " << page.size() << " bytes";
    EXPECT_TRUE(waituntil([&] { return site.service->othercopy() == keys; }, 10000))
        << modemsim::printable(site.service->othercopy());
    EXPECT_TRUE(waituntil([&] { return site.service->done(); }, 10000));
    EXPECT_EQ(site.service->errorcopy(), "");
}

TEST(Call, EachWayACallEndsLeavesOneAccountingLine) {
    enum class End { CLIENTCLOSES, CARRIERLOST, TERMINATED, CLIENTLEAVESHELDLINE };
    struct Row {
        const char* name;
        End end;
        const char* logtext;  // what the daemon logs on this way out
    };
    std::vector<Row> rows = {
        {"client closes", End::CLIENTCLOSES, "socket input returned <= 0"},
        {"carrier lost", End::CARRIERLOST, "signal: 1"},
        {"SIGTERM", End::TERMINATED, "signal: 15"},
        // The line holds back what the daemon sends (as a modem dropping
        // CTS; here the pty's output is stopped) while a keystroke waits
        // for it: the client leaving ends the call then, not once the line
        // takes data again.
        {"client leaves while the line holds back output", End::CLIENTLEAVESHELDLINE,
         "client left while the line took no data"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Site site;
        modemsim::Level2Options opts;
        opts.pages = {"hello"};
        ASSERT_TRUE(site.startservice({"tester"}, opts)) << site.daemon.log();
        Client c;
        ASSERT_TRUE(site.dial(c, "tester", 20000)) << site.daemon.log();
        EXPECT_EQ(c.readuntil("hello", 20000), "hello");
        pid_t child = site.callpid();
        ASSERT_GT(child, 0);
        int slave = -1;
        switch (row.end) {
        case End::CLIENTCLOSES:
            c.close();
            break;
        case End::CLIENTLEAVESHELDLINE:
            slave = open(site.sim.slavepath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            ASSERT_GE(slave, 0);
            ASSERT_EQ(tcflow(slave, TCOOFF), 0);
            ASSERT_TRUE(c.sendbytes("key"));
            usleep(300000);  // the relay now waits for room on the line
            c.close();
            break;
        case End::CARRIERLOST:
            site.sim.hangup();
            EXPECT_EQ(c.readstatus(10000), StatusCode::HANGUP);
            break;
        case End::TERMINATED:
            ASSERT_EQ(kill(child, SIGTERM), 0);
            EXPECT_EQ(c.readuntil("Server killed !\r\n", 10000),
                      noticeframe("Server killed !\n"));
            break;
        }
        std::string acc = site.waitaccounting();
        if (slave >= 0) {
            tcflow(slave, TCOON);  // lets a call that still waits go on to its end
            close(slave);
        }
        EXPECT_EQ(countlines(acc), 1) << acc;
        EXPECT_NE(acc.find("CONNECTED"), std::string::npos) << acc;
        // a call of a few seconds: the duration is well under a minute
        EXPECT_NE(acc.find("   0:00:"), std::string::npos) << acc;
        EXPECT_TRUE(site.daemon.waitlog(row.logtext, 5000)) << site.daemon.log();
        EXPECT_TRUE(waituntil([&] { return kill(child, 0) == -1; }, 20000));
        EXPECT_FALSE(holdslock(site.device, child));
        if (row.end != End::CLIENTCLOSES && row.end != End::CLIENTLEAVESHELDLINE) {
            EXPECT_TRUE(c.waitclosed(20000));
        }
        // still exactly one line once the process has gone
        EXPECT_EQ(countlines(readfile(site.accounting)), 1);
    }
}


// Today's plain CEPT pages from a modem line's service relayed in level-2
// mode (the script did not set MorvexISDNEmulatesModem ON), the first page
// with an STX in its character data, at the line's pace: 4096 bytes without
// a block end and the relay goes transparent. Every page reaches the caller
// whole but the bytes the protocol dropped before (SOH and the byte after
// it, ACK, STX), nothing comes between them, keys typed afterwards reach the
// line, and the line gets nothing but keys. Logged once, with the advice for
// a modem line, and said in the call's closing log line.
TEST(Call, PlainServiceOnALevel2ModemLineReachesTheCallerWhole) {
    Site site;
    auto pages = sessionpages(6, 0);
    StxPage first = stxpage(0);
    std::string want = concat(pages);
    want.erase(first.stx, 1);
    want.erase(first.ack, 1);
    want.erase(first.soh, 2);
    modemsim::PlainOptions opts;
    opts.pages = pages;
    opts.pagegapms = 200;
    modemsim::Config cfg;
    cfg.dialanswer = "CONNECT 19200";
    cfg.pace = 19200;
    cfg.service = onkeystroke(modemsim::plainservice(opts));
    ASSERT_TRUE(site.start({"tester"}, cfg)) << site.daemon.log();
    Client c;
    ASSERT_TRUE(site.dial(c, "tester", 20000)) << site.daemon.log();
    std::size_t dialled = site.sim.received().size();
    ASSERT_TRUE(c.sendbytes(std::string(1, KEYSTROKE)));
    std::string got = c.readuntil(want, 30000);
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
    const std::string keys = "\x13" "1050\x1c";
    ASSERT_TRUE(c.sendbytes(keys));
    EXPECT_TRUE(site.sim.waitfor(keys, 10000));
    EXPECT_EQ(modemsim::printable(site.sim.received().substr(dialled)),
              modemsim::printable(std::string(1, KEYSTROKE) + keys));
    // The carrier drops: the caller has had all there was.
    site.sim.hangup();
    EXPECT_EQ(c.readstatus(10000), StatusCode::HANGUP);
    got += c.readall(20000);
    EXPECT_TRUE(got == want) << "more: " << modemsim::printable(got.substr(std::min(got.size(), want.size())));
    ASSERT_TRUE(site.daemon.waitlog("call ended:", 20000)) << site.daemon.log();
    EXPECT_EQ(site.daemon.countlog("no level-2 block ended in 4096 bytes, relayed transparently from here on: "
                                   "does the service need MorvexISDNEmulatesModem ON?\n"),
              1)
        << site.daemon.log();
    EXPECT_EQ(site.daemon.countlog(", mode warnings 1, transparent after 4096 bytes\n"), 1) << site.daemon.log();
}
