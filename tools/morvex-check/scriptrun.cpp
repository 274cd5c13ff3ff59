// morvex-check script: the init script runs as the daemon runs it: a forked
// child plays an admitted caller's connection process, calling the daemon's
// own dial() (the script in a process of its own, its requests carried out
// by the call's process) and teardown, with the modem simulator on a
// pseudo-terminal as the modem and a loopback TCP connection whose other end
// this process holds as the client.
//
// The child's log (debug on) goes to a sequenced-packet socket, one record
// per log line, and so do the records of an execution trace on the eight
// script commands: every command with its arguments as the script ran it and
// its result. Those records carry the count of bytes written to the client so
// far, so the parent shows the status bytes and the text the client received
// in their place among them. Then come the verdict, the hangup, the
// accounting line and the modem's side of the dialogue.
#include "scriptrun.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tcl.h>
#include <time.h>
#include <unistd.h>

#include "client/client.h"
#include "core/core.h"
#include "daemon/daemon.h"
#include "line/line.h"
#include "modemsim.h"
#include "script/script.h"

namespace {

// Record kinds on the child's report socket besides plain log lines. Each
// begins with the count of bytes written to the client so far and a blank.
constexpr char ENTERED = '\x01';  // a command starts: its words
constexpr char LEFT = '\x02';     // a command ended: its code, a blank, its result
constexpr char DIALED = '\x03';   // dial() returned: "fd status isdnline transparent"
constexpr std::size_t RECORDMAX = 4096;

int reportfd = -1;  // in the child: the report socket (also its standard error)
// In the child: the client's socket as the call's process has it, for the
// count of bytes written to it (the script's process has no client).
int measurefd = -1;

// Bytes written to the client so far (the urgent ones included): those the
// client acknowledged and those still queued. -1 when the socket cannot say.
long clientbytes() {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    int queued = 0;
    if (getsockopt(measurefd, IPPROTO_TCP, TCP_INFO, &ti, &len) == -1 ||
        len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof ti.tcpi_bytes_acked ||
        ioctl(measurefd, SIOCOUTQ, &queued) == -1)
        return -1;
    return static_cast<long>(ti.tcpi_bytes_acked) + queued;
}

void report(char kind, std::string_view text) {
    std::string r(1, kind);
    r += std::to_string(clientbytes()) + " ";
    r.append(text.substr(0, RECORDMAX - 32));
    ssize_t w = write(reportfd, r.data(), r.size());
    (void)w;
}

// The execution trace's callback: "enter" gets the command and the
// operation, "leave" the command, its code, its result and the operation.
int ontrace(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc == 3) {
        report(ENTERED, Tcl_GetString(objv[1]));
    } else if (objc == 5) {
        report(LEFT, std::string(Tcl_GetString(objv[2])) + " " + Tcl_GetString(objv[3]));
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

void watchcommands(Tcl_Interp* interp) {
    Tcl_CreateObjCommand(interp, "morvexcheck_trace", ontrace, nullptr, nullptr);
    for (const ScriptCommand& c : scriptcommands) {
        std::string cmd = std::string("trace add execution ") + c.name + " {enter leave} morvexcheck_trace";
        Tcl_Eval(interp, cmd.c_str());
    }
    Tcl_ResetResult(interp);
}

// The child: an admitted caller's connection process from the dial on, as
// serveclient runs it (startcall, dial, afterdial), ending with the daemon's
// teardown (hangup, accounting line, exit). The relay is left out: a line
// the dial returns is hung up.
[[noreturn]] void playconnection(const ScriptCheck& check, int clientfd, int report_, int gofd,
                                 const std::string& device, const std::string& accounting) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
    }
    dup2(report_, 2);
    reportfd = 2;
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    char go;
    if (read(gofd, &go, 1) != 1) _exit(3);
    close(gofd);

    settings.debug = 1;
    settings.initfile = check.initfile;
    settings.logfile = accounting;
    initlogging("morvex");
    setenv("MORVEX_DEVICE", device.c_str(), 1);
    conn.clientfd = clientfd;
    measurefd = fcntl(clientfd, F_DUPFD_CLOEXEC, 3);
    std::snprintf(conn.callerbuf.data(), conn.callerbuf.size(), "%s@%s", escapebytes(check.user).c_str(),
                  "localhost");
    conn.callerid = conn.callerbuf.data();
    interpready = watchcommands;

    startcall();

    int fd = dial();
    char rec[64];
    std::snprintf(rec, sizeof rec, "%d %d %d %d", fd, static_cast<int>(conn.status), conn.isdnline,
                  conn.transparent);
    report(DIALED, rec);
    afterdial(fd, false);
}

