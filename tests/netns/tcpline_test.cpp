// TCP lines through the real daemon in a private network with the test's own
// name server: every way MorvexOpenTCP can fail (with what the script and
// the client are told, and how long the call is held), a teardown signal in
// the middle of the name lookup and of the connect, and calls relayed over a
// TCP line to the simulator's service: pages whole, keystrokes through, the
// service's close or reset as a hangup, the caller's leaving as a close, and
// the warning when a plain service is relayed in level-2 mode.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/protocol.h"
#include "support/dnsserver.h"
#include "support/netns.h"
#include "support/session.h"
#include "support/site.h"
#include "tcpservice.h"

using namespace morvextest;
using modemsim::Ending;

namespace {

// The open, told by a file the test writes before each call (host, port
// and time limit on three lines), so one daemon serves every row; what the
// script saw goes to the client as a line of text, then the status.
const char* const OPENSCRIPT = R"(set f [open $env(MORVEX_TARGET)]
gets $f host
gets $f port
gets $f limit
close $f
set fd [MorvexOpenTCP $host $port $limit]
MorvexSendToClient "fd=$fd error=$MorvexOpenTCPError status=$MorvexStatus\n"
if {$fd == -1} {
    if {$MorvexOpenTCPError eq "TIMEOUT"} {
        MorvexSendStatus TIMEOUT
    } else {
        MorvexSendStatus NOCARRIER
    }
    return -1
}
MorvexSendStatus MODEMCONNECT
return 0
)";

// A listener whose accept queue is full: a connect to it is never answered
// (the kernel drops the SYNs), so it runs into the caller's time limit.
struct FullListener {
    int fd = -1;
    int port = 0;
    std::vector<int> fillers;
    bool start() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 0) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        // Backlog 0 takes one connection; the next ones wait unanswered.
        for (int i = 0; i < 2; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(c);
        }
        usleep(100000);
        return connectfrom("", "127.0.0.1", port, 500) == -1;
    }
    ~FullListener() {
        for (int c : fillers) close(c);
        if (fd >= 0) close(fd);
    }
};

// A port on 127.0.0.1 where nothing listens.
int closedport() { return freeport(); }

// The pid of the lookup child the log names last for host, or -1.
pid_t lookupchild(const std::string& log, const std::string& host) {
    std::string mark = "MorvexOpenTCP: looking up " + host + " in process ";
    std::size_t at = log.rfind(mark);
    return at == std::string::npos ? -1 : static_cast<pid_t>(atoi(log.c_str() + at + mark.size()));
}

// The private network of these tests: the name server knows svc.example,
// says there is no nosuch.example and never answers for silent.example;
// its options would make the resolver wait a minute for a silent server.
void inthenet(TempDir& dir, const std::function<void(DnsServer&)>& body) {
    PrivateNet net;
    net.resolveroptions = "timeout:30 attempts:2";
    inprivatenet(dir, net, [&] {
        DnsTable table;
        table.address("svc.example", "127.0.0.1").ignore("silent.example");
        DnsServer dns;
        ASSERT_EQ(dns.start(table, "127.0.0.53", 53, dir.file("dns.log")), 0) << strerror(errno);
        body(dns);
    });
}

}  // namespace

