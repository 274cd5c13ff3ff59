// The modem line on real pseudo-terminals: raw settings and speeds as the
// far side sees them, the failure paths of an open, the hangup string's bytes
// and pauses as the modem reads them, carrier loss, and a second open.
// openmodem makes the line the controlling terminal of a new session, so it
// runs in child processes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "core/core.h"
#include "line/internal.h"
#include "line/line.h"
#include "linetest.h"
#include "modemsim.h"
#include "status/status.h"
#include "support/harness.h"

using linetest::LineChild;
using morvextest::exitcode;
using linetest::LockPath;
using morvextest::TempDir;
using morvextest::uniquename;

namespace {

// A pty pair whose slave starts with cooked, recognisable settings.
struct Pty {
    int master = -1;
    std::string slave;
    termios original{};
    Pty() {
        int s = -1;
        char name[128];
        if (openpty(&master, &s, name, nullptr, nullptr) == -1) return;
        slave = name;
        termios t{};
        tcgetattr(s, &t);
        t.c_iflag = ICRNL | IXON;
        t.c_lflag = ICANON | ECHO | ISIG;
        t.c_cc[VINTR] = 7;
        cfsetispeed(&t, B19200);
        cfsetospeed(&t, B19200);
        tcsetattr(s, TCSANOW, &t);
        tcgetattr(s, &original);
        close(s);
    }
    ~Pty() {
        if (master >= 0) close(master);
    }
    termios now() const {
        termios t{};
        tcgetattr(master, &t);  // the slave's settings, seen from the master
        return t;
    }
};

void expectsamesettings(const termios& a, const termios& b) {
    EXPECT_EQ(a.c_iflag, b.c_iflag);
    EXPECT_EQ(a.c_oflag, b.c_oflag);
    EXPECT_EQ(a.c_cflag, b.c_cflag);
    EXPECT_EQ(a.c_lflag, b.c_lflag);
    EXPECT_EQ(0, memcmp(a.c_cc, b.c_cc, sizeof a.c_cc));
}

bool has(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

// Opens the line and waits for the modem's CONNECT on it; 0 when it came.
int dialed(const std::string& device) {
    if (openmodem(device.c_str(), 9600) == -1) return 1;
    sendstring("ATD1\r");
    return linetest::readuntil(conn.linefd, "CONNECT", 5000).find("CONNECT") !=
                   std::string::npos
               ? 0
               : 2;
}

}  // namespace

TEST(ModemLine, SpeedTable) {
    const std::pair<int, int> cases[] = {
        {0, 0},       {50, 1},          {134, 4},         {1200, 9},        {38400, 15},
        {57600, 0x1001}, {115200, 0x1002}, {230400, 0x1003}, {14400, -1},    {135, -1},
        {-1, -1},     {460800, -1},
    };
    for (auto [bps, code] : cases) EXPECT_EQ(speedcode(bps), code) << bps;
}

// The line is raw at the requested speed, the controlling terminal of the
// opener, and after closemodem it has its former settings plus HUPCL.
TEST(ModemLine, OpenSetsRawModeAndSpeedAndCloseRestores) {
    const std::pair<int, speed_t> speeds[] = {
        {9600, B9600}, {57600, B57600}, {115200, B115200}, {230400, B230400}, {0, B0},
    };
    for (auto [bps, code] : speeds) {
        TempDir dir;
        Pty pty;
        ASSERT_GE(pty.master, 0);
        LockPath lock(pty.slave);
        linetest::Gate opened, release;
        LineChild child;
        int speed = bps;
        child.start(dir.file("log"), [&] {
            conn.hangupstring[0] = '\0';
            if (openmodem(pty.slave.c_str(), speed) == -1) return 1;
            int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
            if (tty == -1 || tcgetsid(conn.linefd) != getpid()) return 2;
            close(tty);
            opened.give();
            if (!release.take(10000)) return 3;
            closemodem();
            return conn.linefd == -1 ? 0 : 4;
        });
        ASSERT_TRUE(opened.take(10000)) << bps << child.log();
        termios t = pty.now();
        EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR)) << bps;
        EXPECT_EQ(t.c_oflag, 0u) << bps;
        EXPECT_EQ(t.c_lflag, 0u) << bps;
        EXPECT_EQ(t.c_cflag & ~static_cast<tcflag_t>(CBAUD),
                  static_cast<tcflag_t>(CS8 | CREAD | HUPCL | CLOCAL | CRTSCTS))
            << bps;
        EXPECT_EQ(cfgetospeed(&t), code) << bps;
        EXPECT_EQ(cfgetispeed(&t), code) << bps;
        EXPECT_EQ(t.c_cc[VMIN], 1) << bps;
        EXPECT_EQ(t.c_cc[VTIME], 0) << bps;
        EXPECT_EQ(t.c_cc[VINTR], 7) << "control characters not named are the device's";
        EXPECT_EQ(lock.content().find(std::to_string(child.proc.pid)), 10 - std::to_string(child.proc.pid).size());
        release.give();
        EXPECT_EQ(exitcode(child.wait(10000)), 0) << bps << child.log();
        termios expect = pty.original;
        expect.c_cflag |= HUPCL;
        expectsamesettings(pty.now(), expect);
        EXPECT_FALSE(lock.exists()) << bps;
    }
}

