// Private networks for tests: see netns.h.
#include "support/netns.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvextest {

namespace {

// In the child of inprivatenet: where a skip's reason goes.
std::string skippath;

// Writes why to path and ends the child as "skipped".
[[noreturn]] void skipchild(const std::string& path, const std::string& why) {
    // Neither a failed open nor a short write stops the exit: the child still ends with 77, which
    // inprivatenet in the parent turns into a skip whose reason it reads from this file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, why.data(), why.size());
        (void)w;
        close(fd);
    }
    // _exit rather than exit, so the forked copy of the test process runs no atexit handlers and
    // flushes no stream buffers it shares with the parent.
    _exit(77);
}

// Must be called right after the failing call, before anything else can change errno.
std::string errtext(const std::string& what) { return what + ": " + strerror(errno); }

// Switches the calling thread into a network namespace for its lifetime.
struct InNamespace {
    int home = -1;
    bool ok = false;
    // The thread's own namespace is opened first so the destructor can return to it; ok holds only
    // when that open and the switch both succeeded, and only then does the destructor switch back.
    explicit InNamespace(int nsfd) {
        home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ok = home >= 0 && setns(nsfd, CLONE_NEWNET) == 0;
    }
    ~InNamespace() {
        // Aborting is the only choice left: a thread stranded in the peer's namespace would run
        // all later code against the wrong network.
        if (ok && setns(home, CLONE_NEWNET) != 0) abort();  // a thread lost between hosts
        if (home >= 0) close(home);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
};

}  // namespace