// Each failure leaves the descriptor -1, its kind in MorvexOpenTCPError,
// the status untouched (the script reports what fits), and one log line
// "MorvexOpenTCP: host:port: reason". A name server that never answers and
// a connect that is never answered hold the call only as long as the
// script's limit (3 s here), not the resolver's minute or the kernel's
// two minutes of SYN retries.
TEST(TcpLine, EveryFailedOpenIsReportedToTheScript) {
    TempDir dir;
    inthenet(dir, [&](DnsServer& dns) {
        FullListener full;
        ASSERT_TRUE(full.start()) << "the listener's queue is not full";
        int closed = closedport();
        struct Row {
            std::string name, host;
            int port;
            std::string error;   // MorvexOpenTCPError
            StatusCode status;   // what the script sent
            std::string logged;  // the reason after "MorvexOpenTCP: host:port: "
        };
        const std::vector<Row> rows = {
            {"refused", "127.0.0.1", closed, "REFUSED", StatusCode::NOCARRIER, "Connection refused"},
            {"refused at both addresses of a name", "localhost", closed, "REFUSED", StatusCode::NOCARRIER,
             "Connection refused"},
            {"no such host", "nosuch.example", 23, "NOHOST", StatusCode::NOCARRIER, "Name or service not known"},
            {"unreachable network", "192.0.2.1", 23, "UNREACHABLE", StatusCode::NOCARRIER,
             "Network is unreachable"},
            {"connect never answered", "127.0.0.1", full.port, "TIMEOUT", StatusCode::TIMEOUT,
             "Connection timed out"},
            {"name server never answers", "silent.example", 23, "TIMEOUT", StatusCode::TIMEOUT,
             "no address within 3 s"},
        };
        Site site;
        std::string target = dir.file("target");
        ASSERT_TRUE(site.start({"tester"}, modemsim::Config{}, OPENSCRIPT, {}, {"MORVEX_TARGET=" + target}))
            << site.daemon.log();
        int calls = 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            dir.write("target", row.host + "\n" + std::to_string(row.port) + "\n3\n");
            Client c;
            ASSERT_TRUE(c.connect(site.port) && c.sendname("tester"));
            long start = nowms();
            std::string seen = c.readuntil("\n", 30000);
            EXPECT_EQ(seen, "fd=-1 error=" + row.error + " status=UNSET\n");
            EXPECT_EQ(c.readstatus(5000), row.status);
            // Held no longer than the limit allows (loosely, for a loaded
            // machine): far less than what the resolver or the kernel
            // would have waited.
            EXPECT_LT(nowms() - start, 30000);
            EXPECT_TRUE(c.waitclosed(10000));
            ++calls;
            ASSERT_TRUE(waituntil([&] { return countlines(site.accountingtext()) == calls; }, 10000));
            std::string where = row.host + ":" + std::to_string(row.port);
            EXPECT_EQ(site.daemon.countlog("MorvexOpenTCP: " + where + ": " + row.logged + "\n"), 1)
                << site.daemon.log();
            std::string acct = site.accountingtext();
            std::string last = acct.substr(acct.rfind('\n', acct.size() - 2) + 1);
            EXPECT_NE(last.find(row.status == StatusCode::TIMEOUT ? " TIMEOUT " : " NO CARRIER "),
                      std::string::npos)
                << last;
        }
        // The silent name was asked for, and its lookup's process is gone.
        EXPECT_GE(dns.count("A silent.example"), 1);
        pid_t child = lookupchild(site.daemon.log(), "silent.example");
        ASSERT_GT(child, 0) << site.daemon.log();
        EXPECT_TRUE(waituntil([&] { return ended(child); }, 5000));
        // An address is not looked up.
        EXPECT_EQ(lookupchild(site.daemon.log(), "127.0.0.1"), -1);
    });
}

