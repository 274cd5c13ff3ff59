// The modem simulator, driven from the daemon's side of the pty: the AT
// dialogue, dial answers, the escape with its guard times, a service's view
// of a call, and carrier loss.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "linetest.h"
#include "modemsim.h"
#include "answer.h"
#include "plainservice.h"
#include "support/harness.h"

using linetest::readfor;
using linetest::readuntil;
using modemsim::Mode;
using morvextest::TempDir;
using morvextest::uniquename;

namespace {

// The daemon's end: the slave, opened through the link, raw.
struct Line {
    int fd = -1;
    explicit Line(const std::string& path) {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            termios t{};
            tcgetattr(fd, &t);
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    ~Line() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void send(const std::string& s) const {
        ssize_t w = write(fd, s.data(), s.size());
        (void)w;
    }
    // Sends a command and returns what came back within the time.
    std::string command(const std::string& s, const std::string& until = "\r\n",
                        int ms = 3000) const {
        send(s);
        std::string got = readuntil(fd, until, ms);
        // Result lines end with CR LF: take the rest of the line too.
        if (until != "\r\n" && got.find(until) != std::string::npos && got.size() >= 2 &&
            got.substr(got.size() - 2) != "\r\n")
            got += readuntil(fd, "\r\n", ms);
        return got;
    }
};

struct SimFixture {
    TempDir dir;
    modemsim::Sim sim;
    explicit SimFixture(modemsim::Config cfg = {}) {
        cfg.devicepath = dir.file(uniquename("modem"));
        cfg.logpath = dir.file("sim.log");
        if (sim.start(cfg) != 0) ADD_FAILURE() << "sim start: " << strerror(errno);
    }
};

}  // namespace

TEST(ModemSim, AnswersCommandsWithEchoAndHayesResultLines) {
    SimFixture f;
    Line line(f.sim.device());
    ASSERT_GE(line.fd, 0);
    EXPECT_EQ(line.command("ATZ\r", "OK\r\n"), "ATZ\r\r\nOK\r\n");
    EXPECT_EQ(line.command("at&f s0=0 x4\r", "OK\r\n"), "at&f s0=0 x4\r\r\nOK\r\n");
    // ATE0 is echoed itself; after it only results come back.
    EXPECT_EQ(line.command("ATE0\r", "OK\r\n"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(line.command("ATM1L2\r", "OK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(line.command("AT!\r", "ERROR\r\n"), "\r\nERROR\r\n");
    // Not a command: no answer.
    line.send("hello\r");
    EXPECT_EQ(readfor(line.fd, 300), "");
    EXPECT_EQ(line.command("ATE1\r", "OK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(line.command("AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");
    EXPECT_NE(f.sim.received().find("ATZ\rat&f s0=0 x4\rATE0\r"), std::string::npos);
}

TEST(ModemSim, DialGivesTheConfiguredAnswer) {
    struct Case {
        std::string answer;
        Mode after;
    };
    const Case cases[] = {
        {"CONNECT 1200", Mode::ONLINE}, {"BUSY", Mode::COMMAND},
        {"NO CARRIER", Mode::COMMAND},  {"NO DIALTONE", Mode::COMMAND},
        {"", Mode::COMMAND},
    };
    for (const Case& c : cases) {
        modemsim::Config cfg;
        cfg.dialanswer = c.answer;
        cfg.echo = false;
        SimFixture f(cfg);
        Line line(f.sim.device());
        ASSERT_GE(line.fd, 0);
        std::string got = c.answer.empty() ? (line.send("ATDT0190\r"), readfor(line.fd, 500))
                                           : line.command("ATDT0190\r", c.answer);
        EXPECT_EQ(got, c.answer.empty() ? "" : "\r\n" + c.answer + "\r\n") << c.answer;
        EXPECT_EQ(f.sim.mode(), c.after) << c.answer;
    }
}

// "+++" is an escape only with a second of silence before the first '+' and
// after the last one, counted from when the modem read it; otherwise it is
// data, and so is everything sent within the guard time.
TEST(ModemSim, EscapeNeedsGuardTimeBeforeAndAfter) {
    struct Case {
        const char* name;
        int before;  // ms of silence before "+++"
        const char* plus;
        int after;   // ms before the next bytes
        bool escapes;
    };
    const Case cases[] = {
        {"guarded", 1300, "+++", 1300, true},
        {"data right after", 1300, "+++", 300, false},
        {"no silence before", 100, "+++", 1300, false},
        {"four pluses", 1300, "++++", 1300, false},
    };
    for (const Case& c : cases) {
        modemsim::Config cfg;
        cfg.echo = false;
        SimFixture f(cfg);
        Line line(f.sim.device());
        ASSERT_GE(line.fd, 0);
        line.command("ATD1\r", "CONNECT");
        ASSERT_EQ(f.sim.mode(), Mode::ONLINE);
        line.send("data");
        usleep(static_cast<useconds_t>(c.before) * 1000);
        for (const char* p = c.plus; *p; ++p) line.send(std::string(1, *p));
        std::string got = readfor(line.fd, c.after);
        line.send("ATH0\r");
        got += readfor(line.fd, 500);
        if (c.escapes) {
            EXPECT_EQ(got, "\r\nOK\r\n\r\nOK\r\n") << c.name;
            EXPECT_EQ(f.sim.mode(), Mode::COMMAND) << c.name;
        } else {
            EXPECT_EQ(got, "") << c.name;
            EXPECT_EQ(f.sim.mode(), Mode::ONLINE) << c.name;
        }
    }
}

TEST(ModemSim, ServiceExchangesDataUntilTheCallEnds) {
    std::atomic<bool> ended{false};
    modemsim::Config cfg;
    cfg.echo = false;
    cfg.service = [&](modemsim::ServiceIO& io) {
        io.write("WELCOME");
        std::string got;
        while (!io.hungup()) {
            got += io.read(100);
            if (got.find("ping") != std::string::npos) {
                io.write("pong");
                got.clear();
            }
        }
        ended = true;
    };
    SimFixture f(cfg);
    Line line(f.sim.device());
    ASSERT_GE(line.fd, 0);
    line.send("ATD1\r");
    EXPECT_EQ(readuntil(line.fd, "WELCOME", 3000), "\r\nCONNECT 1200\r\nWELCOME");
    line.send("ping");
    EXPECT_EQ(readuntil(line.fd, "pong", 3000), "pong");
    usleep(1200000);
    line.send("+++");
    EXPECT_TRUE(f.sim.waitmode(Mode::COMMAND, 3000));
    for (int i = 0; i < 100 && !ended; ++i) usleep(20000);
    EXPECT_TRUE(ended.load());
}

// The daemon closing the line ends the call; the next open finds the modem
// in command mode. Carrier loss closes the master, which the daemon's side
// sees as a hang-up; a fresh pty then waits under the same link.
TEST(ModemSim, CloseAndCarrierLossLeaveTheModemReadyForTheNextCall) {
    SimFixture f;
    {
        Line line(f.sim.device());
        ASSERT_GE(line.fd, 0);
        line.command("ATE0\r", "OK\r\n");
        line.command("ATD1\r", "CONNECT");
        ASSERT_EQ(f.sim.mode(), Mode::ONLINE);
    }
    EXPECT_TRUE(f.sim.waitcloses(1, 3000));
    EXPECT_EQ(f.sim.mode(), Mode::COMMAND);

    Line line(f.sim.device());
    ASSERT_GE(line.fd, 0);
    EXPECT_EQ(line.command("AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");  // echo is back on
    std::string before = f.sim.slavepath();
    f.sim.hangup();
    char b;
    EXPECT_EQ(read(line.fd, &b, 1), 0);  // hung up: end of file
    EXPECT_NE(f.sim.slavepath(), before);
    Line next(f.sim.device());
    ASSERT_GE(next.fd, 0);
    EXPECT_EQ(next.command("AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");
}

// A service of today sends plain CEPT at once after CONNECT; the caller's
// keystrokes reach the modem as they are.
TEST(ModemSim, PlainServiceSendsItsPagesAtOnceAfterConnect) {
    std::string big;
    for (int i = 0; big.size() < 3000; ++i) big += static_cast<char>(i % 256);
    big += "ENDE!";
    modemsim::Config cfg;
    cfg.echo = false;
    cfg.service = modemsim::plainservice({{"\x0c\x1f\x41\x41Seite 1", big}, 0, 0, false});
    SimFixture f(cfg);
    Line line(f.sim.device());
    ASSERT_GE(line.fd, 0);
    line.send("ATD1\r");
    std::string want = "\r\nCONNECT 1200\r\n\x0c\x1f\x41\x41Seite 1" + big;
    std::string got = readuntil(line.fd, "ENDE!", 10000);
    EXPECT_EQ(modemsim::printable(got), modemsim::printable(want));
    line.send("*0#");
    EXPECT_TRUE(f.sim.waitfor("*0#", 3000));
}

// "CONNECT 1200\r\n" and the page in one write, as a service that sends the
// instant it is connected looks on the line.
TEST(ModemSim, PageGoesInTheSameWriteAsTheConnectLine) {
    modemsim::Config cfg;
    cfg.echo = false;
    cfg.withanswer = "\x0c\x1f\x41\x41Sofort";
    SimFixture f(cfg);
    Line line(f.sim.device());
    ASSERT_GE(line.fd, 0);
    line.send("ATD1\r");
    EXPECT_EQ(readuntil(line.fd, "Sofort", 3000), "\r\nCONNECT 1200\r\n\x0c\x1f\x41\x41Sofort");
    // The write is recorded just after it is made.
    std::vector<std::string> writes;
    for (long deadline = morvextest::nowms() + 3000; writes.empty() && morvextest::nowms() < deadline;
         usleep(10000))
        for (const auto& e : f.sim.events())
            if (!e.fromdaemon && e.bytes.find("CONNECT") != std::string::npos) writes.push_back(e.bytes);
    EXPECT_EQ(writes, std::vector<std::string>{"\r\nCONNECT 1200\r\n\x0c\x1f\x41\x41Sofort"});
    // A busy line answers without a page.
    cfg.dialanswer = "BUSY";
    SimFixture busy(cfg);
    Line other(busy.sim.device());
    ASSERT_GE(other.fd, 0);
    EXPECT_EQ(other.command("ATD1\r", "BUSY"), "\r\nBUSY\r\n");
}

// A paced modem holds what the service writes to the line rate (loosely: at
// 2400 bit/s the first second carries about 240 of 600 bytes, never all).
TEST(ModemSim, PacedLineKeepsToItsRate) {
    const std::string page(600, 'x');
    modemsim::Config cfg;
    cfg.echo = false;
    cfg.pace = 2400;
    cfg.service = modemsim::plainservice({{page}, 0, 0, false});
    SimFixture f(cfg);
    Line line(f.sim.device());
    ASSERT_GE(line.fd, 0);
    long start = morvextest::nowms();
    line.send("ATD1\r");
    std::string early = readfor(line.fd, 1000);
    ASSERT_EQ(early.rfind("\r\nCONNECT 1200\r\n", 0), 0u) << modemsim::printable(early);
    // Looked longer under load: the rate allows that much more.
    double linebytes = static_cast<double>(morvextest::nowms() - start) * 2400 / 10000;
    EXPECT_LE(early.size() - 16, std::max<std::size_t>(400, linebytes * 1.5 + 20));
    EXPECT_LT(early.size() - 16, page.size());
    std::string rest = readuntil(line.fd, std::string(600 - (early.size() - 16), 'x'), 30000);
    EXPECT_EQ(early.substr(16) + rest, page);
}

// The answers to keys, byte by byte as a decoder sends them: an echo for
// what is typed, and *N# replaced by page N, however the bytes are split
// over the reads.
TEST(KeyAnswers, EchoAndPageCommands) {
    const std::vector<std::string> pages{"\x0c" "EINS", "\x0c" "ZWEI"};
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::string want;
    };
    const Case cases[] = {
        {"letters and digits", {"Hallo 42"}, "Hallo 42"},
        {"page 2", {"\x13" "2\x1c"}, "*2\x0c" "ZWEI"},
        {"page 1 split over reads", {"\x13", "1", "\x1c"}, "*1\x0c" "EINS"},
        {"leading zeros", {"\x13" "002\x1c"}, "*002\x0c" "ZWEI"},
        {"no such page", {"\x13" "3\x1c"}, "*3\r\n"},
        {"page 0", {"\x13" "0\x1c"}, "*0\r\n"},
        {"empty command", {"\x13\x1c"}, "*\r\n"},
        {"Enter alone", {"\x1c"}, "\r\n"},
        {"a letter ends the command", {"\x13" "1a\x1c"}, "*1a\r\n"},
        {"a new INI starts again", {"\x13" "9\x13" "1\x1c"}, "*9*1\x0c" "EINS"},
        {"a number too long names no page", {"\x13" "123456789012345678901\x1c"},
         "*123456789012345678901\r\n"},
        {"cursor keys and erase", {"\x08\x09\x0a\x0b"}, "\x08\x09\x0a\x0b"},
        {"a letter with its mark, split", {"\x19\x48", "a"}, "\x19\x48" "a"},
        {"a sign of the supplementary set", {"\x19\x23"}, "\x19\x23"},
        {"other control bytes are taken silently", {"\x01\x1b\x7f" "x"}, "x"},
    };
    for (const Case& c : cases) {
        modemsim::KeyAnswer state;
        std::string got;
        for (const auto& r : c.reads) got += modemsim::answerkeys(state, r, pages);
        EXPECT_EQ(modemsim::printable(got), modemsim::printable(c.want)) << c.name;
    }
}

// The plain service answers keys once its pages are out; without the
// option it takes them silently, as before.
TEST(ModemSim, PlainServiceAnswersKeysWhenAsked) {
    for (bool answer : {true, false}) {
        modemsim::Config cfg;
        cfg.echo = false;
        modemsim::PlainOptions opts{{"\x0c" "ERSTE", "\x0c" "ZWEITE"}, 0, 0, false};
        opts.answer = answer;
        cfg.service = modemsim::plainservice(opts);
        SimFixture f(cfg);
        Line line(f.sim.device());
        ASSERT_GE(line.fd, 0);
        line.send("ATD1\r");
        ASSERT_NE(readuntil(line.fd, "ZWEITE", 5000).find("ZWEITE"), std::string::npos);
        line.send("ab\x13" "1\x1c");
        if (answer) {
            EXPECT_EQ(modemsim::printable(readuntil(line.fd, "ERSTE", 5000)),
                      modemsim::printable("ab*1\x0c" "ERSTE"));
        } else {
            EXPECT_TRUE(f.sim.waitfor("ab\x13" "1\x1c", 3000));
            EXPECT_EQ(readfor(line.fd, 300), "");
        }
    }
}
