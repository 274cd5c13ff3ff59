// The simulator's TCP service, driven from the caller's side of real
// loopback connections: pages in both encodings, keystrokes kept and
// logged, the line rate, the start delay, the service's own close, many
// calls at once, the addresses it listens on, and the program's TCP mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "level2service.h"
#include "modemsim.h"
#include "support/harness.h"
#include "support/netns.h"
#include "tcpservice.h"

using modemsim::Ending;
using modemsim::TcpService;
using morvextest::connectfrom;
using morvextest::readbytes;
using morvextest::nowms;
using morvextest::readfile;
using morvextest::TempDir;

namespace {

// How the stream on fd ended within ms: 0 an orderly end, an errno, or -1
// when it had not ended. Data before the end is counted into bytes.
int readtoend(int fd, int ms, std::size_t& bytes) {
    long deadline = nowms() + ms;
    char buf[4096];
    for (;;) {
        long left = deadline - nowms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return -1;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) return 0;
        if (n < 0) return errno;
        bytes += static_cast<std::size_t>(n);
    }
}

// Every byte value, then some CEPT text: DLE, STX, ETX and the rest all
// occur inside a page.
std::string allbytes() {
    std::string page;
    for (int i = 0; i < 256; ++i) page += static_cast<char>(i);
    return page + "\x0c\x1f\x41\x41Seite 1\x1f\x42\x41\x10\x10 zwei DLE";
}

modemsim::TcpConfig onloopback(TempDir& dir) {
    modemsim::TcpConfig cfg;
    cfg.bind = "127.0.0.1";
    cfg.logpath = dir.file("service.log");
    return cfg;
}

// What the log shows connection n received, its "<-" lines joined.
std::string loggedinput(const std::string& log, int n) {
    std::string mark = "#" + std::to_string(n) + " <- ", out;
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        std::size_t start = at + mark.size();
        out += log.substr(start, log.find('\n', start) - start);
    }
    return out;
}