// SIGTERM while the name is being looked up (the server never answers) or
// while the connect waits (never answered): the teardown starts at once,
// long before the 30 s limit, with the notice, the accounting line and the
// lookup's process ended.
TEST(TcpLine, SigtermDuringTheLookupOrTheConnectEndsTheCallAtOnce) {
    TempDir dir;
    inthenet(dir, [&](DnsServer&) {
        FullListener full;
        ASSERT_TRUE(full.start()) << "the listener's queue is not full";
        Site site;
        std::string target = dir.file("target");
        ASSERT_TRUE(site.start({"tester"}, modemsim::Config{}, OPENSCRIPT, {}, {"MORVEX_TARGET=" + target}))
            << site.daemon.log();
        struct Row {
            std::string name, host;
            int port;
            std::string waiting;  // the log line that says the open waits
        };
        const std::vector<Row> rows = {
            {"lookup", "silent.example", 23, "MorvexOpenTCP: looking up silent.example in process "},
            {"connect", "127.0.0.1", full.port, "opentcp host: 127.0.0.1 port: " + std::to_string(full.port)},
        };
        int calls = 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            dir.write("target", row.host + "\n" + std::to_string(row.port) + "\n30\n");
            int before = site.daemon.countlog(row.waiting);
            Client c;
            ASSERT_TRUE(c.connect(site.port) && c.sendname("tester"));
            ASSERT_TRUE(waituntil([&] { return site.daemon.countlog(row.waiting) > before; }, 20000))
                << site.daemon.log();
            pid_t pid = site.callpid();
            ASSERT_GT(pid, 0);
            usleep(300000);  // well into the wait
            long start = nowms();
            kill(pid, SIGTERM);
            std::string notice = noticeframe("Server killed !\n");
            std::string seen = c.readuntil(notice, 15000);
            EXPECT_NE(seen.find(notice), std::string::npos) << seen;
            EXPECT_LT(nowms() - start, 15000);
            EXPECT_TRUE(c.waitclosed(20000));
            EXPECT_TRUE(waituntil([&] { return ended(pid); }, 10000));
            ++calls;
            EXPECT_TRUE(waituntil([&] { return countlines(site.accountingtext()) == calls; }, 10000));
            EXPECT_EQ(site.daemon.countlog("Disconnect pid: " + std::to_string(pid) + " signal: 15\n"), 1)
                << site.daemon.log();
            if (row.name == "lookup") {
                pid_t child = lookupchild(site.daemon.log(), row.host);
                ASSERT_GT(child, 0);
                EXPECT_TRUE(waituntil([&] { return ended(child); }, 5000)) << "the lookup outlived its call";
            }
        }
        EXPECT_EQ(site.daemon.countlog("MorvexOpenTCP: silent.example:23: "), 0) << "the open did not end";
    });
}

namespace {

// Every byte value, then CEPT text with DLE, STX and ETX in it.
std::string allbytes() {
    std::string page;
    for (int i = 0; i < 256; ++i) page += static_cast<char>(i);
    return page + "\x0c\x1f\x41\x41Seite 1\x02\x10\x03\x1f\x42\x41 Ende";
}

// A site whose script is the example tcp.tcl, after the lines first,
// calling the simulator's TCP service svc as svc.example.
bool startexample(Site& site, const modemsim::TcpService& svc, const std::string& first = "") {
    std::string script = first + readfile(sourcedir() + "/examples/tcp.tcl");
    return site.start({"tester"}, modemsim::Config{}, script, {},
                      {"MORVEX_TCP_HOST=svc.example", "MORVEX_TCP_PORT=" + std::to_string(svc.port())});
}

modemsim::TcpConfig service(const std::vector<std::string>& pages) {
    modemsim::TcpConfig cfg;
    cfg.bind = "127.0.0.1";
    cfg.pages = pages;
    return cfg;
}

}  // namespace