// Every failed open leaves the same picture: -1, status MODEMOPENFAIL, no
// line, the device's settings back, and only a lock of this process removed.
TEST(ModemLine, FailedOpenUndoesWhatWasDone) {
    // NOTLEADER: a process group leader, which cannot start a session of
    // its own; OTHERTTY: a session leader that has a controlling terminal
    // already. Neither can make the line its controlling terminal.
    enum class Setup { SPEED14400, LOCKEDBYOTHER, NODEVICE, NOTLEADER, OTHERTTY };
    struct Case {
        Setup setup;
        const char* log1;
        const char* log2;
        bool hangupsent;
    };
    const Case cases[] = {
        {Setup::SPEED14400, "Setting baud rate failed failed, e.g Speed not suported: ",
         "Initalize modem (%s) failed : ", true},
        {Setup::LOCKEDBYOTHER, "already exists -- device locked by pid ",
         "Initalize modem (%s) failed : ", false},
        {Setup::NODEVICE, "Open %s failed: No such file or directory",
         "Initalize modem (%s) failed : ", false},
        {Setup::NOTLEADER, "Can't setsid : Operation not permitted",
         "Can't make %s the controlling terminal: Operation not permitted", true},
        {Setup::OTHERTTY, "Can't make %s the controlling terminal: Operation not permitted",
         "Initalize modem (%s) failed : Operation not permitted", true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Pty pty;
        ASSERT_GE(pty.master, 0);
        std::string device = c.setup == Setup::NODEVICE ? dir.file(uniquename("none")) : pty.slave;
        LockPath lock(device);
        std::string foreign = "     " + std::to_string(getpid()) + "\n";
        if (c.setup == Setup::LOCKEDBYOTHER) lock.write(foreign);
        int bps = c.setup == Setup::SPEED14400 ? 14400 : 9600;
        Pty other;
        ASSERT_GE(other.master, 0);
        LineChild child;
        child.start(dir.file("log"), [&] {
            if (c.setup == Setup::NOTLEADER && setpgid(0, 0) == -1) return 4;
            if (c.setup == Setup::OTHERTTY) {
                // A session leader's first terminal becomes its controlling one.
                if (setsid() == -1 || open(other.slave.c_str(), O_RDWR) == -1) return 5;
                if (tcgetsid(open("/dev/tty", O_RDWR | O_NOCTTY)) != getpid()) return 6;
            }
            snprintf(conn.hangupstring.data(), conn.hangupstring.size(), "ATH0\r~");
            snprintf(conn.devicename.data(), conn.devicename.size(), "%s", device.c_str());
            if (openmodem(device.c_str(), bps) != -1) return 1;
            if (conn.linefd != -1) return 2;
            return conn.status == StatusCode::MODEMOPENFAIL ? 0 : 3;
        });
        EXPECT_EQ(exitcode(child.wait(15000)), 0) << child.log();
        std::string log = child.log();
        auto withdevice = [&](const char* fmt) {
            std::string s = fmt;
            auto at = s.find("%s");
            if (at != std::string::npos) s.replace(at, 2, device);
            return s;
        };
        EXPECT_TRUE(has(log, withdevice(c.log1))) << log;
        EXPECT_TRUE(has(log, withdevice(c.log2))) << log;
        EXPECT_EQ(linetest::readfor(pty.master, 300), c.hangupsent ? "ATH0\r" : "") << log;
        termios expect = pty.original;
        if (c.hangupsent) expect.c_cflag |= HUPCL;
        expectsamesettings(pty.now(), expect);
        if (c.setup == Setup::LOCKEDBYOTHER)
            EXPECT_EQ(lock.content(), foreign);
        else
            EXPECT_FALSE(lock.exists()) << log;
    }
}

// The hangup string as the modem reads it: every byte but the tildes, each
// tilde a second's pause. With a second and more of silence around "+++"
// and a pause after ATH0 the modem escapes and hangs up.
TEST(ModemLine, HangupStringBytesAndPausesReachTheModem) {
    TempDir dir;
    modemsim::Config cfg;
    cfg.devicepath = dir.file(uniquename("modem"));
    cfg.logpath = dir.file("sim.log");
    cfg.echo = false;
    modemsim::Sim sim;
    ASSERT_EQ(sim.start(cfg), 0);
    LockPath lock(cfg.devicepath);
    LineChild child;
    child.start(dir.file("log"), [&] {
        int r = dialed(cfg.devicepath);
        if (r != 0) return r;
        snprintf(conn.hangupstring.data(), conn.hangupstring.size(), "~~+++~~ATH0\r~");
        snprintf(conn.devicename.data(), conn.devicename.size(), "%s", cfg.devicepath.c_str());
        closemodem();
        return 0;
    });
    EXPECT_EQ(exitcode(child.wait(20000)), 0) << child.log();
    EXPECT_TRUE(sim.waitcloses(1, 5000));
    EXPECT_EQ(sim.received(), "ATD1\r+++ATH0\r");

    // When the modem read the byte at each offset of what it received, and
    // when it answered OK.
    std::vector<long> readat;
    std::vector<long> oks;
    for (const auto& e : sim.events()) {
        if (e.fromdaemon)
            readat.insert(readat.end(), e.bytes.size(), e.ms);
        else if (e.bytes == "\r\nOK\r\n")
            oks.push_back(e.ms);
    }
    std::string got = sim.received();
    ASSERT_EQ(readat.size(), got.size());
    auto at = [&](std::size_t offset) { return offset < readat.size() ? readat[offset] : -1L; };
    long dialed = at(got.find('\r'));
    long firstplus = at(got.find('+'));
    long lastplus = at(got.rfind('+'));
    long ath = at(got.find("ATH0"));
    ASSERT_EQ(oks.size(), 2u);
    long escapeok = oks[0], hangupok = oks[1];
    ASSERT_GE(firstplus, 0);
    ASSERT_GE(ath, 0);
    EXPECT_GE(firstplus - dialed, 1900);  // "~~" before "+++"
    EXPECT_LT(lastplus - firstplus, 500);  // "+++" without pauses
    EXPECT_GE(ath - lastplus, 1900);       // "~~" after
    EXPECT_GT(escapeok, lastplus);
    EXPECT_LT(escapeok, ath);
    EXPECT_GE(hangupok, ath);
    EXPECT_EQ(sim.mode(), modemsim::Mode::COMMAND);
    EXPECT_FALSE(lock.exists());
}

// Once CLOCAL is cleared, losing the carrier hangs up the controlling
// terminal and the process gets SIGHUP.
TEST(ModemLine, CarrierLossRaisesSighupOnceClocalIsCleared) {
    TempDir dir;
    modemsim::Config cfg;
    cfg.devicepath = dir.file(uniquename("modem"));
    cfg.logpath = dir.file("sim.log");
    modemsim::Sim sim;
    ASSERT_EQ(sim.start(cfg), 0);
    LockPath lock(cfg.devicepath);
    linetest::Gate ready;
    LineChild child;
    child.start(dir.file("log"), [&] {
        int r = dialed(cfg.devicepath);
        if (r != 0) return r;
        if (clearcflags(conn.linefd, CLOCAL) != 1) return 3;
        termios t{};
        tcgetattr(conn.linefd, &t);
        if (t.c_cflag & CLOCAL) return 4;
        ready.give();
        pausefor(20000);
        return 5;
    });
    ASSERT_TRUE(ready.take(10000)) << child.log();
    sim.hangup();
    int st = child.wait(10000);
    ASSERT_NE(st, -1);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) << "wait status " << st;
}