bool sendall(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

// Plain pages come byte for byte; level-2 blocks come as the level-2
// service makes them, the next only after the acknowledgement, a block
// refused with NAK again, and an EOT after each page.
TEST(TcpService, PagesArriveWholeInEitherEncoding) {
    struct Case {
        const char* name;
        modemsim::Encoding encoding;
        bool transparent;
        bool nakfirst;
    };
    const Case cases[] = {
        {"plain", modemsim::Encoding::PLAIN, false, false},
        {"level-2", modemsim::Encoding::LEVEL2, false, false},
        {"level-2 transparent", modemsim::Encoding::LEVEL2, true, false},
        {"level-2, first block refused", modemsim::Encoding::LEVEL2, false, true},
    };
    const std::vector<std::string> pages{allbytes(), "\x0c\x1f\x41\x41Seite 2"};
    for (const Case& c : cases) {
        TempDir dir;
        modemsim::TcpConfig cfg = onloopback(dir);
        cfg.pages = pages;
        cfg.encoding = c.encoding;
        cfg.level2.blocksize = 64;
        cfg.level2.transparent = c.transparent;
        TcpService svc;
        ASSERT_EQ(svc.start(cfg), 0) << strerror(errno);
        int fd = connectfrom("", "127.0.0.1", svc.port());
        ASSERT_GE(fd, 0) << c.name;
        if (c.encoding == modemsim::Encoding::PLAIN) {
            std::string want = pages[0] + pages[1];
            EXPECT_EQ(modemsim::printable(readbytes(fd, want.size(), 10000)), modemsim::printable(want))
                << c.name;
        } else {
            bool naked = false;
            for (const auto& page : pages) {
                char ack = '1';
                for (const auto& block : modemsim::level2blocks(page, 64, c.transparent)) {
                    std::string got = readbytes(fd, block.size(), 10000);
                    ASSERT_EQ(modemsim::printable(got), modemsim::printable(block)) << c.name;
                    if (c.nakfirst && !naked) {
                        naked = true;
                        ASSERT_TRUE(sendall(fd, "\x15"));
                        got = readbytes(fd, block.size(), 10000);
                        ASSERT_EQ(modemsim::printable(got), modemsim::printable(block)) << c.name;
                    }
                    ASSERT_TRUE(sendall(fd, std::string{'\x10', ack}));
                    ack = ack == '1' ? '0' : '1';
                }
                EXPECT_EQ(readbytes(fd, 1, 10000), "\x04") << c.name;
            }
            auto log = svc.level2log(1);
            ASSERT_NE(log, nullptr);
            for (long deadline = nowms() + 10000; !log->done() && nowms() < deadline;) usleep(20000);
            EXPECT_TRUE(log->done() && log->errorcopy().empty()) << c.name << ": " << log->errorcopy();
            std::lock_guard<std::mutex> g(log->mu);
            EXPECT_EQ(log->resent, c.nakfirst ? 1 : 0) << c.name;
        }
        // Nothing more than the pages.
        EXPECT_EQ(readbytes(fd, 1, 300), "") << c.name;
        close(fd);
    }
}

// A service asked to answer keys echoes what is typed and sends page N for
// *N#, as plain bytes or as acknowledged level-2 blocks; two connections
// have their own commands.
TEST(TcpService, AnswersKeysInEitherEncoding) {
    const std::vector<std::string> pages{"\x0c" "EINS", "\x0c" "ZWEI"};
    // Reads one page as level-2 blocks, acknowledging each; its payload.
    auto level2page = [](int fd) {
        std::string payload;
        char ack = '1';
        for (;;) {
            std::string b = readbytes(fd, 1, 5000);
            if (b.empty() || b == "\x04") return payload + (b.empty() ? "<timeout>" : "");
            std::string block = b + readbytes(fd, 1, 5000);
            while (block.size() < 3 || (block[block.size() - 1] != '\x03' && block[block.size() - 1] != '\x17'))
                block += readbytes(fd, 1, 5000);
            block += readbytes(fd, 2, 5000);  // the check bytes
            payload += block.substr(1, block.size() - 4);
            sendall(fd, std::string{'\x10', ack});
            ack = ack == '1' ? '0' : '1';
        }
    };
    for (auto encoding : {modemsim::Encoding::PLAIN, modemsim::Encoding::LEVEL2}) {
        bool plain = encoding == modemsim::Encoding::PLAIN;
        TempDir dir;
        modemsim::TcpConfig cfg = onloopback(dir);
        cfg.pages = pages;
        cfg.encoding = encoding;
        cfg.answer = true;
        TcpService svc;
        ASSERT_EQ(svc.start(cfg), 0) << strerror(errno);
        int a = connectfrom("", "127.0.0.1", svc.port());
        int b = connectfrom("", "127.0.0.1", svc.port());
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        for (int fd : {a, b}) {
            if (plain) {
                EXPECT_EQ(readbytes(fd, 10, 5000), pages[0] + pages[1]);
            } else {
                EXPECT_EQ(level2page(fd), pages[0]);
                EXPECT_EQ(level2page(fd), pages[1]);
            }
        }
        ASSERT_TRUE(sendall(a, "\x13" "2"));
        ASSERT_TRUE(sendall(b, "\x13" "1\x1c"));
        ASSERT_TRUE(sendall(a, "\x1c"));
        std::string fora = plain ? readbytes(a, 7, 5000) : level2page(a);
        std::string forb = plain ? readbytes(b, 7, 5000) : level2page(b);
        if (!plain) {
            // The echo of "*2" may have gone as a block of its own.
            while (fora.size() < 7 && fora.find("<timeout>") == std::string::npos) fora += level2page(a);
        }
        EXPECT_EQ(modemsim::printable(fora), modemsim::printable("*2\x0c" "ZWEI"));
        EXPECT_EQ(modemsim::printable(forb), modemsim::printable("*1\x0c" "EINS"));
        close(a);
        close(b);
        EXPECT_TRUE(svc.waitclosed(2, 5000));
    }
}

// A page far larger than the socket buffers (16 MB), to a caller that reads late:
// the service waits for room and loses nothing.
TEST(TcpService, LargePageToALateReaderArrivesWhole) {
    TempDir dir;
    modemsim::TcpConfig cfg = onloopback(dir);
    std::string page;
    for (int i = 0; page.size() < 16 * 1024 * 1024; ++i) page += std::to_string(i) + ",";
    cfg.pages = {page, "END"};
    TcpService svc;
    ASSERT_EQ(svc.start(cfg), 0) << strerror(errno);
    int fd = connectfrom("", "127.0.0.1", svc.port());
    ASSERT_GE(fd, 0);
    usleep(500000);
    EXPECT_LT(svc.sent(1), page.size()) << "the buffers took it all: nothing was held back";
    std::string got = readbytes(fd, page.size() + 3, 60000);
    EXPECT_EQ(got.size(), page.size() + 3);
    EXPECT_TRUE(got == page + "END") << "the bytes differ";
    close(fd);
}

// Whatever the caller sends is kept per connection, in order, and logged;
// the caller's close ends the connection.
TEST(TcpService, KeystrokesAreKeptPerConnectionAndLogged) {
    TempDir dir;
    modemsim::TcpConfig cfg = onloopback(dir);
    cfg.pages = {"PAGE"};
    TcpService svc;
    ASSERT_EQ(svc.start(cfg), 0) << strerror(errno);
    int first = connectfrom("", "127.0.0.1", svc.port());
    ASSERT_TRUE(svc.waitaccepted(1, 5000));
    int second = connectfrom("", "127.0.0.1", svc.port());
    ASSERT_TRUE(svc.waitaccepted(2, 5000));
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(sendall(first, "*12#"));
    ASSERT_TRUE(sendall(second, "\x13\x10"));
    ASSERT_TRUE(sendall(first, "\x1a"));
    EXPECT_TRUE(svc.waitfor(1, "*12#\x1a", 5000)) << svc.received(1);
    EXPECT_TRUE(svc.waitfor(2, "\x13\x10", 5000)) << svc.received(2);
    EXPECT_EQ(svc.received(1), "*12#\x1a");
    EXPECT_EQ(svc.received(2), "\x13\x10");
    EXPECT_EQ(svc.peer(1).rfind("127.0.0.1:", 0), 0u) << svc.peer(1);

    // Read before the close: unread data would make it a reset.
    EXPECT_EQ(readbytes(first, 4, 5000), "PAGE");
    EXPECT_EQ(readbytes(second, 4, 5000), "PAGE");
    close(first);
    EXPECT_TRUE(svc.waitclosed(1, 5000));
    EXPECT_EQ(svc.ending(1), Ending::PEERCLOSED);
    EXPECT_EQ(svc.ending(2), Ending::OPEN);
    EXPECT_EQ(svc.sent(1), 4u);
    close(second);
    EXPECT_TRUE(svc.waitclosed(2, 5000));
    svc.stop();
    std::string log = readfile(cfg.logpath);
    EXPECT_EQ(loggedinput(log, 1), "*12#\\x1a") << log;
    EXPECT_EQ(loggedinput(log, 2), "\\x13\\x10") << log;
    EXPECT_NE(log.find("#1 ** closed by the caller, 4 bytes sent, 5 received"), std::string::npos) << log;
}

// A paced page takes about its line time (checked loosely: at 1200 bit/s
// the first second carries about 120 of its 600 bytes, never all); a start
// delay holds the first byte back. Either way the page arrives whole.
TEST(TcpService, PaceAndStartDelayHoldThePageBack) {
    struct Case {
        const char* name;
        int pace;
        int startdelayms;
        int lookms;         // how long the caller looks first
        std::size_t most;   // the most it may have seen by then
    };
    const Case cases[] = {
        {"1200 bit/s", 1200, 0, 1000, 300},
        {"start delay", 0, 1500, 400, 0},
    };
    const std::string page(600, 'x');
    for (const Case& c : cases) {
        TempDir dir;
        modemsim::TcpConfig cfg = onloopback(dir);
        cfg.pages = {page};
        cfg.pace = c.pace;
        cfg.startdelayms = c.startdelayms;
        TcpService svc;
        ASSERT_EQ(svc.start(cfg), 0) << strerror(errno);
        long start = nowms();
        int fd = connectfrom("", "127.0.0.1", svc.port());
        ASSERT_GE(fd, 0);
        std::string early = readbytes(fd, page.size(), c.lookms);
        // A test stalled by the machine's load has looked longer: the line
        // rate allows that much more (with room for a tick or two).
        double linebytes = static_cast<double>(nowms() - start) * c.pace / 10000;
        EXPECT_LE(early.size(), c.pace > 0 ? std::max<std::size_t>(c.most, linebytes * 1.5 + 20) : c.most)
            << c.name;
        EXPECT_LT(early.size(), page.size()) << c.name;
        std::string rest = readbytes(fd, page.size() - early.size(), 30000);
        EXPECT_EQ(early + rest, page) << c.name;
        EXPECT_EQ(svc.sent(1), page.size()) << c.name;
        close(fd);
    }
}

// After its time the service closes the call: an orderly end of the stream,
// or with --reset a reset, in the middle of a repeating page flow.
TEST(TcpService, ClosesTheCallAfterItsTime) {
    for (bool reset : {false, true}) {
        TempDir dir;
        modemsim::TcpConfig cfg = onloopback(dir);
        cfg.pages = {std::string(500, 'p')};
        cfg.repeat = true;
        cfg.pace = 9600;
        cfg.closeafterms = 1000;
        cfg.reset = reset;
        TcpService svc;
        ASSERT_EQ(svc.start(cfg), 0) << strerror(errno);
        int fd = connectfrom("", "127.0.0.1", svc.port());
        ASSERT_GE(fd, 0);
        std::size_t bytes = 0;
        int how = readtoend(fd, 15000, bytes);
        EXPECT_EQ(how, reset ? ECONNRESET : 0) << "reset " << reset << ": " << strerror(how);
        EXPECT_GT(bytes, 0u);
        EXPECT_TRUE(svc.waitclosed(1, 5000));
        EXPECT_EQ(svc.ending(1), Ending::CLOSED);
        close(fd);
    }
}

// A hundred calls paced at 9600 bit/s at once, each getting its whole page.
TEST(TcpService, HundredPacedCallsAtOnce) {
    constexpr int CALLS = 100;
    TempDir dir;
    modemsim::TcpConfig cfg = onloopback(dir);
    cfg.logpath = "";
    std::string page;
    for (int i = 0; page.size() < 1500; ++i) page += "line " + std::to_string(i) + "\r\n";
    cfg.pages = {page};
    cfg.pace = 9600;
    TcpService svc;
    ASSERT_EQ(svc.start(cfg), 0) << strerror(errno);
    std::vector<int> fds;
    for (int i = 0; i < CALLS; ++i) {
        int fd = connectfrom("", "127.0.0.1", svc.port());
        ASSERT_GE(fd, 0) << "call " << i;
        fds.push_back(fd);
    }
    EXPECT_TRUE(svc.waitaccepted(CALLS, 10000));
    std::vector<std::string> got(CALLS);
    long deadline = nowms() + 60000;
    for (;;) {
        std::vector<pollfd> p;
        std::vector<int> which;
        for (int i = 0; i < CALLS; ++i)
            if (got[i].size() < page.size()) {
                p.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        long left = deadline - nowms();
        if (p.empty() || left <= 0 || poll(p.data(), p.size(), static_cast<int>(left)) <= 0) break;
        char buf[4096];
        for (std::size_t k = 0; k < p.size(); ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(p[k].fd, buf, sizeof buf, 0);
            if (n > 0) got[which[k]].append(buf, static_cast<std::size_t>(n));
        }
    }
    int whole = 0;
    for (const auto& g : got) whole += g == page;
    EXPECT_EQ(whole, CALLS);
    for (int fd : fds) close(fd);
    EXPECT_TRUE(svc.waitclosed(CALLS, 10000)) << svc.closed();
}

// By default the service listens on every address, IPv6 and IPv4 on one
// socket (an IPv4 caller shows as IPv4); given an address, on that alone.
TEST(TcpService, ListensOnEveryAddressOrTheOneGiven) {
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    if (probe >= 0) close(probe);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback address on this machine";

    TempDir dir;
    modemsim::TcpConfig cfg;
    cfg.pages = {"P"};
    TcpService every;
    ASSERT_EQ(every.start(cfg), 0) << strerror(errno);
    int c4 = connectfrom("", "127.0.0.1", every.port());
    ASSERT_TRUE(every.waitaccepted(1, 5000));
    int c6 = connectfrom("", "::1", every.port());
    ASSERT_TRUE(every.waitaccepted(2, 5000));
    EXPECT_GE(c4, 0);
    EXPECT_GE(c6, 0);
    EXPECT_EQ(every.peer(1).rfind("127.0.0.1:", 0), 0u) << every.peer(1);
    EXPECT_EQ(every.peer(2).rfind("[::1]:", 0), 0u) << every.peer(2);
    close(c4);
    close(c6);

    for (const char* only : {"127.0.0.1", "::1"}) {
        cfg.bind = only;
        TcpService one;
        ASSERT_EQ(one.start(cfg), 0) << only << ": " << strerror(errno);
        int same = connectfrom("", only, one.port(), 2000);
        int other = connectfrom("", only[0] == ':' ? "127.0.0.1" : "::1", one.port(), 300);
        EXPECT_GE(same, 0) << only;
        EXPECT_EQ(other, -1) << only;
        if (same >= 0) close(same);
        if (other >= 0) close(other);
    }
}

namespace {

// The morvex-modemsim program with args, output to logpath; its pid.
pid_t startprogram(const std::vector<std::string>& args, const std::string& logpath) {
    std::vector<std::string> words{MODEMSIM_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(logpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits until the log says where the program listens; the port or -1.
int listeningport(const std::string& logpath) {
    for (long deadline = nowms() + 10000; nowms() < deadline; usleep(20000)) {
        std::string log = readfile(logpath);
        std::size_t at = log.find("listening on [::]:");
        if (at != std::string::npos) return atoi(log.c_str() + at + 18);
    }
    return -1;
}

}  // namespace

// --listen 0 serves on a free port that the log names, plain pages from a
// file, keystrokes in the log; SIGTERM ends it.
TEST(ModemsimProgram, ListenModeServesPagesAndLogsKeystrokes) {
    TempDir dir;
    std::string page = dir.write("page.cept", "\x0c\x1f\x41\x41Willkommen");
    std::string log = dir.file("sim.log");
    pid_t pid = startprogram({"--listen", "0", "--page", page, "--pace", "9600", "--log", log},
                             dir.file("out"));
    ASSERT_GT(pid, 0);
    int port = listeningport(log);
    ASSERT_GT(port, 0) << readfile(log) << readfile(dir.file("out"));
    int fd = connectfrom("", "127.0.0.1", port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readbytes(fd, 14, 10000), "\x0c\x1f\x41\x41Willkommen");
    ASSERT_TRUE(sendall(fd, "*0#"));
    bool seen = false;
    for (long deadline = nowms() + 5000; !seen && nowms() < deadline; usleep(20000))
        seen = readfile(log).find("#1 <- *0#") != std::string::npos;
    EXPECT_TRUE(seen) << readfile(log);
    close(fd);
    kill(pid, SIGTERM);
    int st = morvextest::waitexit(pid, 10000);
    if (st == -1) kill(pid, SIGKILL), morvextest::waitexit(pid, 5000);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_NE(readfile(log).find("** stopped"), std::string::npos) << readfile(log);
}

// Options of the other mode, or that contradict each other, give the usage
// text and status 2; --help describes both modes.
TEST(ModemsimProgram, UsageRefusesMixedModes) {
    TempDir dir;
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"--listen", "0", "--answer", "BUSY"},
        {"--listen", "0", dir.file("tty")},
        {dir.file("tty"), "--repeat"},
        {dir.file("tty"), "--plain", "--transparent"},
        {"--listen", "0", "--transparent"},
        {"--listen", "0", "--reset"},
        {"--listen", "70000"},
        {"--listen", "0", "--pace", "fast"},
        {"--listen", "0", "--close-after", "0"},
        {dir.file("tty"), "--with-connect", "--keys"},
    };
    for (const auto& args : wrong) {
        pid_t pid = startprogram(args, dir.file("out"));
        int st = morvextest::waitexit(pid, 10000);
        if (st == -1) kill(pid, SIGKILL), morvextest::waitexit(pid, 5000);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 2) << shown << st;
        EXPECT_EQ(readfile(dir.file("out")).rfind("usage: morvex-modemsim DEVICEPATH", 0), 0u) << shown;
    }
    pid_t pid = startprogram({"--help"}, dir.file("out"));
    int st = morvextest::waitexit(pid, 10000);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::string help = readfile(dir.file("out"));
    for (const char* option : {"--listen PORT", "--bind ADDR", "--level2", "--pace BITS",
                               "--start-delay MS", "--close-after SECONDS", "--plain", "--with-connect",
                               "--keys"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}