volatile sig_atomic_t stopsignal = 0;
void onstop(int sig) { stopsignal = sig; }

// A loopback TCP connection: the child's end (the daemon's client socket)
// and ours (the client). 0, or -1 with errno.
int tcppair(int& daemonend, int& clientend) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd == -1) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1 || listen(lfd, 1) == -1 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) == -1) {
        int e = errno;
        close(lfd);
        errno = e;
        return -1;
    }
    clientend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (clientend == -1 || connect(clientend, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1) {
        int e = errno;
        close(lfd);
        if (clientend >= 0) close(clientend);
        errno = e;
        return -1;
    }
    daemonend = accept(lfd, nullptr, nullptr);
    int e = errno;
    close(lfd);
    errno = e;
    return daemonend == -1 ? -1 : 0;
}

// What the parent has seen of the run.
struct Seen {
    bool dialed = false;
    int dialfd = -1, status = 0, isdnline = 0, transparent = 0;
    bool nodevice = false;
    ClientStream client;  // what the client socket gave so far
};

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

void showclient(const std::vector<ClientEvent>& events) {
    for (const ClientEvent& e : events) {
        switch (e.kind) {
        case ClientEventKind::status:
            say("    client gets status " + statuslabel(e.code));
            break;
        case ClientEventKind::data:
            say("    client gets text: '" + escapebytes(e.text, Escape::NAMED) + "'");
            break;
        case ClientEventKind::notice:
            say("    client sees notice: " + escapebytes(e.text, Escape::NAMED));
            break;
        }
    }
}

// Takes what the client socket holds now, but no more than upto bytes in
// all (-1: everything), and shows it.
void drainclient(int fd, Seen& seen, long upto) {
    std::vector<ClientEvent> events;
    clientread(seen.client, fd, events, upto < 0 ? -1 : upto - seen.client.received);
    showclient(events);
}

// Takes from the client socket what was written to it before a record:
// upto bytes in all, waiting a little for bytes still on their way.
void catchup(int fd, Seen& seen, long upto) {
    if (upto < 0) {
        drainclient(fd, seen, -1);
        return;
    }
    for (long until = nowms() + 5000; seen.client.received < upto && nowms() < until;) {
        drainclient(fd, seen, upto);
        if (seen.client.received >= upto || seen.client.ended) break;
        pollfd p{fd, CLIENTPOLL, 0};
        poll(&p, 1, 100);
    }
}

void showrecord(std::string_view r, int clientfd, Seen& seen) {
    if (r.empty()) return;
    char kind = r[0];
    if (kind != ENTERED && kind != LEFT && kind != DIALED) {
        if (r.back() == '\n') r.remove_suffix(1);
        if (r == "No device !") seen.nodevice = true;
        say("    log: " + escapebytes(r, Escape::NAMED));
        return;
    }
    r.remove_prefix(1);
    std::size_t sp = r.find(' ');
    long upto = std::strtol(std::string(r.substr(0, sp)).c_str(), nullptr, 10);
    r = sp == std::string_view::npos ? std::string_view() : r.substr(sp + 1);
    catchup(clientfd, seen, upto);
    if (kind == ENTERED) {
        say("  " + escapebytes(r, Escape::NAMED));
    } else if (kind == LEFT) {
        sp = r.find(' ');
        std::string_view code = r.substr(0, sp);
        std::string_view result = sp == std::string_view::npos ? "" : r.substr(sp + 1);
        if (code == "0")
            say("    result: '" + escapebytes(result, Escape::NAMED) + "'");
        else
            say("    error (code " + std::string(code) + "): '" + escapebytes(result, Escape::NAMED) + "'");
    } else {
        seen.dialed = true;
        std::sscanf(std::string(r).c_str(), "%d %d %d %d", &seen.dialfd, &seen.status, &seen.isdnline,
                    &seen.transparent);
    }
}

// The modem's side cut into lines: the daemon writes a byte at a time and
// the modem reads and answers in chunks of any size, so the chunks are
// joined per direction and cut after a line end (a CR, a LF or CR LF; a
// modem answer's leading CR LF stays with it) or at a pause of half a
// second (the escape's guard times). Each line keeps the time of
// its first byte and lines are given in the order they began.
struct DialogueLine {
    long ms = 0;
    bool fromdaemon = false;
    std::string text;
    std::size_t order = 0;
};

