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

// The child turns on debug logging and starts logging under "morvex" before fn runs, so fn's log
// lines land in the log file given as its standard error.
void LineChild::start(const std::string& logfile, const std::function<int()>& fn) {
    logpath = logfile;
    morvextest::ChildOptions o;
    o.errpath = logfile;
    o.closeptys = true;
    proc.run(
        [&fn] {
            settings.debug = 1;
            initlogging("morvex");
            return fn();
        },
        o);
}

// Appends everything read until text appears in the collected output or the deadline passes. An
// empty text never matches, so the loop then ends only on timeout, end of file or a read error
// other than EAGAIN or EINTR.
std::string readuntil(int fd, const std::string& text, int ms) {
    std::string out;
    long end = morvextest::nowms() + ms;
    for (;;) {
        if (!text.empty() && out.find(text) != std::string::npos) return out;
        long left = end - morvextest::nowms();
        if (left <= 0) return out;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        // A poll timeout or interruption just loops back, and the deadline check above ends the
        // wait.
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

// Unlinking first lets the exclusive create succeed over an earlier file or link. A failed create
// aborts the test process.
void LockPath::write(const std::string& content) const {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
    if (fd == -1) abort();
    ssize_t w = ::write(fd, content.data(), content.size());
    (void)w;
    close(fd);
}

pid_t deadpid() {
    morvextest::Child child;
    child.run([] { return 0; });
    child.finish(5000);
    return child.pid;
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

// Each give() writes one byte and each successful take() consumes one. So n gives let exactly n
// takes through, and a locker can pass the start on with give().
bool Gate::take(int timeoutms) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, timeoutms) != 1) return false;
    char b;
    return read(fds[0], &b, 1) == 1;
}

}  // namespace linetest
