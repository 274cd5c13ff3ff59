// Under a super-server: started by systemd-socket-activate in inetd mode, the
// daemon serves the one client on descriptors 0 and 1, opens no port, and
// logs to syslog. Syslog records are caught on a /dev/log socket that the
// test owns in a private mount namespace.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/harness.h"

using namespace morvextest;

namespace {

bool exitedwith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Gives this process a private /dev with a /dev/log of its own; the syslog
// socket's descriptor, or -1 with a reason in why.
int privatedevlog(const TempDir& dir, std::string& why) {
    if (unshare(CLONE_NEWNS) != 0) return why = "unshare: " + std::string(strerror(errno)), -1;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why = "private /", -1;
    std::string olddev = dir.file("olddev");
    mkdir(olddev.c_str(), 0755);
    if (mount("/dev", olddev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return why = "bind /dev", -1;
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return why = "tmpfs /dev", -1;
    for (const char* name : {"null", "zero", "urandom", "random", "full", "tty"}) {
        std::string target = std::string("/dev/") + name;
        close(open(target.c_str(), O_CREAT | O_WRONLY, 0666));
        mount((olddev + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
    }
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/dev/log");
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return why = "bind /dev/log", -1;
    chmod("/dev/log", 0666);
    return s;
}

// Runs body in a child process with its own /dev/log; the records it caught
// go to dir/syslog, a reason to skip to dir/skip.
void withsyslog(const TempDir& dir, const std::function<void(int)>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string why;
        int logsock = privatedevlog(dir, why);
        if (logsock < 0) {
            dir.write("skip", why);
            _exit(0);
        }
        body(logsock);
        std::string records;
        char buf[2048];
        for (;;) {
            pollfd p{logsock, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0) break;
            ssize_t n = recv(logsock, buf, sizeof buf, 0);
            if (n <= 0) break;
            records.append(buf, n);
            records += '\n';
        }
        dir.write("syslog", records);
        _exit(0);
    }
    EXPECT_NE(waitexit(pid, 120000), -1);
}

// Starts systemd-socket-activate in inetd mode in front of the daemon.
pid_t socketactivate(int port, const std::vector<std::string>& args, const std::string& errfile) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int err = open(errfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(err, 2);
        std::vector<std::string> words{"systemd-socket-activate", "--inetd", "-l",
                                       "127.0.0.1:" + std::to_string(port), daemonbinary()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

TEST(SuperServer, ServesTheOneClientOnItsDescriptorsAndLogsToSyslog) {
    TempDir dir;
    std::string init = dir.write("init", "return -1\n");
    std::string users = dir.write("users", "");
    int port = freeport();
    int unused = freeport();
    withsyslog(dir, [&](int) {
        pid_t sa = socketactivate(port, {"-d", "-p", std::to_string(unused), "-i", init, "-u", users, "-l",
                                         dir.file("log")},
                                  dir.file("sa.err"));
        Client c;
        std::string result = "connect failed";
        if (c.connect(port)) {
            c.sendname("anna");
            int status = c.readstatus();
            Client other;
            bool listening = other.connect(unused, 300);
            result = "status " + std::to_string(status) + (listening ? " listening" : " nolistener");
        }
        dir.write("result", result);
        usleep(300000);
        kill(-sa, SIGTERM);
        waitexit(sa, 5000);
    });
    if (!readfile(dir.file("skip")).empty()) GTEST_SKIP() << readfile(dir.file("skip"));
    EXPECT_EQ(readfile(dir.file("result")), "status 6 nolistener");
    std::string records = readfile(dir.file("syslog"));
    // LOG_DAEMON with the level, the program name and its pid
    EXPECT_TRUE(std::regex_search(records, std::regex("<31>.*morvex\\[[0-9]+\\]: using initialization file: ")))
        << records;
    EXPECT_TRUE(std::regex_search(records, std::regex("<30>.*morvex\\[[0-9]+\\]: anna@localhost - no permission -")))
        << records;
}

TEST(SuperServer, BadConfigurationGoesToTheClientAsNoticesAndExitsOne) {
    TempDir dir;
    std::string users = dir.write("users", "");
    std::string missing = dir.file("noinit");
    int port = freeport();
    withsyslog(dir, [&](int) {
        // The test accepts the connection itself and hands it over as a
        // super-server would, so the daemon's exit status can be seen.
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(l, 1);
        Client c;
        c.connect(port);
        int served = accept(l, nullptr, nullptr);
        close(l);
        Daemon d;
        d.start({"-i", missing, "-u", users, "-l", dir.file("log")}, dir.file("err"), served, served);
        close(served);
        std::string got = c.readall(30000);
        int st = d.wait(30000);
        dir.write("result", std::to_string(exitedwith(st, 1)) + "\n" + got);
    });
    if (!readfile(dir.file("skip")).empty()) GTEST_SKIP() << readfile(dir.file("skip"));
    std::string result = readfile(dir.file("result"));
    const std::string closing("\x1f\x2f\x42\x00", 4);
    std::string want = "1\n" +
                       noticeframe("Unable to open file '" + missing + "':\nNo such file or directory - exiting !") +
                       closing + noticeframe("Your server configuration is not correct!") + closing +
                       noticeframe("Consult your system administrator!") + closing;
    EXPECT_EQ(result, want);
    std::string records = readfile(dir.file("syslog"));
    EXPECT_NE(records.find("<26>"), std::string::npos) << records;  // LOG_CRIT
    EXPECT_NE(records.find("Unable to open file '" + missing + "': No such file or directory - exiting !"),
              std::string::npos)
        << records;
    EXPECT_NE(records.find("-lFilename\t\tuse filename 'filename' to log clients"), std::string::npos) << records;
    EXPECT_EQ(readfile(dir.file("err")), "") << "nothing goes to standard error under a super-server";
}

}  // namespace