std::vector<DialogueLine> dialoguelines(const std::vector<modemsim::Event>& events) {
    std::vector<DialogueLine> done;
    DialogueLine open[2];
    bool opened[2] = {false, false};
    long last[2] = {0, 0};
    auto finish = [&](int d) {
        if (opened[d]) done.push_back(open[d]);
        opened[d] = false;
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        const modemsim::Event& e = events[i];
        int d = e.fromdaemon ? 1 : 0;
        if (e.ms - last[d] >= 500) finish(d);
        last[d] = e.ms;
        for (char c : e.bytes) {
            const std::string& t0 = open[d].text;
            if (opened[d] && !t0.empty() && t0.back() == '\r' && c != '\n' && t0 != "\r\n") finish(d);
            if (!opened[d]) {
                open[d] = DialogueLine{e.ms, e.fromdaemon, "", i};
                opened[d] = true;
            }
            open[d].text += c;
            const std::string& t = open[d].text;
            if (c == '\n' && t != "\r\n") finish(d);
        }
    }
    finish(0);
    finish(1);
    std::stable_sort(done.begin(), done.end(),
                     [](const DialogueLine& a, const DialogueLine& b) { return a.order < b.order; });
    return done;
}

// Removes the device's lock file when it still names the child, which has
// ended.
void removestalelock(const std::string& device, pid_t child) {
    if (lockholder(device.c_str()) == child) unlink(lockname(device.c_str()));
}

std::string verdicttext(const Seen& seen, int& exitstatus) {
    exitstatus = 1;
    std::string last = statuslabel(seen.status);
    if (!seen.dialed) return "verdict: the script did not finish";
    if (seen.dialfd >= 0) {
        exitstatus = 0;
        return std::string("verdict: dial succeeded with a line; the daemon would now relay the call ") +
               (seen.transparent ? "unchanged (MorvexISDNEmulatesModem is ON)" : "with level-2 blocks");
    }
    if (seen.isdnline)
        return "verdict: no line: the script's last open was MorvexOpenISDN, which this server does not "
               "offer (status " + last + ")";
    if (seen.nodevice)
        return "verdict: no device: the script succeeded but opened no line (status " + last + ")";
    return "verdict: dial failed (status " + last + ")";
}