// A TCP line relays unchanged, whatever bytes the page holds and however
// fast they come (the service sends at once, nothing is flushed away); the
// caller's keystrokes reach the service byte for byte, and the caller's
// leaving closes the connection with nothing sent to the service.
TEST(TcpLine, PagesArriveWholeAndKeystrokesReachTheService) {
    std::string big;
    for (int i = 0; big.size() < 64 * 1024; ++i) big += "\x1f\x41\x41Zeile " + std::to_string(i) + "\r\n";
    struct Row {
        std::string name;
        std::vector<std::string> pages;
    };
    const std::vector<Row> rows = {
        {"every byte value, sent at once", {allbytes()}},
        {"a 64 KB page", {big, "END"}},
    };
    const std::string keys = std::string("*12#\x13\x10\xff\x02", 8);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        inthenet(dir, [&](DnsServer&) {
            modemsim::TcpService svc;
            ASSERT_EQ(svc.start(service(row.pages)), 0) << strerror(errno);
            Site site;
            ASSERT_TRUE(startexample(site, svc)) << site.daemon.log();
            Client c;
            ASSERT_TRUE(site.dial(c, "tester", 20000)) << site.daemon.log();
            std::string want;
            for (const auto& p : row.pages) want += p;
            std::string got = c.readuntil(want, 30000);
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want) << modemsim::printable(got.substr(0, 300));
            ASSERT_TRUE(c.sendbytes(keys));
            EXPECT_TRUE(svc.waitfor(1, keys, 10000)) << modemsim::printable(svc.received(1));
            c.close();
            EXPECT_TRUE(svc.waitclosed(1, 10000));
            EXPECT_EQ(svc.ending(1), Ending::PEERCLOSED);
            EXPECT_EQ(svc.received(1), keys) << "the call's end sent the service something";
            std::string acct = site.waitaccounting(20000);
            EXPECT_NE(acct.find(" CONNECTED "), std::string::npos) << acct;
            EXPECT_TRUE(site.daemon.waitlog("call ended: tester@localhost CONNECTED, client to line 8 bytes, to client " +
                                            std::to_string(want.size()) + " bytes"))
                << site.daemon.log();
            EXPECT_EQ(site.daemon.countlog("socket input returned <= 0"), 1);
        });
    }
}

// The service closing the call, or resetting it, in the middle of a page:
// the caller gets HANGUP, as for a modem's carrier loss, and the call is
// accounted as connected.
TEST(TcpLine, TheServicesCloseOrResetEndsTheCallAsAHangup) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        TempDir dir;
        inthenet(dir, [&](DnsServer&) {
            modemsim::TcpConfig cfg = service({std::string(400, 'p')});
            cfg.repeat = true;
            cfg.pace = 9600;
            cfg.closeafterms = 2000;
            cfg.reset = reset;
            modemsim::TcpService svc;
            ASSERT_EQ(svc.start(cfg), 0) << strerror(errno);
            Site site;
            ASSERT_TRUE(startexample(site, svc)) << site.daemon.log();
            Client c;
            ASSERT_TRUE(site.dial(c, "tester", 20000)) << site.daemon.log();
            pid_t pid = site.callpid();
            std::string flowing = c.readuntil(std::string(10, 'p'), 10000);
            EXPECT_NE(flowing.find(std::string(10, 'p')), std::string::npos) << "the page did not flow";
            EXPECT_EQ(c.readstatus(20000), StatusCode::HANGUP);
            EXPECT_TRUE(c.waitclosed(10000));
            std::string acct = site.waitaccounting(20000);
            EXPECT_NE(acct.find(" CONNECTED "), std::string::npos) << acct;
            EXPECT_TRUE(site.daemon.waitlog(reset ? "TCP line lost: Connection reset by peer\n"
                                                  : "TCP line closed by the service\n"))
                << site.daemon.log();
            EXPECT_EQ(site.daemon.countlog("Disconnect pid: " + std::to_string(pid) + " signal: 1\n"), 1)
                << site.daemon.log();
            EXPECT_TRUE(site.daemon.waitlog("status 9: HANGUP"));
        });
    }
}

