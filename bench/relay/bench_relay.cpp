// The relay measured through a real pseudo-terminal, beside socat relaying
// the same data over the same kind of pty:
//   throughput line->client and client->line, one-byte latency both ways,
//   CPU seconds per MB and the relay process's resident memory;
//   the level-2 acknowledgement turnaround (last check byte written to
//   DLE '1'/'0' read back);
//   a line paced at 1200, 9600 and 230400 bit/s: CPU per hour of call,
//   writes to the client per KB and the delay of line bytes to the client.
//
//   bench_relay [--mb N] [--seconds S] [--blocks N]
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

#include "relay/internal.h"

namespace {

using Clock = std::chrono::steady_clock;

double nows() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

[[noreturn]] void die(const std::string& why) {
    fprintf(stderr, "bench_relay: %s (%s)\n", why.c_str(), strerror(errno));
    exit(1);
}

std::string readfile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int freeport() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

int connectto(int port, double timeout) {
    double until = nows() + timeout;
    while (nows() < until) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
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

// CPU time of a process so far, in seconds (scheduler accounting, ns exact).
double cputime(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    f >> ns;
    return ns / 1e9;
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
    r.master = posix_openpt(O_RDWR | O_NOCTTY);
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
    pid_t pid = fork();
    if (pid == -1) die("fork");
    if (pid == 0) {
        setsid();  // its own session and group: the listener signals its group
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        for (const auto& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

Relay startmorvex(bool transparent) {
    Relay r;
    r.name = transparent ? "morvex" : "morvex level-2";
    r.dir = tempdir();
    openpty(r);
    std::string link = r.dir + "/benchline" + std::to_string(getpid());
    if (symlink(r.slave.c_str(), link.c_str()) == -1) die("symlink");
    std::string init = r.dir + "/init.tcl";
    std::ofstream(init) << "set MorvexHangupString \"\"\n"
                        << (transparent ? "set MorvexISDNEmulatesModem ON\n" : "")
                        << "if {[MorvexOpenDevice $env(MORVEX_DEVICE) 38400] == -1} { return -1 }\n"
                        << "return 0\n";
    std::ofstream(r.dir + "/users") << "@localhost UNSECURE\nbench\n";
    int port = freeport();
    r.top = spawn({MORVEX_BINARY, "-d", "-p", std::to_string(port), "-i", init, "-u", r.dir + "/users",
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

}  // namespace

int main(int argc, char** argv) {
    std::size_t mb = 16;
    double seconds = 10;
    int blocks = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--mb") mb = static_cast<std::size_t>(atol(argv[i + 1]));
        else if (a == "--seconds") seconds = atof(argv[i + 1]);
        else if (a == "--blocks") blocks = atoi(argv[i + 1]);
    }
    signal(SIGPIPE, SIG_IGN);

    printf("== transparent relay through a pty, %zu MB each way ==\n", mb);
    Relay m = startmorvex(true);
    Figures fm = transparentfigures(m, mb * 1000000);
    stop(m);
    Relay s = startsocat();
    Figures fs = transparentfigures(s, mb * 1000000);
    stop(s);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    printf("%-34s %12s %12s %8s\n", "figure", "morvex", "socat", "ratio");
    printf("%-34s %12.1f %12.1f %8.2f\n", "line->client MB/s", fm.l2c_mbs, fs.l2c_mbs, ratio(fm.l2c_mbs, fs.l2c_mbs));
    printf("%-34s %12.1f %12.1f %8.2f\n", "client->line MB/s", fm.c2l_mbs, fs.c2l_mbs, ratio(fm.c2l_mbs, fs.c2l_mbs));
    printf("%-34s %12.4f %12.4f %8.2f\n", "CPU s/MB line->client", fm.l2c_cpu, fs.l2c_cpu, ratio(fm.l2c_cpu, fs.l2c_cpu));
    printf("%-34s %12.4f %12.4f %8.2f\n", "CPU s/MB client->line", fm.c2l_cpu, fs.c2l_cpu, ratio(fm.c2l_cpu, fs.c2l_cpu));
    printf("%-34s %12.3f %12.3f %8.2f\n", "1-byte latency line->client ms", fm.l2c_lat, fs.l2c_lat, ratio(fm.l2c_lat, fs.l2c_lat));
    printf("%-34s %12.3f %12.3f %8.2f\n", "1-byte latency client->line ms", fm.c2l_lat, fs.c2l_lat, ratio(fm.c2l_lat, fs.c2l_lat));
    printf("%-34s %12ld %12ld %8.2f\n", "relay RSS kB", fm.rss, fs.rss, ratio(fm.rss, fs.rss));
    printf("%-34s %12ld %12ld %8.2f\n", "relay peak RSS kB", fm.hwm, fs.hwm, ratio(fm.hwm, fs.hwm));

    printf("\n== level-2 acknowledgement turnaround, %d blocks of 256 bytes ==\n", blocks);
    Relay l = startmorvex(false);
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        char buf[65536];
        while (draining) {
            pollfd pf{l.client, POLLIN, 0};
            if (poll(&pf, 1, 50) == 1 && read(l.client, buf, sizeof buf) <= 0) break;
        }
    });
    std::vector<double> turn;
    int wrong = 0;
    std::string payload(256, 'A');
    for (int i = 0; i < blocks; ++i) {
        payload[0] = static_cast<char>('A' + i % 26);
        std::string b = block(payload);
        writeall(l.master, b.data(), b.size());
        double t0 = nows();
        std::string reply;
        if (readn(l.master, 2, 5, &reply) != 2) {
            ++wrong;
            continue;
        }
        turn.push_back((nows() - t0) * 1e6);
        char want = (i % 2 == 0) ? '1' : '0';
        if (reply != std::string{0x10, want}) ++wrong;
    }
    double cpu = cputime(l.relay);
    draining = false;
    drain.join();
    stop(l);
    printf("median %.1f us, p99 %.1f us, max %.1f us, wrong or missing replies %d (relay CPU %.3f s)\n",
           median(turn), percentile(turn, 0.99), percentile(turn, 1.0), wrong, cpu);

    printf("\n== paced line, %.0f s per rate ==\n", seconds);
    printf("%-8s %-8s %14s %14s %12s %12s %8s\n", "bit/s", "relay", "CPU s/hour", "writes/KB",
           "delay ms", "p99 ms", "bytes");
    for (int bps : {1200, 9600, 230400}) {
        Paced res[2];
        for (int k = 0; k < 2; ++k) {
            Relay r = k == 0 ? startmorvex(true) : startsocat();
            res[k] = paced(r, bps, seconds);
            printf("%-8d %-8s %14.3f %14.2f %12.1f %12.1f %8zu\n", bps, r.name.c_str(), res[k].cpuperhour,
                   res[k].writesperkb, res[k].delaymean, res[k].delayp99, res[k].bytes);
            stop(r);
        }
        printf("%-8d %-8s %14.2f %14.2f %12.2f\n", bps, "ratio", ratio(res[0].cpuperhour, res[1].cpuperhour),
               ratio(res[0].writesperkb, res[1].writesperkb), ratio(res[0].delaymean, res[1].delaymean));
    }
    return 0;
}