// One run of the check: its files, its descriptors, the child and the
// simulator.
struct Run {
    std::string dir, device, accounting;
    int daemonend = -1, clientend = -1;  // the client connection's two ends
    int reports[2] = {-1, -1};           // the child's log and trace records
    int go[2] = {-1, -1};                // lets the child start
    pid_t child = -1;
    modemsim::Sim sim;
    Seen seen;
    bool printedverdict = false;
    int exitstatus = 1;

    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() {
        for (int fd : {daemonend, clientend, reports[0], reports[1], go[0], go[1]})
            if (fd >= 0) close(fd);
        if (!accounting.empty()) unlink(accounting.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
};

int setupfailed(const std::string& what) {
    std::fprintf(stderr, "morvex-check: %s\n", what.c_str());
    return -1;
}

// Set up: the temporary folder, the client connection, the report socket,
// the child (forked before the simulator starts its thread) and the
// simulator. 0, or -1 with the reason on standard error.
int setup(const ScriptCheck& check, Run& run) {
    if (access(check.initfile.c_str(), R_OK) == -1) return setupfailed(check.initfile + ": " + strerror(errno));
    char dirtemplate[] = "/tmp/morvex-check.XXXXXX";
    if (mkdtemp(dirtemplate) == nullptr) return setupfailed(std::string("temporary folder: ") + strerror(errno));
    run.dir = dirtemplate;
    // The lock file is named after the device's last component: a name of
    // its own keeps it apart from every real device's lock.
    run.device = check.device.empty() ? run.dir + "/morvex-check-" + std::to_string(getpid()) : check.device;
    run.accounting = run.dir + "/accounting";
    struct stat sb {};
    if (!check.device.empty() && lstat(run.device.c_str(), &sb) == 0)
        return setupfailed(run.device + " exists: give a path where the simulator can put its device");
    if (tcppair(run.daemonend, run.clientend) == -1 ||
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, run.reports) == -1 || pipe2(run.go, O_CLOEXEC) == -1)
        return setupfailed(strerror(errno));

    struct sigaction sa {};
    sa.sa_handler = onstop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::fflush(nullptr);

    run.child = fork();
    if (run.child == -1) return setupfailed(std::string("fork: ") + strerror(errno));
    if (run.child == 0) {
        close(run.clientend);
        close(run.reports[0]);
        close(run.go[1]);
        playconnection(check, run.daemonend, run.reports[1], run.go[0], run.device, run.accounting);
    }
    for (int* fd : {&run.daemonend, &run.reports[1], &run.go[0]}) {
        close(*fd);
        *fd = -1;
    }

    modemsim::Config cfg;
    cfg.devicepath = run.device;
    cfg.dialanswer = check.dialanswer;
    cfg.dialdelayms = check.dialdelayms;
    cfg.echo = check.echo;
    if (run.sim.start(cfg) == -1) {
        int e = errno;
        kill(run.child, SIGKILL);
        waitpid(run.child, nullptr, 0);
        return setupfailed("modem simulator at " + run.device + ": " + strerror(e));
    }
    say("morvex-check: running " + check.initfile + " as the daemon would, for " +
        escapebytes(check.user, Escape::NAMED));
    say("  the modem simulator is at " + run.device + " (env(MORVEX_DEVICE)); it answers a dial with " +
        (check.dialanswer.empty() ? std::string("silence")
                                  : "'" + escapebytes(check.dialanswer, Escape::NAMED) + "'"));
    std::fflush(stdout);
    char g = 'g';
    if (write(run.go[1], &g, 1) != 1) kill(run.child, SIGKILL);
    close(run.go[1]);
    run.go[1] = -1;
    return 0;
}

// Takes one record from the child: false when the child has ended (or its
// socket failed).
bool takerecord(Run& run) {
    std::array<char, RECORDMAX + 1> buf;
    ssize_t r = recv(run.reports[0], buf.data(), buf.size(), MSG_DONTWAIT);
    if (r == 0) return false;
    if (r < 0) return errno == EAGAIN || errno == EINTR;
    showrecord(std::string_view(buf.data(), static_cast<std::size_t>(r)), run.clientend, run.seen);
    if (run.seen.dialed && !run.printedverdict) {
        say(verdicttext(run.seen, run.exitstatus));
        say("the hangup, as the call ends:");
        run.printedverdict = true;
    }
    return true;
}

// Supervise: shows the child's records as they come until it ends; a run
// longer than the limit, or SIGINT/SIGTERM here, tears the call down as the
// daemon would on SIGTERM (SIGKILL 30 s later). Then what is left on the
// client socket, and the child's exit.
void supervise(const ScriptCheck& check, Run& run) {
    long deadline = nowms() + check.limitseconds * 1000L;
    bool terminated = false, stopforwarded = false;
    for (;;) {
        if (stopsignal != 0 && !stopforwarded) {
            say("morvex-check: interrupted: the call is torn down as the daemon would on SIGTERM");
            kill(run.child, SIGTERM);
            stopforwarded = true;
            if (!terminated) {
                terminated = true;
                deadline = nowms() + 30000;
            }
        }
        long left = deadline - nowms();
        if (left <= 0) {
            if (terminated) {
                kill(run.child, SIGKILL);
                break;
            }
            say("morvex-check: the run took longer than " + std::to_string(check.limitseconds) +
                " seconds: the call is torn down");
            kill(run.child, SIGTERM);
            terminated = true;
            deadline = nowms() + 30000;
            continue;
        }
        // The client socket is read as the records say what was written
        // to it before them, and once more at the end.
        pollfd p{run.reports[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(std::min(left, 1000L)));
        if (n == -1 && errno != EINTR) break;
        if (n > 0 && !takerecord(run)) break;
        std::fflush(stdout);
    }
    // The child has ended: all it wrote to the client is here.
    drainclient(run.clientend, run.seen, -1);
    if (!run.seen.client.ended) {
        std::vector<ClientEvent> events;
        endnotice(run.seen.client.notices, events);
        showclient(events);
    }
    int wstatus = 0;
    for (long until = nowms() + 10000;;) {
        pid_t w = waitpid(run.child, &wstatus, WNOHANG);
        if (w == run.child || (w == -1 && errno != EINTR)) break;
        if (nowms() >= until) {
            kill(run.child, SIGKILL);
            waitpid(run.child, &wstatus, 0);
            break;
        }
        usleep(20000);
    }
}

// Report: the verdict if the child never gave one, the accounting line and
// the modem's side of the dialogue. The exit status of the check.
int report(Run& run) {
    if (!run.printedverdict) say(verdicttext(run.seen, run.exitstatus));
    // A child that had to be killed leaves its lock file behind.
    removestalelock(run.device, run.child);
    FILE* f = std::fopen(run.accounting.c_str(), "r");
    if (f != nullptr) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            std::string_view l(line);
            if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
            say("accounting line: " + escapebytes(l, Escape::NAMED));
        }
        std::fclose(f);
    }
    say("the modem's side (ms since the simulator started; > from the daemon, < to it):");
    for (const DialogueLine& l : dialoguelines(run.sim.events()))
        say("  " + std::to_string(l.ms) + (l.fromdaemon ? " > " : " < ") + escapebytes(l.text, Escape::NAMED));
    run.sim.stop();
    std::fflush(stdout);
    return run.exitstatus;
}

}  // namespace

int runscriptcheck(const ScriptCheck& check) {
    Run run;
    if (setup(check, run) == -1) return 2;
    supervise(check, run);
    return report(run);
}