// MorvexISDNEmulatesModem OFF relays a TCP line in level-2 mode: right for
// a service that sends level-2 blocks over TCP. Today's service sends plain
// CEPT, and a page of it may carry an STX in its character data: 4096 bytes
// without a block end, and the relay goes transparent. Every page reaches
// the caller whole (but the bytes the protocol dropped before: SOH and the
// byte after it, ACK, STX), nothing comes between them, keys typed
// afterwards reach the service, and the service receives nothing but the
// keys and the protocol's replies. A service that sends blocks is never
// taken for plain, a first block with a bad check or a few plain bytes
// before the blocks notwithstanding. The decision is logged once, with the
// advice for a TCP line, and the call's closing log line says it. Any other
// value than OFF leaves the line transparent.
TEST(TcpLine, PlainServiceInLevel2ModeReachesTheCallerWhole) {
    const std::string ADVICE = "the TCP line's service sends plain data; leave MorvexISDNEmulatesModem "
                               "transparent (not OFF)";
    const std::string FOUND = "no level-2 block ended in 4096 bytes, relayed transparently from here on: " + ADVICE;
    const std::string ACK1{0x10, '1'}, ACK0{0x10, '0'}, NAK(1, 0x15);
    auto concat = [](const std::vector<std::string>& pages) {
        std::string all;
        for (const auto& p : pages) all += p;
        return all;
    };
    // The pages without what the protocol dropped of the STX page at stxat.
    auto stxdropped = [&](const std::vector<std::string>& pages, std::size_t stxat) {
        std::string before = concat(std::vector<std::string>(pages.begin(), pages.begin() + static_cast<long>(stxat)));
        StxPage p = stxpage(static_cast<int>(stxat));
        std::string page = p.bytes;
        page.erase(p.stx, 1);
        page.erase(p.ack, 1);
        page.erase(p.soh, 2);
        return before + page + concat(std::vector<std::string>(pages.begin() + static_cast<long>(stxat) + 1, pages.end()));
    };
    struct Row {
        std::string name;
        modemsim::Encoding encoding;
        std::set<int> corrupt;  // LEVEL2: blocks whose first sending is bad
        std::string stream;     // PLAIN: what the service sends
        std::vector<std::string> pages;  // LEVEL2: the pages
        std::string value;      // MorvexISDNEmulatesModem
        std::string delivered;  // what the caller gets, all of it
        std::string replies;    // what the service gets before the keys
        bool found;             // the relay finds plain data
    };
    std::vector<Row> rows;
    {
        auto pages = sessionpages(8, 0);
        rows.push_back({"the STX page first", modemsim::Encoding::PLAIN, {}, concat(pages), {}, "OFF",
                        stxdropped(pages, 0), "", true});
        pages = sessionpages(12, 9);
        rows.push_back({"the STX page later", modemsim::Encoding::PLAIN, {}, concat(pages), {}, "OFF", concat(pages),
                        "", true});
        rows.push_back({"the STX page, not OFF", modemsim::Encoding::PLAIN, {}, concat(pages), {}, "off",
                        concat(pages), "", false});
    }
    {
        auto pages = sessionpages(4, -1);
        // Each page's blocks are answered DLE '1', DLE '0' in turn, from '1'
        // again after its EOT; the bad first block is answered NAK first.
        std::string replies = NAK;
        for (const auto& p : pages) {
            std::size_t n = modemsim::level2blocks(p, 256, false).size();
            for (std::size_t k = 0; k < n; ++k) replies += k % 2 == 0 ? ACK1 : ACK0;
        }
        rows.push_back({"level-2 blocks, the first with a bad check", modemsim::Encoding::LEVEL2, {0}, "", pages,
                        "OFF", concat(pages), replies, false});
        // The same pages as blocks after a few plain bytes, sent without
        // waiting for the replies.
        const std::string lead = "\x0c\x1f\x41\x41morvex\r\n";
        std::string stream = lead;
        std::string want;
        for (const auto& p : pages) {
            auto blocks = modemsim::level2blocks(p, 256, false);
            for (std::size_t k = 0; k < blocks.size(); ++k) {
                stream += blocks[k];
                want += k % 2 == 0 ? ACK1 : ACK0;
            }
            stream += '\x04';
        }
        rows.push_back({"level-2 blocks after a few plain bytes", modemsim::Encoding::PLAIN, {}, stream, {}, "OFF",
                        lead + concat(pages), want, false});
    }
    const std::string keys = "\x13" "1050\x1c";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        inthenet(dir, [&](DnsServer&) {
            modemsim::TcpConfig cfg = service(row.encoding == modemsim::Encoding::PLAIN
                                                  ? std::vector<std::string>{row.stream}
                                                  : row.pages);
            cfg.encoding = row.encoding;
            cfg.level2.blocksize = 256;
            cfg.level2.corrupt = row.corrupt;
            cfg.pace = 38400;
            modemsim::TcpService svc;
            ASSERT_EQ(svc.start(cfg), 0) << strerror(errno);
            Site site;
            ASSERT_TRUE(startexample(site, svc, "set MorvexISDNEmulatesModem " + row.value + "\n"))
                << site.daemon.log();
            Client c;
            ASSERT_TRUE(site.dial(c, "tester", 20000)) << site.daemon.log();
            std::string got = c.readuntil(row.delivered, 30000);
            EXPECT_TRUE(got == row.delivered) << got.size() << " of " << row.delivered.size() << " bytes";
            ASSERT_TRUE(svc.waitfor(1, row.replies, 10000)) << modemsim::printable(svc.received(1));
            ASSERT_TRUE(c.sendbytes(keys));
            EXPECT_TRUE(svc.waitfor(1, keys, 10000)) << modemsim::printable(svc.received(1));
            EXPECT_EQ(modemsim::printable(svc.received(1)), modemsim::printable(row.replies + keys));
            // The service ends the call: the caller has had all there was.
            svc.stop();
            got += c.readall(20000);
            EXPECT_TRUE(c.closed);
            EXPECT_TRUE(got == row.delivered)
                << "more: " << modemsim::printable(got.size() > row.delivered.size() ? got.substr(row.delivered.size()) : "");
            ASSERT_TRUE(site.daemon.waitlog("call ended:", 20000)) << site.daemon.log();
            std::string log = site.daemon.log();
            EXPECT_EQ(site.daemon.countlog(ADVICE), row.found ? 1 : 0) << log;
            if (row.found) {
                EXPECT_EQ(site.daemon.countlog(FOUND + "\n"), 1) << log;
            }
            EXPECT_EQ(site.daemon.countlog(row.found ? ", mode warnings 1, transparent after 4096 bytes\n"
                                                     : ", mode warnings 0\n"),
                      1)
                << log;
            EXPECT_EQ(site.daemon.countlog(", blocks 0,"), row.replies.empty() ? 1 : 0) << log;
        });
    }
}

