// Many calls over TCP lines at once, beside socat relaying the same
// connections: the daemon (examples/tcp.tcl) relays N callers to the modem
// simulator's TCP service, which sends the example pages again and again at
// a line rate; socat runs as
//   socat TCP-LISTEN:P,fork,reuseaddr TCP:127.0.0.1:S
// to the same kind of service. For each: the CPU time of all call processes
// (the daemon's children, socat's forked children) per hour of call, and
// their memory as PSS (/proc/PID/smaps_rollup) per call.
//
//   bench_tcplines [--calls N] [--seconds S] [--pace BITS]
//
// The daemon's calls come in at its listener's pace (one a second), socat's
// as fast as it takes them; the figures are taken over S seconds once all N
// calls are up. Defaults: 100 calls, 60 s, 9600 bit/s.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "benchutil.h"
#include "level2service.h"
#include "tcpservice.h"

namespace {

using benchutil::cputime;
using benchutil::freeport;
using benchutil::nows;
using benchutil::readfile;
using benchutil::loadavg;

[[noreturn]] void die(const std::string& why) {
    fprintf(stderr, "bench_tcplines: %s (%s)\n", why.c_str(), strerror(errno));
    exit(1);
}

// Starts a program; a fork that fails ends the benchmark.
pid_t spawn(const std::vector<std::string>& args, const std::string& errpath,
            const std::vector<std::string>& env = {}) {
    pid_t pid = benchutil::spawn(args, errpath, env);
    if (pid == -1) die("fork");
    return pid;
}

// A connection to 127.0.0.1:port made within 5 s (non-blocking once made),
// or -1.
int connectto(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int err = 0;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        err = errno;
        pollfd p{s, POLLOUT, 0};
        socklen_t len = sizeof err;
        if (err == EINPROGRESS && poll(&p, 1, 5000) == 1) getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err == 0) return s;
    close(s);
    return -1;
}

std::vector<pid_t> childrenof(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> kids;
    for (pid_t k; f >> k;) kids.push_back(k);
    return kids;
}

// PSS of a process in KiB, -1 when it cannot be read.
long psskb(pid_t pid) {
    std::string s = readfile("/proc/" + std::to_string(pid) + "/smaps_rollup");
    auto at = s.find("\nPss:");
    return at == std::string::npos ? -1 : atol(s.c_str() + at + 5);
}

// The callers: connections that are read and dropped as data comes.
struct Callers {
    std::vector<int> fds;
    std::vector<std::size_t> got;
    std::size_t total = 0;

    // Reads what has come, waiting at most ms.
    void pump(int ms) {
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        if (p.empty()) {
            usleep(static_cast<useconds_t>(ms) * 1000);
            return;
        }
        if (poll(p.data(), p.size(), ms) <= 0) return;
        char buf[65536];
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got[i] += static_cast<std::size_t>(n);
                total += static_cast<std::size_t>(n);
            }
        }
    }
    void add(int fd) {
        fds.push_back(fd);
        got.push_back(0);
    }
    // Keeps reading for seconds.
    void runfor(double seconds) {
        for (double until = nows() + seconds; nows() < until;) pump(50);
    }
    void closeall() {
        for (int fd : fds) close(fd);
        fds.clear();
    }
};

struct Figures {
    int calls = 0;           // call processes measured
    double cpuperhour = 0;   // CPU s per call-hour
    double psskb = 0;        // mean PSS per call process
    long toppsskb = 0;       // the listener's PSS (the daemon) / socat's
    double kbps = 0;         // bytes to each caller per second, mean
    std::string load;
};

// Measures the children of top over seconds while the callers read.
Figures measure(pid_t top, Callers& callers, double seconds) {
    Figures f;
    std::map<pid_t, double> cpu0;
    for (pid_t k : childrenof(top)) cpu0[k] = cputime(k);
    std::size_t bytes0 = callers.total;
    double t0 = nows();
    callers.runfor(seconds);
    double elapsed = nows() - t0;
    double cpu = 0;
    long pss = 0;
    for (pid_t k : childrenof(top)) {
        auto at = cpu0.find(k);
        double now = cputime(k);
        if (at == cpu0.end() || now < 0) continue;
        cpu += now - at->second;
        pss += psskb(k);
        ++f.calls;
    }
    if (f.calls > 0) {
        f.cpuperhour = cpu / (f.calls * elapsed) * 3600.0;
        f.psskb = static_cast<double>(pss) / f.calls;
        f.kbps = static_cast<double>(callers.total - bytes0) / 1024.0 / elapsed / f.calls;
    }
    f.toppsskb = psskb(top);
    f.load = loadavg();
    return f;
}

void stop(pid_t top) {
    kill(top, SIGTERM);
    for (int i = 0; i < 400; ++i) {
        if (waitpid(top, nullptr, WNOHANG) == top) return;
        usleep(50000);
        if (i == 300) kill(-top, SIGKILL);
    }
}

modemsim::TcpConfig serviceconfig(const std::string& pages, int pace) {
    modemsim::TcpConfig cfg;
    cfg.bind = "127.0.0.1";
    cfg.pages = modemsim::loadpages(pages);
    cfg.repeat = true;
    cfg.pace = pace;
    return cfg;
}

