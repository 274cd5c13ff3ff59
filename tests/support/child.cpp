// The test's child processes: see child.h.
#include "support/child.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/harness.h"

namespace morvextest {

namespace {

// Closes every descriptor above 2 whose /proc link reads /dev/ptmx. The directory's own descriptor
// is skipped so readdir keeps working.
void closeptymasters() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return;
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
        int fd = atoi(e->d_name);
        // The buffer is zeroed and readlink gets one byte less than its size, so the link text,
        // which readlink leaves unterminated, ends in a NUL.
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (fd > 2 && fd != self && readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            strcmp(target, "/dev/ptmx") == 0)
            close(fd);
    }
    closedir(d);
}

// In the new child: its descriptors and surroundings as the options say.
void setup(const ChildOptions& o) {
    // setsid also makes the child a group leader, so setpgid is needed only without a session.
    if (o.session) setsid();
    else if (o.group) setpgid(0, 0);
    int devnull = open("/dev/null", O_RDWR);
    // devnull is opened first so it can serve as standard input when none is given.
    dup2(o.in >= 0 ? o.in : devnull, 0);
    if (o.out >= 0) {
        dup2(o.out, 1);
    } else if (!o.outpath.empty()) {
        int fd = open(o.outpath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) dup2(fd, 1);
    }
    if (o.err >= 0) {
        dup2(o.err, 2);
    } else if (!o.errpath.empty()) {
        int fd = open(o.errpath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) dup2(fd, 2);
    }
    // This runs after the standard descriptors are set, so a pty master given as in, out or err is
    // kept; only its copies above 2 are closed.
    if (o.closeptys) closeptymasters();
    if (o.cleanslate) {
        // This also closes devnull and the descriptors given in the options, now that 0 to 2 are
        // copies of them. Signals that cannot be reset simply fail.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < 32; ++sig) signal(sig, SIG_DFL);
    } else if (devnull > 2) {
        close(devnull);
    }
    // putenv keeps the pointer it is given, so each entry is a heap copy that lives until the
    // child execs or ends.
    for (const auto& e : o.env) putenv(strdup(e.c_str()));
}

}  // namespace

int exitcode(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// finish(0) does not wait: a child still running when the object goes is killed and reaped at
// once.
Child::~Child() { finish(0); }

void Child::run(const std::function<int()>& fn, const ChildOptions& options) {
    group_ = options.group || options.session;
    // Flushes stdio buffers so output pending in the test is not written a second time by the
    // child.
    std::fflush(nullptr);
    pid = fork();
    if (pid == 0) {
        setup(options);
        // _exit rather than exit, so the child runs none of the test process's atexit handlers or
        // static destructors.
        _exit(fn());
    }
    // A session leader's group is its own already and may not be changed.
    if (pid > 0 && options.group && !options.session) setpgid(pid, pid);
}

int execwords(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // argv points into the strings in words, so words must live until execvp. execvp returns only
    // on failure, and 127 is the shell's code for a command that could not be run.
    execvp(argv[0], argv.data());
    return 127;
}

void Child::exec(const std::vector<std::string>& words, const ChildOptions& options) {
    // The forked child has its own copy of w, so a capture by reference is enough for its side.
    std::vector<std::string> w = words;
    run([&w] { return execwords(w); }, options);
}

int Child::wait(int timeoutms) {
    if (!running()) return status;
    // On timeout, status stays -1 and reaped_ stays false, so wait can be called again.
    int st = waitexit(pid, timeoutms);
    if (st != -1) {
        status = st;
        reaped_ = true;
    }
    return st;
}

int Child::finish(int timeoutms) {
    if (!running()) return status;
    if (wait(timeoutms) != -1) return status;
    // A session leader may not have made its session yet: the process
    // itself is killed as well as its group.
    if (group_) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // reaped_ is set even if this last wait fails, so the pid is never signalled again. status
    // stays -1, so exitcode gives -1.
    waitexit(pid, 5000);
    reaped_ = true;
    return -1;
}

int Child::stop(int sig, int timeoutms) {
    kill(sig);
    return wait(timeoutms);
}

void Child::kill(int sig) {
    // Once reaped, the pid may belong to another process, so nothing is sent.
    if (running()) ::kill(pid, sig);
}

int Child::exitcode() const { return morvextest::exitcode(status); }

}  // namespace morvextest