// A slow service (9600 bit/s): its page comes whole, batch by batch, and a
// SIGTERM in the middle of it leaves the caller a clean beginning of the
// page (what the line had given up to then) followed by the notice.
TEST(TcpLine, ASlowPageArrivesWholeAndASigtermCutsItCleanly) {
    std::string page;
    for (int i = 0; page.size() < 1500; ++i) page += "<" + std::to_string(i) + ">";
    for (bool sigterm : {false, true}) {
        SCOPED_TRACE(sigterm ? "SIGTERM in the middle" : "the whole page");
        TempDir dir;
        inthenet(dir, [&](DnsServer&) {
            modemsim::TcpConfig cfg = service({page});
            cfg.pace = 9600;
            modemsim::TcpService svc;
            ASSERT_EQ(svc.start(cfg), 0) << strerror(errno);
            Site site;
            ASSERT_TRUE(startexample(site, svc)) << site.daemon.log();
            Client c;
            ASSERT_TRUE(site.dial(c, "tester", 20000)) << site.daemon.log();
            if (!sigterm) {
                EXPECT_EQ(c.readuntil(page, 20000), page);
                return;
            }
            pid_t pid = site.callpid();
            std::string got = c.readuntil("<100>", 10000);
            kill(pid, SIGTERM);
            std::string notice = noticeframe("Server killed !\n");
            got += c.readuntil(notice, 15000);
            std::size_t at = got.find(notice);
            ASSERT_NE(at, std::string::npos) << got;
            EXPECT_EQ(at + notice.size(), got.size()) << "bytes after the notice";
            EXPECT_GT(at, 0u);
            EXPECT_LT(at, page.size());
            EXPECT_EQ(got.substr(0, at), page.substr(0, at)) << "not a clean beginning of the page";
        });
    }
}
