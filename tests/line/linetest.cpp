// Helpers for the serial-line tests: see linetest.h.
#include "linetest.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/core.h"
#include "line/line.h"
#include "support/harness.h"

namespace linetest {

Child::~Child() {
    if (pid > 0 && status == -1) {
        ::kill(pid, SIGKILL);
        morvextest::waitexit(pid, 5000);
    }
}

void Child::start(const std::string& logfile, const std::function<int()>& fn) {
    logpath = logfile;
    pid = fork();
    if (pid == 0) {
        // A pty master inherited from the test process (the simulator's)
        // would keep the line up when the modem drops its carrier.
        if (DIR* d = opendir("/proc/self/fd")) {
            int self = dirfd(d);
            while (dirent* e = readdir(d)) {
                int fd = atoi(e->d_name);
                char target[64] = {};
                std::string link = std::string("/proc/self/fd/") + e->d_name;
                if (fd > 2 && fd != self &&
                    readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                    strcmp(target, "/dev/ptmx") == 0)
                    close(fd);
            }
            closedir(d);
        }
        int fd = open(logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
        settings.debug = 1;
        initlogging("morvex");
        int r = fn();
        _exit(r);
    }
}

int Child::wait(int timeoutms) {
    if (pid <= 0) return -1;
    if (status != -1) return status;
    status = morvextest::waitexit(pid, timeoutms);
    if (status == -1) {
        ::kill(pid, SIGKILL);
        status = morvextest::waitexit(pid, 5000);
        return -1;
    }
    return status;
}

std::string Child::log() const { return morvextest::readfile(logpath); }

bool Child::waitlog(const std::string& text, int timeoutms) const {
    long end = morvextest::nowms() + timeoutms;
    for (;;) {
        if (log().find(text) != std::string::npos) return true;
        if (morvextest::nowms() >= end) return false;
        usleep(20000);
    }
}

int exitcode(int status) {
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readuntil(int fd, const std::string& text, int ms) {
    std::string out;
    long end = morvextest::nowms() + ms;
    for (;;) {
        if (!text.empty() && out.find(text) != std::string::npos) return out;
        long left = end - morvextest::nowms();
        if (left <= 0) return out;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r <= 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return out;
    }
}

std::string readfor(int fd, int ms) { return readuntil(fd, "", ms); }

LockPath::LockPath(const std::string& device) : path(lockname(device.c_str())) {}

LockPath::~LockPath() { unlink(path.c_str()); }

bool LockPath::exists() const {
    struct stat sb {};
    return lstat(path.c_str(), &sb) == 0;
}

std::string LockPath::content() const { return morvextest::readfile(path); }

void LockPath::write(const std::string& content) const {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
    if (fd == -1) abort();
    ssize_t w = ::write(fd, content.data(), content.size());
    (void)w;
    close(fd);
}

pid_t deadpid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    morvextest::waitexit(p, 5000);
    return p;
}

Gate::Gate() {
    if (pipe(fds) == -1) abort();
}

Gate::~Gate() {
    close(fds[0]);
    close(fds[1]);
}

void Gate::give() {
    char b = 1;
    ssize_t w = ::write(fds[1], &b, 1);
    (void)w;
}

bool Gate::take(int timeoutms) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, timeoutms) != 1) return false;
    char b;
    return read(fds[0], &b, 1) == 1;
}

}  // namespace linetest
