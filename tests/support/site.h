// A site: the real daemon standalone on a port of its own, with its own init
// script, users file and accounting file, dialling the modem simulator on a
// device of its own; and what tests look at from outside: the accounting
// lines of one caller, the lock file of a device.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "level2service.h"
#include "modemsim.h"
#include "support/harness.h"

namespace morvextest {

// The byte Site::call sends once the call is up: the caller's first
// keystroke, which a service behind onkeystroke waits for.
constexpr char KEYSTROKE = '*';

struct Site {
    TempDir dir;
    Daemon daemon;
    modemsim::Sim sim;
    std::shared_ptr<modemsim::Level2Log> service = std::make_shared<modemsim::Level2Log>();
    int port = freeport();
    std::string accounting = dir.file("accounting");
    std::string device;
    // Words put in front of the daemon's command line (a checker such as
    // valgrind); the daemon then runs under it.
    std::vector<std::string> wrapper;
    // The daemon program ("" for the one under test), and whether it starts
    // as the leader of a session of its own, as systemd starts a service,
    // rather than of a process group only.
    std::string binary;
    bool sessionleader = false;
    // The users file's text; "" admits every name given to start from
    // localhost without identd.
    std::string users;

    // Starts the simulator (on a fresh device unless cfg names one) and the
    // daemon with -d, MORVEX_DEVICE naming the device. The users file is
    // users, or else admits every name given from localhost without identd;
    // script "" is the example init script. True once the daemon takes calls.
    bool start(const std::vector<std::string>& names, modemsim::Config cfg, std::string script = "",
               const std::vector<std::string>& extraargs = {}, const std::vector<std::string>& env = {});
    // start with the example init script, the dial answered with dialanswer
    // (after dialdelayms) and a level-2 service (into service) that starts
    // once the relay runs.
    bool startservice(const std::vector<std::string>& names, modemsim::Level2Options opts,
                      const std::string& dialanswer = "CONNECT 9600", int dialdelayms = 0);
    // True once the daemon has entered the relay.
    bool relaying() const;
    // Connects as name and waits for MODEMCONNECT.
    bool dial(Client& c, const std::string& name, int timeoutms = 30000);
    // dial, then sends KEYSTROKE.
    bool call(Client& c, const std::string& name, int timeoutms = 30000);
    std::string accountingtext() const { return readfile(accounting); }
    // The accounting text once it holds a line ("" when none came in time).
    std::string waitaccounting(int timeoutms = 30000) const;
    // The process serving the current call (-1 when none came in time).
    pid_t callpid(int timeoutms = 10000) const;
    // The process running the current call's dial, a child of the call's
    // process (-1 when none came in time).
    pid_t dialpid(int timeoutms = 10000) const;
    // True when the listener has no child left, zombies included.
    bool nochildren(int timeoutms = 5000) const;
    ~Site();
};

// The example init script, as a site installs it.
std::string examplescript();
// The example init script for a pool of modems (examples/pool.tcl): it
// takes the first of the devices in MORVEX_POOL (separated by blanks) that
// it can open.
std::string poolscript();

// A service that starts once the caller's first keystroke has come through
// the relay (the call's own sign that the relay runs), then plays inner.
std::function<void(modemsim::ServiceIO&)> onkeystroke(std::function<void(modemsim::ServiceIO&)> inner);
// A level-2 service sending count pages of text, a little apart, so a call
// carries blocks for about count / 10 seconds.
modemsim::Level2Options pageflow(int count);

// Lines of the accounting text whose caller is user (" user@host").
int accountinglines(const std::string& text, const std::string& user);

}  // namespace morvextest
