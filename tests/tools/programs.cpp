// See programs.h.
#include "programs.h"

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace morvextest {

namespace {

// Fresh output files in dir for one run of a program.
void outputfiles(const TempDir& dir, const std::string& stem, std::string& out, std::string& err) {
    // One counter for every stem and every run in the test process, so each run gets its own pair
    // of files, such as call0 and then check1.
    static int serial = 0;
    std::string name = stem + std::to_string(serial++);
    out = dir.file(name + ".out");
    err = dir.file(name + ".err");
}

}  // namespace

std::string callbinary() { return MORVEX_CALL_BINARY; }

void CallRun::start(const TempDir& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& wrapper) {
    // A write to a program that has already ended must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    outputfiles(dir, "call", outpath, errpath);
    int p[2];
    // With O_CLOEXEC no program started later keeps the write end open, which would hold back end
    // of file after endinput; a failed pipe aborts the test process.
    if (pipe2(p, O_CLOEXEC) == -1) abort();
    std::vector<std::string> words = wrapper;
    words.push_back(callbinary());
    words.insert(words.end(), args.begin(), args.end());
    ChildOptions o;
    o.in = p[0];
    o.outpath = outpath;
    o.errpath = errpath;
    o.cleanslate = true;
    proc.exec(words, o);
    ::close(p[0]);
    input = p[1];
}

bool CallRun::send(const std::string& bytes) {
    // One write with no retry: a short write counts as failure, and so does any send after
    // endinput.
    return input >= 0 && ::write(input, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void CallRun::endinput() {
    if (input >= 0) ::close(input);
    input = -1;
}

CheckRun runcheck(const TempDir& dir, const std::vector<std::string>& args, int timeoutms) {
    std::string outpath, errpath;
    outputfiles(dir, "check", outpath, errpath);
    std::vector<std::string> words{MORVEX_CHECK_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    ChildOptions o;
    o.outpath = outpath;
    o.errpath = errpath;
    Child proc;
    proc.exec(words, o);
    CheckRun run;
    // -1 means the wait ran out: stop sends SIGTERM, and SIGKILL if that fails, and exitcode stays
    // -1 so the caller sees the overrun.
    if (proc.wait(timeoutms) == -1) {
        // Overran: ended, and reported as no exit status.
        proc.stop(SIGTERM, 40000);
        proc.finish(0);
    } else {
        run.exitcode = proc.exitcode();
    }
    // Read only after the program has ended or been stopped, so the files hold all it wrote.
    run.out = readfile(outpath);
    run.err = readfile(errpath);
    return run;
}

}  // namespace morvextest
