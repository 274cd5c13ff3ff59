// Test support for morvex: see harness.h.
#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// gtest uses this to print StatusCode values in failure messages, as name and number, e.g.
// "NOCARRIER (3)".
void PrintTo(StatusCode code, std::ostream* os) {
    *os << statusname(code) << " (" << static_cast<int>(code) << ")";
}

namespace morvextest {

std::string daemonbinary() { return MORVEX_BINARY; }
std::string sourcedir() { return MORVEX_SOURCE_DIR; }

TempDir::TempDir() {
    // mkdtemp replaces the six X's and creates the directory with mode 0700; it is widened to 0755
    // so processes of other users can reach files inside. If creation fails, the test binary
    // aborts.
    char tmpl[] = "/tmp/morvextest.XXXXXX";
    char* p = mkdtemp(tmpl);
    if (p == nullptr) abort();
    path = p;
    chmod(p, 0755);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Uses the error_code overload so a failed removal does not throw from the destructor.
    std::filesystem::remove_all(path, ec);
}

// Blank lines, comments and section headers are skipped, and lines without '=' are ignored. A
// repeated key keeps its last value, and a missing file gives an empty Unit. "ExecStart=/x -d"
// maps ExecStart to "/x -d".
Unit readunit(const std::string& name) {
    std::ifstream in(sourcedir() + "/contrib/systemd/" + name);
    Unit unit;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        auto eq = line.find('=');
        if (eq != std::string::npos) unit[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return unit;
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::string f = file(name);
    std::ofstream out(f, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // The mode is set explicitly to 0644, whatever the umask left.
    chmod(f.c_str(), 0644);
    return f;
}

// A missing or unreadable file reads as the empty string.
std::string readfile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Binding to port 0 lets the kernel pick a free loopback port, read back with getsockname. The
// socket is then closed, so the port is free at return but not held.
int freeport() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

std::string uniquename(const std::string& stem) {
    static std::atomic<int> counter{0};
    // The pid plus a counter keeps names apart across processes and calls: the third call in pid
    // 4242 with stem "n" gives "n4242x2".
    return stem + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

// Polls waitpid with WNOHANG every 10 ms. Returns the wait status, or -1 on timeout or on an error
// other than EINTR, such as a pid that is not this process's child. With timeoutms 0 it tries
// once.
int waitexit(pid_t pid, int timeoutms) {
    long deadline = nowms() + timeoutms;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return st;
        if (r == -1 && errno != EINTR) return -1;
        if (nowms() >= deadline) return -1;
        usleep(10000);
    }
}

// ok is checked before any sleep, so a condition already true returns at once even with timeoutms
// 0. Otherwise it is polled every 20 ms.
bool waituntil(const std::function<bool()>& ok, int timeoutms) {
    long deadline = nowms() + timeoutms;
    while (!ok()) {
        if (nowms() >= deadline) return false;
        usleep(20000);
    }
    return true;
}

bool waitfile(const std::string& path, const std::string& text, int timeoutms) {
    return waituntil([&] { return readfile(path).find(text) != std::string::npos; }, timeoutms);
}

// Counts newline characters, so a last line without one is not counted: "a", newline, "b" gives 1.
int countlines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Counts non-overlapping matches: "aa" occurs once in "aaa".
int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
}

// The command name in /proc/pid/stat sits in parentheses and may itself contain ')', so the last
// ')' is used; the state letter follows it after one space. A missing file (reaped, or never
// there) counts as ended, as do states Z and X.
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    auto close = line.rfind(')');
    return close == std::string::npos || line.size() < close + 3 || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
}

// Counts the entries of /proc/pid/fd other than . and ..; -1 when the directory cannot be opened.
int openfds(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// Returns VmRSS from /proc/pid/status in kB, or -1 when the line is absent or the file cannot be
// read.
long rsskb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (in >> word) {
        if (word == "VmRSS:") {
            long kb = -1;
            in >> kb;
            return kb;
        }
    }
    return -1;
}

// Children of pid: the (pid, state) of each process whose parent is pid.
std::vector<std::pair<int, char>> childrenof(pid_t pid) {
    std::vector<std::pair<int, char>> kids;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
        int p = atoi(e->d_name);
        if (p <= 0) continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(in, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // The two fields after the command name are the state letter and the parent pid.
        if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
            kids.emplace_back(p, state);
    }
    closedir(d);
    return kids;
}

// Returns the pid of the first child of pid that is not a zombie, polling every 20 ms; -1 on
// timeout.
int waitchild(pid_t pid, int timeoutms) {
    long deadline = nowms() + timeoutms;
    for (;;) {
        for (auto [kid, state] : childrenof(pid))
            if (state != 'Z') return kid;
        if (nowms() >= deadline) return -1;
        usleep(20000);
    }
}

// Uses one descriptor as both standard input and output, as a connection handed over by a
// superserver would be.
DaemonOptions superserved(int fd) {
    DaemonOptions o;
    o.in = o.out = fd;
    return o;
}

// The lock name comes from the device's last path part: "/dev/ttyS0" gives "/var/lock/LCK..ttyS0".
std::string lockfile(const std::string& device) {
    auto slash = device.rfind('/');
    return "/var/lock/LCK.." + (slash == std::string::npos ? device : device.substr(slash + 1));
}

std::vector<std::string> locktemps(pid_t pid) {
    std::vector<std::string> found;
    std::string prefix = "LCK..TMP" + std::to_string(pid) + ".";
    DIR* d = opendir("/var/lock");
    if (d == nullptr) return found;
    // Matches any file whose name starts with LCK..TMP, the pid and a dot.
    while (dirent* e = readdir(d))
        if (std::string_view(e->d_name).substr(0, prefix.size()) == prefix)
            found.push_back(std::string("/var/lock/") + e->d_name);
    closedir(d);
    return found;
}

bool holdslock(const std::string& device, pid_t pid) {
    char text[16];
    // The pid is right-aligned in ten columns and followed by a newline, eleven bytes in all: pid
    // 42 gives eight spaces, "42" and a newline. A temporary lock file for pid also counts as
    // holding the lock.
    snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return readfile(lockfile(device)) == text || !locktemps(pid).empty();
}

void Daemon::start(const std::vector<std::string>& args, const std::string& logfile,
                   const DaemonOptions& options) {
    logpath = logfile;
    // The wrapper words come first and get the daemon's path and args as their own arguments.
    std::vector<std::string> words = options.wrapper;
    words.push_back(options.binary.empty() ? daemonbinary() : options.binary);
    words.insert(words.end(), args.begin(), args.end());
    ChildOptions o;
    o.in = options.in;
    o.out = options.out;
    // Standard output goes to /dev/null unless a descriptor is given; standard error is appended
    // to logfile unless err is given.
    o.outpath = options.out >= 0 ? "" : "/dev/null";
    o.err = options.err;
    o.errpath = logfile;
    // Always a group of its own, so finish also kills whatever the daemon forked. cleanslate
    // starts it as a shell would.
    o.group = true;
    o.session = options.sessionleader;
    o.cleanslate = true;
    o.env = options.env;
    proc.exec(words, o);
}

std::string Daemon::log() const { return readfile(logpath); }

bool Daemon::waitlog(const std::string& text, int timeoutms) const { return waitfile(logpath, text, timeoutms); }

int Daemon::countlog(const std::string& text) const { return occurrences(log(), text); }

RunResult rundaemon(const std::vector<std::string>& args, int timeoutms) {
    TempDir dir;
    Daemon d;
    d.start(args, dir.file("stderr"));
    RunResult r;
    // finish waits timeoutms, then kills: status is -1 when the daemon had to be killed. The log
    // is read after the reap, so it is complete.
    r.status = d.proc.finish(timeoutms);
    r.log = d.log();
    return r;
}

Client::~Client() { close(); }

void Client::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Each try uses a fresh socket, since a socket whose connect failed is not reused. Retries every
// 20 ms until the daemon listens or the deadline passes; fd is -1 on failure.
bool Client::connect(int port, int timeoutms) {
    long deadline = nowms() + timeoutms;
    for (;;) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        ::close(fd);
        fd = -1;
        if (nowms() >= deadline) return false;
        usleep(20000);
    }
}

