// The relay measured through a real pseudo-terminal, beside socat relaying
// the same data over the same kind of pty:
//   throughput line->client and client->line, one-byte latency both ways,
//   CPU seconds per MB and the relay process's resident memory;
//   the level-2 acknowledgement turnaround (last check byte written to
//   DLE '1'/'0' read back);
//   a line paced at 1200, 9600 and 230400 bit/s: CPU per hour of call,
//   writes to the client per KB and the delay of line bytes to the client;
//   keystrokes: one byte at a time from the client to the line, ten a second,
//   with every relay running side by side: median, p90, p99 and largest delay,
//   CPU per hour of call.
//
//   bench_relay [--mb N] [--seconds S] [--blocks N] [--keystrokes N] [--rounds N]
//               [--daemon [LABEL=]PATH]... [--only SECTION]...
//
// --daemon measures another daemon binary (an older build, say) beside this
// build's, in the same run: every section takes its relays in turn, round
// after round (the first relay of each round rotating), and prints each
// figure's median over the rounds, so load that comes and goes falls on all
// of them alike. --only runs one section: transparent, level2, paced or
// keystroke.
//
// morvex runs as the real daemon with a two-line init script that opens the
// pty's slave; socat runs as "socat TCP-LISTEN:port FILE:slave,raw,echo=0".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "benchutil.h"
#include "relay/internal.h"

namespace {

using benchutil::cputime;
using benchutil::freeport;
using benchutil::nows;
using benchutil::readfile;
using benchutil::loadavg;

// The processes started and not yet stopped: a failed run ends them too.
std::vector<pid_t> running;

[[noreturn]] void die(const std::string& why) {
    fprintf(stderr, "bench_relay: %s (%s)\n", why.c_str(), strerror(errno));
    for (pid_t p : running) kill(p, SIGTERM);
    exit(1);
}

int connectto(int port, double timeout) {
    double until = nows() + timeout;
    while (nows() < until) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        close(s);
        usleep(20000);
    }
    die("cannot connect");
}

long statuskb(pid_t pid, const char* field) {
    std::string s = readfile("/proc/" + std::to_string(pid) + "/status");
    auto at = s.find(field);
    if (at == std::string::npos) return -1;
    return atol(s.c_str() + at + strlen(field) + 1);
}

void writeall(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
        } else if (w == -1 && errno == EAGAIN) {
            pollfd pf{fd, POLLOUT, 0};
            poll(&pf, 1, 100);
        } else if (!(w == -1 && errno == EINTR)) {
            return;
        }
    }
}

// Reads until n bytes came or timeout; returns the count read.
std::size_t readn(int fd, std::size_t n, double timeout, std::string* keep = nullptr) {
    std::vector<char> buf(65536);
    std::size_t got = 0;
    double until = nows() + timeout;
    while (got < n && nows() < until) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 100) != 1) continue;
        ssize_t r = read(fd, buf.data(), std::min(buf.size(), n - got));
        if (r <= 0) break;
        if (keep != nullptr) keep->append(buf.data(), static_cast<std::size_t>(r));
        got += static_cast<std::size_t>(r);
    }
    return got;
}

struct Relay {
    std::string name;
    std::string dir;
    pid_t top = -1;    // process we started (listener or socat)
    pid_t relay = -1;  // process that relays (the call's child, or socat)
    int client = -1;
    int master = -1;
    std::string slave;
};

void openpty(Relay& r) {
    // Close-on-exec: a relay started later must not hold this pty open, or
    // closing the master would not hang up the line of this one.
    r.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (r.master == -1 || grantpt(r.master) == -1 || unlockpt(r.master) == -1) die("pty");
    r.slave = ptsname(r.master);
}

std::string tempdir() {
    char tmpl[] = "/tmp/bench_relay.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    return tmpl;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& errpath,
            const std::vector<std::string>& env = {}) {
    pid_t pid = benchutil::spawn(args, errpath, env);
    if (pid == -1) die("fork");
    running.push_back(pid);
    return pid;
}

// A daemon to measure: the one of this build, or another given with --daemon.
struct Daemon {
    std::string label;
    std::string binary;
};

