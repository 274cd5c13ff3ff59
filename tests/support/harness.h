// Test support: temp folders, free loopback ports, the real daemon binary as a
// child process with its log in a file, and a client that reads status bytes
// as urgent data. Every wait is bounded; every process started here is ended
// by its pid.
#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/core.h"

namespace morvextest {

// The daemon's own monotonic clock, in milliseconds.
using ::nowms;

// Path of the morvex binary under test and of the source tree.
std::string daemonbinary();
std::string sourcedir();

// A fresh folder, removed with everything in it at the end.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    // Writes name with content (mode 0644) and returns its path.
    std::string write(const std::string& name, const std::string& content) const;
};

std::string readfile(const std::string& path);
// A TCP port on 127.0.0.1 that was free a moment ago.
int freeport();
// A name unique to this test process (for device names and lock files).
std::string uniquename(const std::string& stem);

// Waits for pid to end, at most timeoutms. Its wait status, or -1 when it
// did not end in time (it is then still running).
int waitexit(pid_t pid, int timeoutms);

// The (pid, state) of each process whose parent is pid.
std::vector<std::pair<int, char>> childrenof(pid_t pid);
// Waits until pid has a child that is not a zombie; its pid, or -1.
int waitchild(pid_t pid, int timeoutms = 10000);

// The daemon as a child process in its own process group, standard error
// to a file, standard input and output from /dev/null unless given.
struct Daemon {
    pid_t pid = -1;
    std::string logpath;
    int status = -1;  // wait status once it ended

    Daemon() = default;
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts the binary with the words given (argument 0 added); stdinfd and
    // stdoutfd replace /dev/null when >= 0. Extra environment "NAME=VALUE".
    void start(const std::vector<std::string>& args, const std::string& logfile,
               int stdinfd = -1, int stdoutfd = -1, const std::vector<std::string>& env = {});
    std::string log() const;
    // Waits until the log holds text; true when it did within timeoutms.
    bool waitlog(const std::string& text, int timeoutms = 10000) const;
    // Counts the occurrences of text in the log.
    int countlog(const std::string& text) const;
    // Waits for the exit; the wait status or -1 on time-out.
    int wait(int timeoutms = 10000);
    // Sends sig and waits for the exit; the wait status or -1.
    int stop(int sig = SIGTERM, int timeoutms = 10000);
    void kill(int sig);
};

// Runs the daemon to its end (for start-up errors). Returns the wait status
// or -1 when it did not end within timeoutms (it is then killed).
struct RunResult {
    int status = -1;
    std::string log;
};
RunResult rundaemon(const std::vector<std::string>& args, int timeoutms = 10000);

// A TCP client of the daemon.
struct Client {
    int fd = -1;
    std::string stream;         // ordinary bytes received and not yet taken
    std::vector<int> statuses;  // urgent bytes received and not yet taken
    bool closed = false;        // the peer has closed
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to 127.0.0.1:port, retrying up to timeoutms while refused.
    bool connect(int port, int timeoutms = 5000);
    bool sendbytes(const std::string& bytes);
    // Sends the user name message: the name and its NUL.
    bool sendname(const std::string& name) { return sendbytes(name + std::string(1, '\0')); }
    // The next status byte (urgent data), or -1 when none came in time or
    // the connection ended without one.
    int readstatus(int timeoutms = 10000);
    // Ordinary stream bytes until the peer closes or timeoutms passes.
    std::string readall(int timeoutms = 10000);
    // Ordinary stream bytes until text has arrived (or the time is up).
    std::string readuntil(const std::string& text, int timeoutms = 10000);
    // True when the peer closed within timeoutms (ordinary bytes are read and dropped).
    bool waitclosed(int timeoutms = 10000);
    void close();
    // Waits up to timeoutms for anything from the peer and takes it in.
    // False when nothing came.
    bool pump(int timeoutms);
};

// Runs body in a child process that has a /dev/log of its own (a private
// mount namespace); body gets the syslog socket. Returns the records caught,
// one per line. When the machine cannot give such a namespace, returns false
// with the reason in skip.
bool withsyslog(const TempDir& dir, const std::function<void(int)>& body, std::string& records,
                std::string& skip, int timeoutms = 120000);

// A connected loopback TCP pair: the daemon's end, then the client's.
std::pair<int, int> tcppair();
// Accepts one connection of client on 127.0.0.1:port, as a super-server
// would before it hands the connection to the daemon; the served end.
int acceptone(int port, Client& client);

// The notice frame a client sees for text.
std::string noticeframe(const std::string& text);

}  // namespace morvextest