// The same device opened again fails at its own lock, and the failure path
// closes the first line; another device replaces the first line, which is
// hung up and unlocked, and becomes the controlling terminal in its place.
TEST(ModemLine, SecondOpenOfTheSameOrAnotherDevice) {
    TempDir dir;
    modemsim::Config a, b;
    a.devicepath = dir.file(uniquename("modema"));
    b.devicepath = dir.file(uniquename("modemb"));
    a.logpath = dir.file("a.log");
    b.logpath = dir.file("b.log");
    a.echo = b.echo = false;
    modemsim::Sim sima, simb;
    ASSERT_EQ(sima.start(a), 0);
    ASSERT_EQ(simb.start(b), 0);
    LockPath locka(a.devicepath), lockb(b.devicepath);

    LineChild same;
    same.start(dir.file("same.log"), [&] {
        snprintf(conn.hangupstring.data(), conn.hangupstring.size(), "ATH0\r~");
        snprintf(conn.devicename.data(), conn.devicename.size(), "%s", a.devicepath.c_str());
        if (openmodem(a.devicepath.c_str(), 9600) == -1) return 1;
        if (openmodem(a.devicepath.c_str(), 9600) != -1) return 2;
        return conn.linefd == -1 ? 0 : 3;
    });
    EXPECT_EQ(exitcode(same.wait(10000)), 0) << same.log();
    std::string log = same.log();
    // The first open made the process a session leader; the second keeps
    // that session without complaint.
    EXPECT_FALSE(has(log, "Can't setsid")) << log;
    EXPECT_TRUE(has(log, "already exists -- device locked by pid " + std::to_string(same.proc.pid)))
        << log;
    EXPECT_TRUE(sima.waitcloses(1, 3000));
    EXPECT_EQ(sima.received(), "ATH0\r");
    EXPECT_FALSE(locka.exists());

    linetest::Gate ready;
    LineChild other;
    other.start(dir.file("other.log"), [&] {
        snprintf(conn.hangupstring.data(), conn.hangupstring.size(), "ATH0\r~");
        snprintf(conn.devicename.data(), conn.devicename.size(), "%s", a.devicepath.c_str());
        if (openmodem(a.devicepath.c_str(), 9600) == -1) return 1;
        snprintf(conn.devicename.data(), conn.devicename.size(), "%s", b.devicepath.c_str());
        int r = dialed(b.devicepath);
        if (r != 0) return 10 + r;
        if (clearcflags(conn.linefd, CLOCAL) != 1) return 3;
        ready.give();
        pausefor(20000);
        return 4;
    });
    ASSERT_TRUE(ready.take(15000)) << other.log();
    EXPECT_TRUE(sima.waitcloses(2, 3000));
    EXPECT_EQ(sima.received(), "ATH0\rATH0\r");
    EXPECT_FALSE(locka.exists());
    EXPECT_TRUE(lockb.exists());
    simb.hangup();
    int st = other.wait(10000);
    EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) << other.log();
}