Relay startmorvex(const Daemon& d, bool transparent) {
    Relay r;
    r.name = transparent ? d.label : d.label + " level-2";
    r.dir = tempdir();
    openpty(r);
    // Each relay its own lock file name: several may run at once.
    static int serial = 0;
    std::string link = r.dir + "/benchline" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    if (symlink(r.slave.c_str(), link.c_str()) == -1) die("symlink");
    std::string init = r.dir + "/init.tcl";
    std::ofstream(init) << "set MorvexHangupString \"\"\n"
                        << (transparent ? "set MorvexISDNEmulatesModem ON\n" : "")
                        << "if {[MorvexOpenDevice $env(MORVEX_DEVICE) 38400] == -1} { return -1 }\n"
                        << "return 0\n";
    std::ofstream(r.dir + "/users") << "@localhost UNSECURE\nbench\n";
    int port = freeport();
    r.top = spawn({d.binary, "-d", "-p", std::to_string(port), "-i", init, "-u", r.dir + "/users",
                   "-l", r.dir + "/accounting"},
                  r.dir + "/daemon.log", {"MORVEX_DEVICE=" + link});
    r.client = connectto(port, 10);
    if (send(r.client, "bench", 6, 0) != 6) die("send name");
    double until = nows() + 20;
    while (readfile(r.dir + "/daemon.log").find("entering level2") == std::string::npos) {
        if (nows() > until) die("the daemon did not reach the relay:\n" + readfile(r.dir + "/daemon.log"));
        usleep(20000);
    }
    std::ifstream kids("/proc/" + std::to_string(r.top) + "/task/" + std::to_string(r.top) + "/children");
    kids >> r.relay;
    if (r.relay <= 0) die("no child");
    // the urgent status bytes and anything else before the relay
    char drain[256];
    while (recv(r.client, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    return r;
}

Relay startsocat() {
    Relay r;
    r.name = "socat";
    r.dir = tempdir();
    openpty(r);
    int port = freeport();
    r.top = spawn({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                   "FILE:" + r.slave + ",raw,echo=0"},
                  r.dir + "/socat.log");
    r.relay = r.top;
    r.client = connectto(port, 10);
    // wait until socat holds the slave open
    double until = nows() + 10;
    for (;;) {
        bool open = false;
        std::string fddir = "/proc/" + std::to_string(r.top) + "/fd";
        for (int fd = 0; fd < 16 && !open; ++fd) {
            char target[256] = {};
            ssize_t n = readlink((fddir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
            if (n > 0 && r.slave == target) open = true;
        }
        if (open) break;
        if (nows() > until) die("socat did not open the pty");
        usleep(10000);
    }
    return r;
}

void stop(Relay& r) {
    close(r.client);
    close(r.master);
    usleep(200000);
    kill(r.top, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(r.top, nullptr, WNOHANG) == r.top) break;
        usleep(50000);
        if (i == 150) kill(r.top, SIGKILL);
    }
    running.erase(std::remove(running.begin(), running.end(), r.top), running.end());
    std::string cmd = "rm -rf '" + r.dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", r.dir.c_str());
}

struct Figures {
    double l2c_mbs = 0, c2l_mbs = 0;
    double l2c_cpu = 0, c2l_cpu = 0;  // CPU s per MB
    double l2c_lat = 0, c2l_lat = 0;  // median one-byte latency, ms
    long rss = 0, hwm = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

Figures transparentfigures(Relay& r, std::size_t bytes) {
    Figures f;
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 7 + 3);
    double mb = static_cast<double>(bytes) / 1e6;

    // line -> client
    double cpu0 = cputime(r.relay), t0 = nows();
    std::thread w([&] { writeall(r.master, data.data(), data.size()); });
    std::size_t got = readn(r.client, bytes, 120);
    w.join();
    double t = nows() - t0;
    f.l2c_cpu = (cputime(r.relay) - cpu0) / mb;
    f.l2c_mbs = got == bytes ? mb / t : 0;

    // client -> line
    cpu0 = cputime(r.relay);
    t0 = nows();
    std::thread w2([&] { writeall(r.client, data.data(), data.size()); });
    got = readn(r.master, bytes, 120);
    w2.join();
    t = nows() - t0;
    f.c2l_cpu = (cputime(r.relay) - cpu0) / mb;
    f.c2l_mbs = got == bytes ? mb / t : 0;

    // one byte each way, one at a time
    std::vector<double> l2c, c2l;
    for (int i = 0; i < 20; ++i) {
        double s = nows();
        writeall(r.master, "x", 1);
        if (readn(r.client, 1, 5) == 1) l2c.push_back((nows() - s) * 1e3);
    }
    for (int i = 0; i < 500; ++i) {
        double s = nows();
        writeall(r.client, "y", 1);
        if (readn(r.master, 1, 5) == 1) c2l.push_back((nows() - s) * 1e3);
    }
    f.l2c_lat = median(l2c);
    f.c2l_lat = median(c2l);
    f.rss = statuskb(r.relay, "VmRSS:");
    f.hwm = statuskb(r.relay, "VmHWM:");
    return f;
}

struct Paced {
    double cpuperhour = 0;
    double writesperkb = 0;
    double delaymean = 0, delayp99 = 0;  // ms
    std::size_t bytes = 0;
};

Paced paced(Relay& r, int bps, double seconds) {
    Paced p;
    double rate = bps / 10.0;  // bytes per second, 8N1
    std::size_t total = static_cast<std::size_t>(rate * seconds);
    std::vector<double> sent(total, 0), recvd(total, 0);
    tcp_info before{};
    socklen_t len = sizeof before;
    getsockopt(r.client, IPPROTO_TCP, TCP_INFO, &before, &len);
    double cpu0 = cputime(r.relay);
    double start = nows();
    std::thread writer([&] {
        std::size_t i = 0;
        while (i < total) {
            double due = start + static_cast<double>(i) / rate;
            double now = nows();
            if (due > now) {
                usleep(static_cast<useconds_t>(std::min(1000.0, (due - now) * 1e6)));
                continue;
            }
            std::size_t upto = std::min(total, static_cast<std::size_t>((now - start) * rate) + 1);
            std::string chunk(upto - i, 'p');
            writeall(r.master, chunk.data(), chunk.size());
            double t = nows();
            for (; i < upto; ++i) sent[i] = t;
        }
    });
    std::size_t got = 0;
    char buf[65536];
    double until = start + seconds + 5;
    while (got < total && nows() < until) {
        pollfd pf{r.client, POLLIN, 0};
        if (poll(&pf, 1, 100) != 1) continue;
        ssize_t n = read(r.client, buf, std::min(sizeof buf, total - got));
        if (n <= 0) break;
        double t = nows();
        for (ssize_t k = 0; k < n; ++k) recvd[got++] = t;
    }
    writer.join();
    double cpu = cputime(r.relay) - cpu0;
    double elapsed = nows() - start;
    tcp_info after{};
    len = sizeof after;
    getsockopt(r.client, IPPROTO_TCP, TCP_INFO, &after, &len);
    p.bytes = got;
    p.cpuperhour = cpu * 3600.0 / elapsed;
    p.writesperkb = got > 0 ? (after.tcpi_data_segs_in - before.tcpi_data_segs_in) / (static_cast<double>(got) / 1024.0) : 0;
    std::vector<double> d;
    for (std::size_t i = 0; i < got; ++i) d.push_back((recvd[i] - sent[i]) * 1e3);
    double sum = 0;
    for (double x : d) sum += x;
    p.delaymean = d.empty() ? 0 : sum / static_cast<double>(d.size());
    p.delayp99 = percentile(d, 0.99);
    return p;
}

std::string block(const std::string& payload) {
    std::string covered = payload + '\x03';
    auto crc = crc16(reinterpret_cast<const unsigned char*>(covered.data()), covered.size());
    return "\x02" + covered + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

// Level-2 turnaround: blocks written one at a time, each timed from its last
// check byte written to the two-byte acknowledgement read back (us). The
// daemons run side by side and take the blocks in turn, the first of each
// turn rotating, so they meet the machine's load alike.
struct Turnaround {
    std::vector<double> us;
    int wrong = 0;
    double cpu = 0;
};

void turnaround(std::vector<Relay>& relays, int blocks, std::vector<Turnaround>& t) {
    std::size_t n = relays.size();
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        char buf[65536];
        std::vector<pollfd> pf;
        for (const auto& r : relays) pf.push_back({r.client, POLLIN, 0});
        while (draining) {
            if (poll(pf.data(), pf.size(), 50) <= 0) continue;
            for (auto& p : pf)
                if (p.revents != 0 && read(p.fd, buf, sizeof buf) <= 0) p.fd = -1;
        }
    });
    std::vector<double> cpu0(n);
    for (std::size_t i = 0; i < n; ++i) cpu0[i] = cputime(relays[i].relay);
    std::string payload(256, 'A');
    for (int b = 0; b < blocks; ++b) {
        payload[0] = static_cast<char>('A' + b % 26);
        std::string blk = block(payload);
        char want = (b % 2 == 0) ? '1' : '0';
        for (std::size_t j = 0; j < n; ++j) {
            Relay& l = relays[(j + static_cast<std::size_t>(b)) % n];
            Turnaround& to = t[(j + static_cast<std::size_t>(b)) % n];
            writeall(l.master, blk.data(), blk.size());
            double t0 = nows();
            std::string reply;
            if (readn(l.master, 2, 5, &reply) != 2) {
                ++to.wrong;
                continue;
            }
            to.us.push_back((nows() - t0) * 1e6);
            if (reply != std::string{0x10, want}) ++to.wrong;
        }
    }
    for (std::size_t i = 0; i < n; ++i) t[i].cpu += cputime(relays[i].relay) - cpu0[i];
    draining = false;
    drain.join();
}

// Keystrokes: one byte at a time from the client to the line, rate per
// second on each relay. All relays run side by side; each tick gives every
// relay one keystroke in a slot of its own (the slots rotate from tick to
// tick), so they share the machine's load alike and never overlap.
struct Keystrokes {
    std::vector<double> ms;  // delay of each keystroke, client write to line read
    int lost = 0;
    double cpuperhour = 0;
};

void sleepuntil(double t) {
    double left = t - nows();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

std::vector<Keystrokes> keystrokes(std::vector<Relay>& relays, int count, double rate) {
    std::size_t n = relays.size();
    std::vector<Keystrokes> k(n);
    std::vector<double> cpu0(n);
    for (std::size_t i = 0; i < n; ++i) {
        readn(relays[i].master, 65536, 0.2);  // anything left from the start
        cpu0[i] = cputime(relays[i].relay);
    }
    double start = nows() + 0.1;
    for (int tick = 0; tick < count; ++tick) {
        for (std::size_t slot = 0; slot < n; ++slot) {
            std::size_t i = (slot + static_cast<std::size_t>(tick)) % n;
            sleepuntil(start + (tick + static_cast<double>(slot) / static_cast<double>(n)) / rate);
            double s = nows();
            if (write(relays[i].client, "k", 1) != 1) die("keystroke");
            pollfd pf{relays[i].master, POLLIN, 0};
            char b;
            if (poll(&pf, 1, 1000) == 1 && read(relays[i].master, &b, 1) == 1)
                k[i].ms.push_back((nows() - s) * 1e3);
            else
                ++k[i].lost;
        }
    }
    double elapsed = nows() - start;
    for (std::size_t i = 0; i < n; ++i) k[i].cpuperhour = (cputime(relays[i].relay) - cpu0[i]) * 3600.0 / elapsed;
    return k;
}

struct Options {
    std::size_t mb = 16;
    double seconds = 10;
    int blocks = 2000;
    int keys = 600;
    int rounds = 1;
    std::vector<std::string> only;
    std::vector<Daemon> daemons;  // another daemon first, this build's last

    bool runs(const char* section) const {
        return only.empty() || std::find(only.begin(), only.end(), section) != only.end();
    }
};

// Relay i of the table: the daemons in their order, socat last.
Relay startrelay(const Options& o, std::size_t i, bool transparent) {
    return i < o.daemons.size() ? startmorvex(o.daemons[i], transparent) : startsocat();
}

// A table of one figure per relay: the relays' columns, then each daemon
// beside socat and, with two daemons or more, the last beside the first.
struct Table {
    const Options& o;
    std::vector<std::string> labels;

    explicit Table(const Options& opts) : o(opts) {
        for (const auto& d : o.daemons) labels.push_back(d.label);
        labels.push_back("socat");
    }
    void header() const {
        printf("%-36s", "figure");
        for (const auto& l : labels) printf(" %11s", l.c_str());
        for (const auto& d : o.daemons) printf(" %11s", (d.label + "/socat").c_str());
        if (o.daemons.size() > 1) printf(" %11s", (o.daemons.back().label + "/" + o.daemons.front().label).c_str());
        printf("\n");
    }
    void row(const char* figure, const std::vector<double>& v, int decimals) const {
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
        printf("%-36s", figure);
        for (double x : v) printf(" %11.*f", decimals, x);
        for (std::size_t i = 0; i < o.daemons.size(); ++i) printf(" %11.2f", ratio(v[i], v.back()));
        if (o.daemons.size() > 1) printf(" %11.2f", ratio(v[o.daemons.size() - 1], v[0]));
        printf("\n");
    }
};

// The median over rounds of one field, per relay.
template <typename T, typename F>
std::vector<double> medians(const std::vector<std::vector<T>>& perrelay, F field) {
    std::vector<double> out;
    for (const auto& rounds : perrelay) {
        std::vector<double> v;
        for (const auto& r : rounds) v.push_back(static_cast<double>(field(r)));
        out.push_back(median(v));
    }
    return out;
}

void transparentsection(const Options& o) {
    printf("== transparent relay through a pty, %zu MB each way, %d round(s) (load %s) ==\n", o.mb, o.rounds,
           loadavg().c_str());
    std::size_t n = o.daemons.size() + 1;
    std::vector<std::vector<Figures>> f(n);
    for (int round = 0; round < o.rounds; ++round)
        for (std::size_t j = 0; j < n; ++j) {
            std::size_t i = (j + static_cast<std::size_t>(round)) % n;
            Relay r = startrelay(o, i, true);
            f[i].push_back(transparentfigures(r, o.mb * 1000000));
            stop(r);
        }
    Table t(o);
    t.header();
    t.row("line->client MB/s", medians(f, [](const Figures& x) { return x.l2c_mbs; }), 1);
    t.row("client->line MB/s", medians(f, [](const Figures& x) { return x.c2l_mbs; }), 1);
    t.row("CPU s/MB line->client", medians(f, [](const Figures& x) { return x.l2c_cpu; }), 4);
    t.row("CPU s/MB client->line", medians(f, [](const Figures& x) { return x.c2l_cpu; }), 4);
    t.row("1-byte latency line->client ms", medians(f, [](const Figures& x) { return x.l2c_lat; }), 3);
    t.row("1-byte latency client->line ms", medians(f, [](const Figures& x) { return x.c2l_lat; }), 3);
    t.row("relay RSS kB", medians(f, [](const Figures& x) { return x.rss; }), 0);
    t.row("relay peak RSS kB", medians(f, [](const Figures& x) { return x.hwm; }), 0);
}

void level2section(const Options& o) {
    printf("\n== level-2 acknowledgement turnaround, %d blocks of 256 bytes, %d round(s) (load %s) ==\n",
           o.blocks, o.rounds, loadavg().c_str());
    std::size_t n = o.daemons.size();
    std::vector<Turnaround> t(n);
    for (int round = 0; round < o.rounds; ++round) {
        std::vector<Relay> relays;
        for (const auto& d : o.daemons) relays.push_back(startmorvex(d, false));
        turnaround(relays, o.blocks, t);
        for (auto& r : relays) stop(r);
    }
    for (std::size_t i = 0; i < n; ++i)
        printf("%-12s median %.1f us, p99 %.1f us, max %.1f us, wrong or missing replies %d (relay CPU %.3f s)\n",
               o.daemons[i].label.c_str(), median(t[i].us), percentile(t[i].us, 0.99), percentile(t[i].us, 1.0),
               t[i].wrong, t[i].cpu);
}

void pacedsection(const Options& o) {
    printf("\n== paced line, %.0f s per rate, %d round(s) (load %s) ==\n", o.seconds, o.rounds, loadavg().c_str());
    std::size_t n = o.daemons.size() + 1;
    Table t(o);
    t.header();
    for (int bps : {1200, 9600, 230400}) {
        std::vector<std::vector<Paced>> p(n);
        for (int round = 0; round < o.rounds; ++round)
            for (std::size_t j = 0; j < n; ++j) {
                std::size_t i = (j + static_cast<std::size_t>(round)) % n;
                Relay r = startrelay(o, i, true);
                p[i].push_back(paced(r, bps, o.seconds));
                stop(r);
            }
        std::string at = std::to_string(bps) + " bit/s ";
        t.row((at + "CPU s/hour").c_str(), medians(p, [](const Paced& x) { return x.cpuperhour; }), 3);
        t.row((at + "writes/KB").c_str(), medians(p, [](const Paced& x) { return x.writesperkb; }), 2);
        t.row((at + "mean delay ms").c_str(), medians(p, [](const Paced& x) { return x.delaymean; }), 1);
        t.row((at + "p99 delay ms").c_str(), medians(p, [](const Paced& x) { return x.delayp99; }), 1);
        t.row((at + "bytes").c_str(), medians(p, [](const Paced& x) { return x.bytes; }), 0);
    }
}

void keystrokesection(const Options& o) {
    const double rate = 10;
    printf("\n== keystrokes: one byte client->line, %.0f/s on each relay side by side, %d each (load %s) ==\n",
           rate, o.keys, loadavg().c_str());
    std::vector<Relay> relays;
    for (std::size_t i = 0; i <= o.daemons.size(); ++i) relays.push_back(startrelay(o, i, true));
    std::vector<Keystrokes> k = keystrokes(relays, o.keys, rate);
    for (auto& r : relays) stop(r);
    Table t(o);
    t.header();
    auto each = [&](auto field) {
        std::vector<double> v;
        for (const auto& x : k) v.push_back(field(x));
        return v;
    };
    t.row("keystroke delay median ms", each([](const Keystrokes& x) { return median(x.ms); }), 3);
    t.row("keystroke delay p90 ms", each([](const Keystrokes& x) { return percentile(x.ms, 0.90); }), 3);
    t.row("keystroke delay p99 ms", each([](const Keystrokes& x) { return percentile(x.ms, 0.99); }), 3);
    t.row("keystroke delay max ms", each([](const Keystrokes& x) { return percentile(x.ms, 1.0); }), 3);
    t.row("CPU s per call-hour", each([](const Keystrokes& x) { return x.cpuperhour; }), 3);
    t.row("keystrokes lost", each([](const Keystrokes& x) { return static_cast<double>(x.lost); }), 0);
    printf("(load %s at the end)\n", loadavg().c_str());
}

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: bench_relay [--mb N] [--seconds S] [--blocks N] [--keystrokes N] [--rounds N]\n"
            "                   [--daemon [LABEL=]PATH]... [--only transparent|level2|paced|keystroke]...\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i += 2) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage();
        std::string v = argv[i + 1];
        if (a == "--mb") o.mb = static_cast<std::size_t>(atol(v.c_str()));
        else if (a == "--seconds") o.seconds = atof(v.c_str());
        else if (a == "--blocks") o.blocks = atoi(v.c_str());
        else if (a == "--keystrokes") o.keys = atoi(v.c_str());
        else if (a == "--rounds") o.rounds = std::max(1, atoi(v.c_str()));
        else if (a == "--only") {
            if (v != "transparent" && v != "level2" && v != "paced" && v != "keystroke") usage();
            o.only.push_back(v);
        }
        else if (a == "--daemon") {
            auto eq = v.find('=');
            if (eq != std::string::npos) o.daemons.push_back({v.substr(0, eq), v.substr(eq + 1)});
            else o.daemons.push_back({"daemon" + std::to_string(o.daemons.size() + 1), v});
            if (access(o.daemons.back().binary.c_str(), X_OK) == -1) die("--daemon " + o.daemons.back().binary);
        } else usage();
    }
    o.daemons.push_back({"morvex", MORVEX_BINARY});
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, into a file too

    if (o.runs("transparent")) transparentsection(o);
    if (o.runs("level2")) level2section(o);
    if (o.runs("paced")) pacedsection(o);
    if (o.runs("keystroke")) keystrokesection(o);
    return 0;
}
