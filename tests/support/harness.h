// Test support: temp folders, free loopback ports, bounded waits, the real
// daemon binary as a child process with its log in a file, and a client that
// reads status bytes as urgent data. Every wait is bounded; every process
// started here is ended by its pid (support/child.h).
#pragma once

#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "client/client.h"
#include "core/core.h"
#include "protocol/protocol.h"
#include "support/child.h"

// Status codes print by name in test messages.
void PrintTo(StatusCode code, std::ostream* os);

namespace morvextest {

// The daemon's own monotonic clock, in milliseconds.
using ::nowms;

// Path of the morvex binary under test and of the source tree.
std::string daemonbinary();
std::string sourcedir();

// A service unit of contrib/systemd: its settings, the last line of a key
// counting.
using Unit = std::map<std::string, std::string>;
Unit readunit(const std::string& name);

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
// Polls ok every 20 ms until it holds or timeoutms has passed.
bool waituntil(const std::function<bool()>& ok, int timeoutms);
// Waits up to timeoutms until the file at path contains text.
bool waitfile(const std::string& path, const std::string& text, int timeoutms);

// Lines (newlines) in text, and occurrences of needle in it.
int countlines(const std::string& text);
int occurrences(const std::string& text, const std::string& needle);

// A process seen from outside: true when pid no longer runs (gone, or a
// zombie); its open descriptors; its resident set in kB (-1 when gone).
bool ended(pid_t pid);
int openfds(pid_t pid);
long rsskb(pid_t pid);

// The (pid, state) of each process whose parent is pid.
std::vector<std::pair<int, char>> childrenof(pid_t pid);
// Waits until pid has a child that is not a zombie; its pid, or -1.
int waitchild(pid_t pid, int timeoutms = 10000);

// The lock file of a device, the temporary files a locker of pid has in
// /var/lock now ("LCK..TMP<pid>." and a random tail), and whether
// /var/lock holds either for pid.
std::string lockfile(const std::string& device);
std::vector<std::string> locktemps(pid_t pid);
bool holdslock(const std::string& device, pid_t pid);

// The daemon as a child process in its own process group, standard error
// to a file, standard input and output from /dev/null unless given.
struct DaemonOptions {
    int in = -1, out = -1;                 // standard input and output; -1: /dev/null
    int err = -1;                          // standard error; -1: the log file
    std::vector<std::string> env;          // extra environment, "NAME=VALUE"
    std::vector<std::string> wrapper;      // words in front of the binary (a checker such as valgrind)
    std::string binary;                    // the daemon program; "": the one under test
    bool sessionleader = false;            // a session of its own (as systemd starts a
                                           // service), not only a process group
};
// Options for a daemon started as a super-server would: fd (an accepted
// connection) as its standard input and output.
DaemonOptions superserved(int fd);

struct Daemon {
    Child proc;
    std::string logpath;

    // Starts the binary with the words given (argument 0 added).
    void start(const std::vector<std::string>& args, const std::string& logfile, const DaemonOptions& options = {});
    pid_t pid() const { return proc.pid; }
    std::string log() const;
    // Waits until the log holds text; true when it did within timeoutms.
    bool waitlog(const std::string& text, int timeoutms = 10000) const;
    // Counts the occurrences of text in the log.
    int countlog(const std::string& text) const;
    // Waits for the exit; the wait status or -1 on time-out.
    int wait(int timeoutms = 10000) { return proc.wait(timeoutms); }
    // Sends sig and waits for the exit; the wait status or -1.
    int stop(int sig = SIGTERM, int timeoutms = 10000) { return proc.stop(sig, timeoutms); }
    void kill(int sig) { proc.kill(sig); }
};

// Runs the daemon to its end (for start-up errors). Returns the wait status
// or -1 when it did not end within timeoutms (it is then killed).
struct RunResult {
    int status = -1;
    std::string log;
};
RunResult rundaemon(const std::vector<std::string>& args, int timeoutms = 10000);

// Starts the standalone daemon with -d on a free port (returned), the users
// file given (written into dir) and an init script that fails every dial.
int startdaemon(Daemon& d, const TempDir& dir, const std::string& users);

// A TCP client of the daemon.
struct Client {
    int fd = -1;
    std::string stream;                // ordinary bytes received and not yet taken
    std::vector<StatusCode> statuses;  // urgent bytes received and not yet taken
    bool closed = false;        // the peer has closed
    ClientStream reader;        // the client library's reading side
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to 127.0.0.1:port, retrying up to timeoutms while refused.
    bool connect(int port, int timeoutms = 5000);
    bool sendbytes(const std::string& bytes);
    // Sends the user name message: the name and its NUL.
    bool sendname(const std::string& name) { return sendbytes(namemessage(name)); }
    // The next status byte (urgent data); none when none came in time or
    // the connection ended without one.
    std::optional<StatusCode> readstatus(int timeoutms = 10000);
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

// Runs body in a child process that has a /dev/log of its own; body gets the
// syslog socket, whose records a thread takes as they come. Returns the
// records caught, one per line. When the machine cannot give such a
// namespace, returns false with the reason in skip; a child that overran
// timeoutms or failed is a failure of the test.
bool withsyslog(const TempDir& dir, const std::function<void(int)>& body, std::string& records,
                std::string& skip, int timeoutms = 120000);
// The same sandbox with the syslog socket left to body alone: it reads the
// records itself, when it likes.
bool insyslogsandbox(const TempDir& dir, const std::function<void(int)>& body, std::string& skip,
                     int timeoutms = 120000);

// A connected loopback TCP pair: the daemon's end, then the client's.
std::pair<int, int> tcppair();
// Accepts one connection of client on 127.0.0.1:port, as a super-server
// would before it hands the connection to the daemon; the served end.
int acceptone(int port, Client& client);

// The notice frame a client sees for text.
std::string noticeframe(const std::string& text);

}  // namespace morvextest