bool Client::sendbytes(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. Partial
        // sends continue from off.
        ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += w;
    }
    return true;
}

// The client library's reader takes what the socket holds, status bytes in
// their place; the stream is kept as it came, notice frames and all.
bool Client::pump(int timeoutms) {
    if (fd < 0 || closed) return false;
    pollfd p{fd, CLIENTPOLL, 0};
    if (poll(&p, 1, timeoutms) <= 0) return false;
    // With splitnotices off, notice frames stay in stream.
    reader.splitnotices = false;
    std::vector<ClientEvent> events;
    long before = reader.received;
    int r = clientread(reader, fd, events);
    // Status events go to statuses in arrival order; every other event's text is appended to
    // stream.
    for (const ClientEvent& e : events) {
        if (e.kind == ClientEventKind::status) statuses.push_back(static_cast<StatusCode>(e.code));
        else stream += e.text;
    }
    // A nonzero result from clientread marks the connection closed. pump returns true when bytes
    // arrived or the end was seen.
    if (r != 0) closed = true;
    return r != 0 || reader.received != before;
}

// Statuses come out first in, first out. Returns nullopt when none arrived before the deadline or
// before the connection closed.
std::optional<StatusCode> Client::readstatus(int timeoutms) {
    long deadline = nowms() + timeoutms;
    while (statuses.empty()) {
        long left = deadline - nowms();
        if (left <= 0 || closed) break;
        pump(static_cast<int>(left));
    }
    if (statuses.empty()) return std::nullopt;
    StatusCode b = statuses.front();
    statuses.erase(statuses.begin());
    return b;
}