// Waits until svc has accepted count connections, reading meanwhile.
bool waitaccepted(const modemsim::TcpService& svc, int count, Callers& callers, double seconds) {
    for (double until = nows() + seconds; nows() < until;) {
        if (svc.accepted() >= count) return true;
        callers.pump(20);
    }
    return svc.accepted() >= count;
}

// Brings up calls callers through port one after the other, each sending
// name first when one is given and each seen at svc before the next; who
// names the program in the messages, and its log (errpath) is shown when a
// call does not come up. A failure ends the benchmark.
void bringup(Callers& callers, int port, const modemsim::TcpService& svc, int calls, const std::string& name,
             const std::string& who, const std::string& errpath) {
    for (int i = 1; i <= calls; ++i) {
        int fd = -1;
        for (double until = nows() + 10; fd < 0 && nows() < until; callers.pump(50)) fd = connectto(port);
        if (fd < 0) die("cannot connect to " + who);
        if (!name.empty() && send(fd, name.data(), name.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(name.size()))
            die("send name");
        callers.add(fd);
        if (!waitaccepted(svc, i, callers, 30))
            die(who + ": call " + std::to_string(i) + " did not come up:\n" + readfile(errpath));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 100;
    double seconds = 60;
    int pace = 9600;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--calls") calls = atoi(argv[i + 1]);
        else if (a == "--seconds") seconds = atof(argv[i + 1]);
        else if (a == "--pace") pace = atoi(argv[i + 1]);
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string src = MORVEX_SOURCE_DIR;
    char tmpl[] = "/tmp/bench_tcplines.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    const std::string dir = tmpl;
    printf("== %d calls over TCP lines to a service paced at %d bit/s, measured over %.0f s ==\n", calls, pace,
           seconds);
    printf("load average at the start: %s\n", loadavg().c_str());

    // The daemon.
    Figures fm;
    {
        modemsim::TcpService svc;
        if (svc.start(serviceconfig(src + "/examples/pages", pace)) != 0) die("service");
        std::ofstream(dir + "/users") << "@localhost UNSECURE\nbench\n";
        int port = freeport();
        pid_t top = spawn({MORVEX_BINARY, "-p", std::to_string(port), "-i", src + "/examples/tcp.tcl", "-u",
                           dir + "/users", "-l", dir + "/accounting"},
                          dir + "/daemon.log",
                          {"MORVEX_TCP_HOST=127.0.0.1", "MORVEX_TCP_PORT=" + std::to_string(svc.port())});
        Callers callers;
        double ramp = nows();
        bringup(callers, port, svc, calls, std::string("bench", 6), "the daemon", dir + "/daemon.log");
        printf("morvex: %d calls up after %.0f s (the listener takes one a second)\n", calls, nows() - ramp);
        callers.runfor(2);
        fm = measure(top, callers, seconds);
        std::vector<pid_t> callpids = childrenof(top);
        callers.closeall();
        // The calls end by themselves (the callers left); then the listener.
        for (double until = nows() + 60; nows() < until; usleep(100000)) {
            bool any = false;
            for (pid_t k : callpids) any = any || kill(k, 0) == 0;
            if (!any || childrenof(top).empty()) break;
        }
        stop(top);
        // Without -d the daemon logs one line per call and its end; anything
        // else is shown.
        std::istringstream log(readfile(dir + "/daemon.log"));
        int ended = 0;
        for (std::string line; std::getline(log, line);) {
            if (line.rfind("call ended: bench@localhost CONNECTED", 0) == 0)
                ++ended;
            else if (line != "Exiting" && line.rfind("shutdown", 0) != 0)
                printf("morvex: %s\n", line.c_str());
        }
        printf("morvex: %d calls ended connected\n", ended);
    }

    // socat.
    Figures fs;
    {
        modemsim::TcpService svc;
        if (svc.start(serviceconfig(src + "/examples/pages", pace)) != 0) die("service");
        int port = freeport();
        pid_t top = spawn({"socat", "TCP-LISTEN:" + std::to_string(port) + ",fork,reuseaddr",
                           "TCP:127.0.0.1:" + std::to_string(svc.port())},
                          dir + "/socat.log");
        Callers callers;
        double ramp = nows();
        bringup(callers, port, svc, calls, "", "socat", dir + "/socat.log");
        printf("socat: %d calls up after %.0f s\n", calls, nows() - ramp);
        callers.runfor(2);
        fs = measure(top, callers, seconds);
        callers.closeall();
        stop(top);
    }

    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    printf("\n%-38s %12s %12s %8s\n", "figure", "morvex", "socat", "ratio");
    printf("%-38s %12d %12d\n", "call processes measured", fm.calls, fs.calls);
    printf("%-38s %12.2f %12.2f %8.2f\n", "CPU s per call-hour", fm.cpuperhour, fs.cpuperhour,
           ratio(fm.cpuperhour, fs.cpuperhour));
    printf("%-38s %12.0f %12.0f %8.2f\n", "PSS per call KiB", fm.psskb, fs.psskb, ratio(fm.psskb, fs.psskb));
    printf("%-38s %12ld %12ld\n", "PSS of the listener KiB", fm.toppsskb, fs.toppsskb);
    printf("%-38s %12.3f %12.3f\n", "KiB/s to each caller", fm.kbps, fs.kbps);
    printf("%-38s %12s %12s\n", "load average after", fm.load.c_str(), fs.load.c_str());
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    return 0;
}