// Only literal addresses are accepted, with no name lookup; IPv4 is tried first, so "::1" fails
// there and fills a sockaddr_in6. ss is zeroed first so the fields not set here are zero.
bool numericaddress(const std::string& text, int port, sockaddr_storage& ss, socklen_t& len) {
    ss = {};
    auto& a4 = reinterpret_cast<sockaddr_in&>(ss);
    auto& a6 = reinterpret_cast<sockaddr_in6&>(ss);
    if (inet_pton(AF_INET, text.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof a4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof a6;
        return true;
    }
    return false;
}

// Runs argv with standard input from /dev/null and both output streams into one pipe, in the
// namespace nsfd when it is not -1. Returns the program's exit code; -1 when the pipe or fork
// fails, the program dies by a signal or it outlives timeoutms.
int runprogram(const std::vector<std::string>& argv, std::string* output, int nsfd,
               int timeoutms) {
    if (argv.empty()) return -1;
    // Everything the child needs is made before the fork.
    std::vector<std::string> paths{argv[0]};
    // A bare name is also tried in the sbin and bin directories, which PATH may lack; "ip" adds
    // "/usr/sbin/ip" through "/bin/ip". A name with a slash is tried only as given.
    if (argv[0].find('/') == std::string::npos)
        for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
            paths.push_back(dir + argv[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    // The copies dup2 makes lack O_CLOEXEC, so only descriptors 1 and 2 reach the program and the
    // originals close at exec.
    if (pipe2(out, O_CLOEXEC) == -1) return -1;
    pid_t pid = fork();
    if (pid == -1) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (pid == 0) {
        // Only the child switches namespace, so the caller's thread stays where it is; 126 and 127
        // both count as failure to the caller.
        if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execvp(args[0], args.data());
        for (const auto& p : paths) execv(p.c_str(), args.data());
        _exit(127);
    }
    // Closing the write end here lets read see end of file once the program and anything it
    // started have closed the pipe.
    close(out[1]);
    long deadline = nowms() + timeoutms;
    std::string text;
    char buf[1024];
    for (;;) {
        long left = deadline - nowms();
        pollfd p{out[0], POLLIN, 0};
        // Each poll gets only what is left of the one deadline; a time-out, a poll error, end of
        // file or a read error ends collection.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (output != nullptr) *output = text;
    // The wait shares the same deadline, never below 0, so the whole call takes at most timeoutms
    // plus the 5000 ms spent reaping a killed child.
    int st = waitexit(pid, static_cast<int>(std::max(0L, deadline - nowms())));
    if (st == -1) {
        kill(pid, SIGKILL);
        waitexit(pid, 5000);
        return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Writes the replacement files in the parent, then forks a child that takes new network, mount and
// host name namespaces, binds the files over /etc, brings up lo, adds net.addresses and runs body.
// The child's exit carries the result: 77 a skip, 0 a pass.
void inprivatenet(const TempDir& dir, const PrivateNet& net, const std::function<void()>& body,
                  int timeoutms) {
    std::string skipfile = dir.file("privatenet.skip");
    // A reason left from an earlier run must not be read as this run's.
    unlink(skipfile.c_str());
    const std::pair<std::string, std::string> files[] = {
        {dir.write("privatenet.hosts",
                   net.hosts.empty() ? "127.0.0.1 localhost\n::1 localhost\n" : net.hosts),
         "/etc/hosts"},
        {dir.write("privatenet.resolv.conf",
                   "nameserver " + net.nameserver + "\noptions " + net.resolveroptions + "\n"),
         "/etc/resolv.conf"},
        {dir.write("privatenet.nsswitch.conf", "hosts: files dns\n"), "/etc/nsswitch.conf"},
    };
    pid_t pid = fork();
    ASSERT_NE(pid, -1) << strerror(errno);
    if (pid == 0) {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0)
            skipchild(skipfile, errtext("unshare"));
        // Making every mount private keeps the binds below from spreading back to the host's mount
        // namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            skipchild(skipfile, errtext("private mounts"));
        // 10 is the length of the name.
        if (sethostname("morvextest", 10) != 0) skipchild(skipfile, errtext("sethostname"));
        for (const auto& [file, target] : files)
            if (mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                skipchild(skipfile, errtext("bind " + target));
        // No name service cache answers in the test's stead.
        struct stat sb {};
        // An empty tmpfs over /run/nscd covers whatever the cache daemon keeps there, but only
        // when the folder exists.
        if (stat("/run/nscd", &sb) == 0 && mount("tmpfs", "/run/nscd", "tmpfs", 0, "mode=0755") != 0)
            skipchild(skipfile, errtext("hide /run/nscd"));
        std::string out;
        if (runprogram({"ip", "link", "set", "lo", "up"}, &out) != 0)
            skipchild(skipfile, "ip link set lo up: " + (out.empty() ? "ip did not run" : out));
        for (const auto& a : net.addresses) {
            std::vector<std::string> cmd{"ip", "addr", "add", a, "dev", "lo"};
            // An address with a colon is IPv6; nodad makes it usable at once instead of after
            // duplicate address detection.
            if (a.find(':') != std::string::npos) cmd.push_back("nodad");
            // The namespace was granted, so a refused address is a test failure, not a skip.
            if (runprogram(cmd, &out) != 0) {
                ADD_FAILURE() << "ip addr add " << a << ": " << out;
                _exit(1);
            }
        }
        // Set just before body, so skipprivatenet and PeerHost::start work only inside it.
        skippath = skipfile;
        body();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = waitexit(pid, timeoutms);
    // The child is killed and reaped before the failure, so no process outlives the test.
    if (st == -1) {
        kill(pid, SIGKILL);
        waitexit(pid, 5000);
        FAIL() << "the private network's child did not end within " << timeoutms << " ms";
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << readfile(skipfile);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "the private network's child failed, wait status " << st;
}

// Reads until want bytes arrived, the peer closed, an error, or ms passed; it never asks for more
// than is missing, so later bytes stay in the socket. The result may be short.
std::string readbytes(int fd, std::size_t want, int ms) {
    std::string got;
    long deadline = nowms() + ms;
    char buf[4096];
    while (got.size() < want) {
        long left = deadline - nowms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

void skipprivatenet(const std::string& why) {
    if (skippath.empty()) abort();  // only inside inprivatenet's body
    skipchild(skippath, why);
}

// Connects to a literal address, bound to from when given (it must be the same family), retrying
// every 20 ms while refused until timeoutms; a blocking descriptor or -1.
int connectfrom(const std::string& from, const std::string& to, int port, int timeoutms) {
    sockaddr_storage dst{}, src{};
    socklen_t dstlen = 0, srclen = 0;
    if (!numericaddress(to, port, dst, dstlen)) return -1;
    if (!from.empty() && (!numericaddress(from, 0, src, srclen) || src.ss_family != dst.ss_family))
        return -1;
    long deadline = nowms() + timeoutms;
    for (;;) {
        int fd = socket(dst.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd == -1) return -1;
        if (!from.empty() && bind(fd, reinterpret_cast<sockaddr*>(&src), srclen) != 0) {
            close(fd);
            return -1;
        }
        int err = 0;
        if (connect(fd, reinterpret_cast<sockaddr*>(&dst), dstlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                long left = std::max(0L, deadline - nowms());
                socklen_t len = sizeof err;
                // A poll time-out counts as ETIMEDOUT; otherwise SO_ERROR yields the connect's
                // outcome, 0 on success.
                if (poll(&p, 1, static_cast<int>(left)) != 1 ||
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = ETIMEDOUT;
            }
        }
        if (err == 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        close(fd);
        // Refused: the listener may still be on its way up.
        if (err != ECONNREFUSED || nowms() >= deadline) return -1;
        usleep(20000);
    }
}

PeerHost::~PeerHost() { stop(); }

// Unshares a new network namespace from this thread, keeps it as nsfd and returns the thread home,
// then builds a veth pair with one end there. Any failing step makes stop undo what was built.
bool PeerHost::start(std::string& why) {
    if (skippath.empty()) {
        why = "a second host is made only inside a private network (inprivatenet)";
        return false;
    }
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 || unshare(CLONE_NEWNET) != 0) {
        why = errtext("unshare");
        if (home >= 0) close(home);
        return false;
    }
    nsfd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (setns(home, CLONE_NEWNET) != 0) abort();  // this thread must come home
    close(home);
    if (nsfd < 0) {
        why = errtext("the peer's namespace");
        return false;
    }
    // ip, a separate process, reaches the peer's namespace through this path to the descriptor
    // held here.
    std::string nspath = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(nsfd);
    // IPv6 addresses stay on a link taken down.
    auto keepaddr = [](const std::string& link) {
        return std::vector<std::string>{"sysctl", "-qw", "net.ipv6.conf." + link + ".keep_addr_on_down=1"};
    };
    // A true first member runs the command in the peer's namespace. The veth must exist before its
    // ends get sysctls and addresses, and addresses come before the neighbour entries.
    const Step steps[] = {
        {false, {"ip", "link", "add", herelink, "address", heremac, "type", "veth", "peer", "name",
                 therelink, "address", theremac, "netns", nspath}},
        {false, keepaddr(herelink)},
        {true, keepaddr(therelink)},
        {false, {"ip", "addr", "add", here4 + "/24", "dev", herelink}},
        {false, {"ip", "addr", "add", here6 + "/64", "dev", herelink, "nodad"}},
        {false, {"ip", "link", "set", herelink, "up"}},
        {true, {"ip", "link", "set", "lo", "up"}},
        {true, {"ip", "addr", "add", there4 + "/24", "dev", therelink}},
        {true, {"ip", "addr", "add", there6 + "/64", "dev", therelink, "nodad"}},
        // Fixed neighbours: with the link down nobody finds the other
        // unreachable, packets just vanish, as on a long path.
        {false, {"ip", "neigh", "replace", there4, "lladdr", theremac, "dev", herelink, "nud", "permanent"}},
        {false, {"ip", "neigh", "replace", there6, "lladdr", theremac, "dev", herelink, "nud", "permanent"}},
    };
    // linkup finishes the peer's side: its link up and its fixed neighbours.
    if (!runsteps(steps, why) || !linkup(why)) {
        stop();
        return false;
    }
    return true;
}

template <std::size_t N>
bool PeerHost::runsteps(const Step (&steps)[N], std::string& why) const {
    for (const auto& s : steps) {
        std::string out;
        if (runprogram(s.cmd, &out, s.there ? nsfd : -1) != 0) {
            why = "";
            for (const auto& w : s.cmd) why += w + " ";
            why += "(" + std::string(s.there ? "there" : "here") + "): " + out;
            return false;
        }
    }
    return true;
}

// fn runs with this thread in the peer's namespace, so sockets it makes belong to the peer; a
// failed switch is a test failure and fn does not run.
void PeerHost::inside(const std::function<void()>& fn) const {
    InNamespace in(nsfd);
    if (!in.ok) {
        ADD_FAILURE() << errtext("setns into the peer");
        return;
    }
    fn();
}

// Only the peer's end goes down; linkup must follow to restore its neighbours.
bool PeerHost::linkdown() { return runprogram({"ip", "link", "set", therelink, "down"}, nullptr, nsfd) == 0; }

bool PeerHost::linkup(std::string& why) {
    // Taking the link down dropped the peer's neighbours.
    const Step steps[] = {
        {true, {"ip", "link", "set", therelink, "up"}},
        {true, {"ip", "neigh", "replace", here4, "lladdr", heremac, "dev", therelink, "nud", "permanent"}},
        {true, {"ip", "neigh", "replace", here6, "lladdr", heremac, "dev", therelink, "nud", "permanent"}},
    };
    return runsteps(steps, why);
}

// nsfd of -1 makes repeated calls, such as the destructor's after a failed start, do nothing;
// deleting herelink removes both veth ends.
void PeerHost::stop() {
    if (nsfd < 0) return;
    runprogram({"ip", "link", "del", herelink});
    close(nsfd);
    nsfd = -1;
}

}  // namespace morvextest