// Reads until the peer closes or the deadline passes. Returns everything gathered so far and
// empties stream, so the next read starts fresh.
std::string Client::readall(int timeoutms) {
    long deadline = nowms() + timeoutms;
    while (!closed) {
        long left = deadline - nowms();
        if (left <= 0) break;
        pump(static_cast<int>(left));
    }
    std::string s;
    s.swap(stream);
    return s;
}

// Stops once text is in the stream, but returns all of it, including bytes after text.
std::string Client::readuntil(const std::string& text, int timeoutms) {
    long deadline = nowms() + timeoutms;
    while (stream.find(text) == std::string::npos && !closed) {
        long left = deadline - nowms();
        if (left <= 0) break;
        pump(static_cast<int>(left));
    }
    std::string s;
    s.swap(stream);
    return s;
}

// True once the connection is seen closed; false at the deadline.
bool Client::waitclosed(int timeoutms) {
    long deadline = nowms() + timeoutms;
    while (!closed) {
        long left = deadline - nowms();
        if (left <= 0) return false;
        pump(static_cast<int>(left));
    }
    return true;
}

namespace {

// Gives this process a private /dev with a /dev/log of its own; the syslog
// socket's descriptor, or -1 with a reason in why.
int privatedevlog(const TempDir& dir, std::string& why) {
    // The real /dev is bound to olddev first, so its devices stay reachable after the tmpfs covers
    // /dev.
    std::string olddev = dir.file("olddev");
    mkdir(olddev.c_str(), 0755);
    // return why = ..., -1 sets the reason and returns -1 through the comma operator.
    if (mount("/dev", olddev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return why = "bind /dev", -1;
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return why = "tmpfs /dev", -1;
    for (const char* name : {"null", "zero", "urandom", "random", "full", "tty"}) {
        std::string target = std::string("/dev/") + name;
        // Creates an empty file as the mount point for each device bind; if the bind fails, it
        // stays a plain empty file.
        close(open(target.c_str(), O_CREAT | O_WRONLY, 0666));
        mount((olddev + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
    }
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/dev/log");
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return why = "bind /dev/log", -1;
    // Made writable by all, so processes of any user can log to it.
    chmod("/dev/log", 0666);
    return s;
}

constexpr int SKIPPED = 77;

// In the new child: a mount namespace of its own with a private /dev/log.
// The syslog socket, or SKIPPED through _exit with the reason in the skip
// file.
int entersyslogsandbox(const TempDir& dir) {
    auto skip = [&](const std::string& why) {
        // The reason goes to the skip file because the parent cannot see the child's memory; errno
        // is from the step that failed.
        dir.write("skip", why + ": " + strerror(errno));
        _exit(SKIPPED);
    };
    if (unshare(CLONE_NEWNS) != 0) skip("unshare");
    // Mounts are made private recursively, so the tmpfs over /dev stays inside this namespace and
    // does not reach the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) skip("private mounts");
    std::string why;
    int logsock = privatedevlog(dir, why);
    if (logsock < 0) skip(why);
    return logsock;
}

}  // namespace

bool insyslogsandbox(const TempDir& dir, const std::function<void(int)>& body, std::string& skip, int timeoutms) {
    // Removed first, because a skip file left by an earlier run would make this run look skipped.
    unlink(dir.file("skip").c_str());
    Child child;
    child.run([&] {
        body(entersyslogsandbox(dir));
        return 0;
    });
    int st = child.finish(timeoutms);
    skip = "";
    // Counts as skipped only when both the exit code and the skip file say so; a body that exits
    // with the same code alone counts as a failure.
    if (exitcode(st) == SKIPPED && access(dir.file("skip").c_str(), F_OK) == 0) {
        skip = readfile(dir.file("skip"));
        return false;
    }
    // Not a missing facility: the test fails, and its checks show the rest.
    if (st == -1) ADD_FAILURE() << "the syslog sandbox did not end within " << timeoutms << " ms";
    else if (exitcode(st) != 0) ADD_FAILURE() << "the syslog sandbox's child failed, wait status " << st;
    return true;
}

bool withsyslog(const TempDir& dir, const std::function<void(int)>& body, std::string& records,
                std::string& skip, int timeoutms) {
    // Removed first, so records read as empty when the sandbox is skipped.
    unlink(dir.file("syslog").c_str());
    bool ran = insyslogsandbox(
        dir,
        [&](int logsock) {
            // The records are taken as they come, as a system log does:
            // the socket's queue is short, and a record that finds it full
            // waits.
            std::string caught;
            std::atomic<bool> bodyran{false};
            std::thread reader([&] {
                char buf[2048];
                // Once the body has run, until the socket has been quiet
                // for half a second.
                for (;;) {
                    // done is read before polling, so a record sent just as the body ends is still
                    // caught by a later 500 ms poll.
                    bool done = bodyran;
                    pollfd p{logsock, POLLIN, 0};
                    // Polls in 100 ms steps while the body runs; once it has run, the reader stops
                    // at the first 500 ms without a record.
                    int r = poll(&p, 1, done ? 500 : 100);
                    if (r <= 0) {
                        if (done) break;
                        continue;
                    }
                    ssize_t n = recv(logsock, buf, sizeof buf, 0);
                    // Each datagram is one record, ended with a newline.
                    if (n > 0) caught.append(buf, static_cast<std::size_t>(n)) += '\n';
                }
            });
            body(logsock);
            bodyran = true;
            reader.join();
            // Written to a file because the records live in the child; the parent reads the file
            // back after the sandbox ends.
            dir.write("syslog", caught);
        },
        skip, timeoutms);
    records = readfile(dir.file("syslog"));
    return ran;
}

// Starts a daemon on a fresh port, with an init file, users file and accounting file in dir and
// its standard error in dir's stderr, and returns the port. The daemon may not be listening yet,
// so callers connect with retries.
int startdaemon(Daemon& d, const TempDir& dir, const std::string& users) {
    std::string init = dir.write("init", "return -1\n");
    std::string usersfile = dir.write("users", users);
    int port = freeport();
    d.start({"-d", "-p" + std::to_string(port), "-i" + init, "-u" + usersfile, "-l" + dir.file("acct")},
            dir.file("stderr"));
    return port;
}

std::pair<int, int> tcppair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    // On loopback, the connect completes from the backlog before accept runs, so one thread can do
    // both. Returns the accepted end first and the connecting end second.
    listen(l, 1);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = accept(l, nullptr, nullptr);
    ::close(l);
    return {s, c};
}

// Listens on port before the client connects, then accepts that one connection and returns its
// descriptor; the listener is closed.
int acceptone(int port, Client& client) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    client.connect(port);
    int served = accept(l, nullptr, nullptr);
    ::close(l);
    return served;
}

// Each newline in text is preceded by a carriage return, and the frame ends in CR LF: "a",
// newline, "b" gives the prefix, then a, CR, LF, b, CR, LF.
std::string noticeframe(const std::string& text) {
    std::string f = "\x1f\x2f\x42";
    for (char c : text) {
        if (c == '\n') f += '\r';
        f += c;
    }
    f += "\r\n";
    return f;
}

}  // namespace morvextest
