// See callrun.h.
#include "callrun.h"

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvextest {

std::string callbinary() { return MORVEX_CALL_BINARY; }

// Closing input first lets the program see the end of its input. If it was never waited out, it is
// killed and reaped for up to 5 seconds.
CallRun::~CallRun() {
    endinput();
    if (pid > 0 && status == -1) {
        ::kill(pid, SIGKILL);
        waitexit(pid, 5000);
    }
}

void CallRun::start(const TempDir& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& wrapper) {
    // A write to a program that has already ended must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    // The counter is shared by every CallRun in the process, so runs in one directory get call0,
    // call1 and so on, and never share files.
    static int serial = 0;
    std::string stem = "call" + std::to_string(serial++);
    outpath = dir.file(stem + ".out");
    errpath = dir.file(stem + ".err");
    int p[2];
    // Close-on-exec keeps the write end out of the program; dup2 onto 0 clears the flag for the
    // read end.
    if (pipe2(p, O_CLOEXEC) == -1) abort();
    std::vector<std::string> words = wrapper;
    words.push_back(callbinary());
    words.insert(words.end(), args.begin(), args.end());
    pid = fork();
    if (pid == 0) {
        int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(p[0], 0);
        dup2(out, 1);
        dup2(err, 2);
        // An ignored SIGPIPE would survive exec, so the default is restored for the program.
        signal(SIGPIPE, SIG_DFL);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ::close(p[0]);
    // The parent keeps only the write end, which send writes to.
    input = p[1];
}

bool CallRun::send(const std::string& bytes) {
    // Returns false after endinput or on a short write; with SIGPIPE ignored, writing to an ended
    // program fails instead of killing the test.
    return input >= 0 && ::write(input, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void CallRun::endinput() {
    if (input >= 0) ::close(input);
    input = -1;
}

bool CallRun::wait(int timeoutms) {
    // The status is kept once known, so later calls return at once without waiting again.
    if (status == -1) status = waitexit(pid, timeoutms);
    return status != -1;
}

int CallRun::exitcode() const {
    // Also gives -1 for a program ended by a signal.
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace morvextest
