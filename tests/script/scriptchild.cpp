// Support for the dial scripting tests: see scriptchild.h.
#include "scriptchild.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/wait.h>
#include <tcl.h>
#include <unistd.h>

#include "core/core.h"
#include "script/internal.h"
#include "script/script.h"
#include "support/harness.h"

namespace scripttest {

namespace {

constexpr char FIELD = '\x1f';
constexpr char RECORD = '\x1e';

void writeall(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
    }
}

}  // namespace

ChildRun runinchild(const std::function<void()>& body, const ChildOptions& options) {
    morvextest::TempDir dir;
    std::string logpath = dir.file("log");
    std::string outpath = dir.file("out");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int logfd = open(logpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        int outfd = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        dup2(logfd, 2);
        dup2(outfd, 1);
        settings.debug = 1;
        settings.logfile = options.accounting;
        initlogging("morvex");
        conn.clientfd = options.clientfd;
        if (openwakepipe() == -1) _exit(3);
        body();
        _exit(0);
    }
    ChildRun run;
    if (options.during) options.during(pid, logpath);
    run.status = morvextest::waitexit(pid, options.timeoutms);
    if (run.status == -1) {
        kill(pid, SIGKILL);
        morvextest::waitexit(pid, 5000);
    }
    run.log = morvextest::readfile(logpath);
    run.out = morvextest::readfile(outpath);
    return run;
}

bool waitfile(const std::string& path, const std::string& text, int timeoutms) {
    long deadline = morvextest::nowms() + timeoutms;
    for (;;) {
        if (morvextest::readfile(path).find(text) != std::string::npos) return true;
        if (morvextest::nowms() >= deadline) return false;
        usleep(20000);
    }
}

void makeinterp() {
    conn.interp = Tcl_CreateInterp();
    setvariables();
    createcommands();
}

void evalprint(const std::string& script) {
    int code = Tcl_Eval(conn.interp, script.c_str());
    writeall(1, std::to_string(code) + FIELD + Tcl_GetStringResult(conn.interp) + RECORD);
}

void report(const std::string& text) { writeall(1, std::string("0") + FIELD + text + RECORD); }

std::vector<Record> records(const std::string& out) {
    std::vector<Record> all;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = out.find(RECORD, start);
        if (end == std::string::npos) break;
        std::string rec = out.substr(start, end - start);
        std::size_t f = rec.find(FIELD);
        Record r;
        r.code = std::atoi(rec.substr(0, f).c_str());
        r.result = f == std::string::npos ? "" : rec.substr(f + 1);
        all.push_back(r);
        start = end + 1;
    }
    return all;
}

std::string notaninteger(const std::string& word) {
    return "expected integer but got \"" + word + "\"";
}

}  // namespace scripttest
