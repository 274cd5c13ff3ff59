// A site of the real daemon and the modem simulator: see site.h.
#include "support/site.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace morvextest {

// The simulator starts first, and a failure there returns false before any file is written or the
// daemon is launched. A non-empty users field replaces the generated users file whole, so names
// then play no part.
bool Site::start(const std::vector<std::string>& names, modemsim::Config cfg, std::string script,
                 const std::vector<std::string>& extraargs, const std::vector<std::string>& env) {
    if (cfg.devicepath.empty()) cfg.devicepath = dir.file(uniquename("modem"));
    device = cfg.devicepath;
    if (sim.start(cfg) != 0) return false;
    // The default users file admits localhost without identd, then one admitted name per line.
    std::string admitted = "@localhost UNSECURE\n";
    for (const auto& n : names) admitted += n + "\n";
    std::string usersfile = dir.write("users", users.empty() ? admitted : users);
    std::string init = dir.write("init.tcl", script.empty() ? examplescript() : script);
    std::vector<std::string> args{"-d", "-p", std::to_string(port), "-i", init, "-u", usersfile, "-l", accounting};
    args.insert(args.end(), extraargs.begin(), extraargs.end());
    DaemonOptions options;
    // MORVEX_DEVICE comes first, and the caller's env entries follow it.
    options.env = {"MORVEX_DEVICE=" + device};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.wrapper = wrapper;
    options.binary = binary;
    options.sessionleader = sessionleader;
    daemon.start(args, dir.file("daemon.log"), options);
    // Up once the port takes connections; the probe is refused at once, as
    // it sends no name, and costs the listener its one-second pause.
    Client probe;
    if (!probe.connect(port, 10000)) return false;
    probe.close();
    // The site counts as ready only after the refusal is logged and the listener has no child
    // left. That way, nothing from the probe is still running when a test's own call arrives.
    return daemon.waitlog("no permission", 10000) && nochildren(10000);
}

bool Site::startservice(const std::vector<std::string>& names, modemsim::Level2Options opts,
                        const std::string& dialanswer, int dialdelayms) {
    // The service waits until the daemon's log shows "entering level2". The ack timeout is set to
    // 20000 here, replacing whatever opts carried.
    opts.ready = [this] { return relaying(); };
    opts.acktimeoutms = 20000;
    modemsim::Config cfg;
    cfg.dialanswer = dialanswer;
    cfg.dialdelayms = dialdelayms;
    cfg.service = modemsim::level2service(std::move(opts), service);
    return start(names, cfg);
}

bool Site::relaying() const { return daemon.countlog("entering level2") > 0; }

bool Site::dial(Client& c, const std::string& name, int timeoutms) {
    // Evaluation stops at the first failure: a failed connect sends no name, and any status other
    // than MODEMCONNECT, such as BUSY, gives false.
    return c.connect(port, timeoutms) && c.sendname(name) && c.readstatus(timeoutms) == StatusCode::MODEMCONNECT;
}

bool Site::call(Client& c, const std::string& name, int timeoutms) {
    return dial(c, name, timeoutms) && c.sendbytes(std::string(1, KEYSTROKE));
}

std::string Site::waitaccounting(int timeoutms) const {
    // Waits only for the first newline, then returns the whole file, not just that line.
    return waitfile(accounting, "\n", timeoutms) ? accountingtext() : "";
}

pid_t Site::callpid(int timeoutms) const { return waitchild(daemon.pid(), timeoutms); }

pid_t Site::dialpid(int timeoutms) const {
    // The deadline is shared by both waits. For example, with timeoutms 10000 and callpid taking
    // 7000, the dial's child gets 3000; once the deadline has passed, it is waited for with 0.
    long deadline = nowms() + timeoutms;
    pid_t call = callpid(timeoutms);
    if (call <= 0) return -1;
    long left = deadline - nowms();
    return waitchild(call, left > 0 ? static_cast<int>(left) : 0);
}

bool Site::nochildren(int timeoutms) const {
    return waituntil([this] { return childrenof(daemon.pid()).empty(); }, timeoutms);
}

Site::~Site() {
    daemon.stop(SIGTERM, 20000);
    sim.stop();
}

std::string examplescript() { return readfile(sourcedir() + "/examples/init.tcl"); }

std::string poolscript() { return readfile(sourcedir() + "/examples/pool.tcl"); }

std::function<void(modemsim::ServiceIO&)> onkeystroke(std::function<void(modemsim::ServiceIO&)> inner) {
    // Any byte read starts inner. After a hangup or 60 seconds without input, the service returns
    // without ever running inner.
    return [inner](modemsim::ServiceIO& io) {
        long deadline = nowms() + 60000;
        while (!io.hungup() && nowms() < deadline)
            if (!io.read(100).empty()) return inner(io);
    };
}

modemsim::Level2Options pageflow(int count) {
    modemsim::Level2Options opts;
    // Each page is "page N" followed by 300 dots, so about 307 bytes.
    for (int i = 0; i < count; ++i) opts.pages.push_back("page " + std::to_string(i) + std::string(300, '.'));
    opts.pagegapms = 100;
    opts.acktimeoutms = 5000;
    return opts;
}

// The leading blank and trailing @ keep "ann" from matching " anna@host".
int accountinglines(const std::string& text, const std::string& user) { return occurrences(text, " " + user + "@"); }

}  // namespace morvextest
