// See check_run.h.
#include "check_run.h"

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvextest {

// Runs morvex-check in a forked child with standard input from /dev/null and standard output and
// error in files named from a static counter (check0, check1, ...), so each call in one TempDir
// gets its own pair. A failed execv exits 127. When waitexit returns -1 at the deadline, the child
// gets SIGTERM with up to 40 s to end, then SIGKILL, and exitcode stays -1. A death by signal also
// leaves -1. Both files are read after the wait.
CheckRun runcheck(const TempDir& dir, const std::vector<std::string>& args, int timeoutms) {
    static int serial = 0;
    std::string stem = "check" + std::to_string(serial++);
    std::string outpath = dir.file(stem + ".out");
    std::string errpath = dir.file(stem + ".err");
    std::vector<std::string> words{MORVEX_CHECK_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    CheckRun run;
    int status = waitexit(pid, timeoutms);
    if (status == -1) {
        // Overran: ended, and reported as no exit status.
        kill(pid, SIGTERM);
        if (waitexit(pid, 40000) == -1) {
            kill(pid, SIGKILL);
            waitexit(pid, 5000);
        }
    } else if (WIFEXITED(status)) {
        run.exitcode = WEXITSTATUS(status);
    }
    run.out = readfile(outpath);
    run.err = readfile(errpath);
    return run;
}

}  // namespace morvextest
