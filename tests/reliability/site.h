// Pieces shared by the reliability tests: a site (the real daemon with its
// own port, accounting file and modem simulator on a device of its own), and
// what the tests look at from outside: a process's descriptors and memory,
// the accounting lines of one caller, the lock file of a device.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "level2service.h"
#include "modemsim.h"
#include "support/harness.h"

namespace reliability {

constexpr int MODEMCONNECT = 1;
constexpr int NOPERMISSION = 6;
constexpr int MODEMOPENFAIL = 8;
constexpr int HANGUP = 9;

// Polls ok every 20 ms until it holds or timeoutms has passed.
bool waituntil(const std::function<bool()>& ok, int timeoutms);

// Lines of the accounting text whose caller is user (the line ends in
// " user@host").
int accountinglines(const std::string& text, const std::string& user);
int countlines(const std::string& text);
// Occurrences of needle in text.
int occurrences(const std::string& text, const std::string& needle);

// The open descriptors of pid, its resident set in kB (-1 when gone).
int openfds(pid_t pid);
long rsskb(pid_t pid);
// True when pid no longer runs (gone, or a zombie).
bool ended(pid_t pid);

// The lock file of a device and the temporary file a locker of pid makes.
std::string lockfile(const std::string& device);
std::string locktemp(pid_t pid);
// True when /var/lock holds a lock file or temporary file of pid.
bool holdslock(const std::string& device, pid_t pid);

// The example init script, as a site installs it.
std::string examplescript();
// The example init script for a pool of modems: it takes the first of the
// devices in MORVEX_POOL (separated by blanks) that it can open.
std::string poolscript();

// A standalone daemon dialling its own modem simulator. The users file
// admits every name given from localhost without identd.
struct Site {
    morvextest::TempDir dir;
    morvextest::Daemon daemon;
    modemsim::Sim sim;
    std::shared_ptr<modemsim::Level2Log> service = std::make_shared<modemsim::Level2Log>();
    int port = morvextest::freeport();
    std::string accounting = dir.file("accounting");
    std::string device;
    // Words put in front of the daemon's command line (a checker such as
    // valgrind); the daemon then runs under it.
    std::vector<std::string> wrapper;
    // With a wrapper: the daemon program ("" for the one under test), and
    // whether it starts as the leader of a session of its own, as systemd
    // starts a service, rather than of a process group only.
    std::string binary;
    bool sessionleader = false;
    // The users file; "" admits every name given to start from localhost
    // without identd.
    std::string users;

    // Starts the simulator (on a fresh device unless cfg names one) and the
    // daemon with -d; script "" is the example init script. False when
    // either did not come up.
    bool start(const std::vector<std::string>& names, modemsim::Config cfg, std::string script = "",
               const std::vector<std::string>& extraargs = {}, const std::vector<std::string>& env = {});
    // Connects, sends name, waits for MODEMCONNECT and sends KEYSTROKE.
    bool call(morvextest::Client& c, const std::string& name, int timeoutms = 30000);
    std::string accountingtext() const { return morvextest::readfile(accounting); }
    // The process serving the current call (-1 when none came in time).
    pid_t callpid(int timeoutms = 10000) const;
    // True when the listener has no child left, zombies included.
    bool nochildren(int timeoutms = 5000) const;
    ~Site();
};

// Starts words as a process in its own group (its own session when
// session is set), standard error appended to logfile, standard input and
// output from /dev/null, extra environment "NAME=VALUE". Its pid.
pid_t startprocess(const std::vector<std::string>& words, const std::string& logfile,
                   const std::vector<std::string>& env, bool session = false);

// A service that starts once the caller's first keystroke has come through
// the relay (the call's own sign that the relay runs), then plays inner.
// Site::call sends that keystroke.
std::function<void(modemsim::ServiceIO&)> onkeystroke(std::function<void(modemsim::ServiceIO&)> inner);
constexpr char KEYSTROKE = '*';

// A level-2 service sending count pages of text, a little apart, so a call
// carries blocks for about count / 10 seconds.
modemsim::Level2Options pageflow(int count);

}  // namespace reliability
