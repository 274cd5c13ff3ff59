// Reliability test support: see site.h.
#include "site.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace reliability {

using morvextest::nowms;

// Checks ok before sleeping, so a timeout of 0 still tests it once; after the deadline it returns
// false without a last check.
bool waituntil(const std::function<bool()>& ok, int timeoutms) {
    long deadline = nowms() + timeoutms;
    while (!ok()) {
        if (nowms() >= deadline) return false;
        usleep(20000);
    }
    return true;
}

int countlines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    // Counts matches that don't overlap, because each search resumes past the previous match:
    // "aaaa" holds "aa" twice.
    for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
}

int accountinglines(const std::string& text, const std::string& user) {
    // The trailing "@" keeps names apart: " soak1@" does not match a line for soak10.
    return occurrences(text, " " + user + "@");
}

// Counts the entries of /proc/<pid>/fd, skipping "." and "..", and returns -1 when that directory
// can't be opened.
int openfds(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

long rsskb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    // Reads the status file word by word, and the number after "VmRSS:" is the resident set in kB;
    // it returns -1 when that field never appears.
    while (in >> word) {
        if (word == "VmRSS:") {
            long kb = -1;
            in >> kb;
            return kb;
        }
    }
    return -1;
}

bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    // The state letter comes two characters after the last ')', since the command name in
    // parentheses may contain ')'; an unreadable or truncated stat counts as ended, as do Z and X.
    auto close = line.rfind(')');
    return close == std::string::npos || line.size() < close + 3 || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
}

std::string lockfile(const std::string& device) {
    auto slash = device.rfind('/');
    // Only the last path component names the lock, so "/dev/ttyS0" gives "/var/lock/LCK..ttyS0".
    return "/var/lock/LCK.." + (slash == std::string::npos ? device : device.substr(slash + 1));
}

std::string locktemp(pid_t pid) { return "/var/lock/LCK..TMP" + std::to_string(pid); }

bool holdslock(const std::string& device, pid_t pid) {
    char text[16];
    // The lock file holds the pid right-aligned in ten columns plus a newline, so pid 123 is seven
    // blanks, "123", then "\n"; the whole file must equal that text.
    snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    struct stat sb {};
    return morvextest::readfile(lockfile(device)) == text || stat(locktemp(pid).c_str(), &sb) == 0;
}

std::string examplescript() { return morvextest::readfile(morvextest::sourcedir() + "/examples/init.tcl"); }

std::string poolscript() {
    std::string example = examplescript();
    std::size_t dial = example.find("# ---- the dial ----");
    std::size_t reset = example.find("# Reset the modem");
    // An empty script is returned when either marker is missing.
    if (dial == std::string::npos || reset == std::string::npos) return "";
    // Keeps the script up to the dial marker and from the reset marker on, and puts a loop over
    // the pool devices in place of the text between them.
    return example.substr(0, dial) +
           "set opened 0\n"
           "foreach device [split $env(MORVEX_POOL)] {\n"
           "    if {[MorvexOpenDevice $device $speed] != -1} {\n"
           "        set opened 1\n"
           "        break\n"
           "    }\n"
           "}\n"
           "if {!$opened} {\n"
           "    MorvexSendStatus MODEMOPENFAIL\n"
           "    return -1\n"
           "}\n\n" +
           example.substr(reset);
}

bool Site::start(const std::vector<std::string>& names, modemsim::Config cfg, std::string script,
                 const std::vector<std::string>& extraargs, const std::vector<std::string>& env) {
    // The simulator starts first, so the device exists before the daemon's environment names it.
    if (cfg.devicepath.empty()) cfg.devicepath = dir.file(morvextest::uniquename("modem"));
    device = cfg.devicepath;
    if (sim.start(cfg) != 0) return false;
    std::string admitted = "@localhost UNSECURE\n";
    for (const auto& n : names) admitted += n + "\n";
    // A users text that is set replaces the generated list of admitted names.
    std::string usersfile = dir.write("users", users.empty() ? admitted : users);
    std::string init = dir.write("init.tcl", script.empty() ? examplescript() : script);
    std::vector<std::string> args{"-d", "-p", std::to_string(port), "-i", init, "-u", usersfile, "-l", accounting};
    args.insert(args.end(), extraargs.begin(), extraargs.end());
    std::vector<std::string> environment{"MORVEX_DEVICE=" + device};
    environment.insert(environment.end(), env.begin(), env.end());
    // Without a wrapper the harness starts the daemon; with one, the pid from startprocess is
    // stored directly, so stop and log still work.
    if (wrapper.empty()) {
        daemon.start(args, dir.file("daemon.log"), -1, -1, environment);
    } else {
        std::vector<std::string> words = wrapper;
        words.push_back(binary.empty() ? morvextest::daemonbinary() : binary);
        words.insert(words.end(), args.begin(), args.end());
        daemon.logpath = dir.file("daemon.log");
        daemon.pid = startprocess(words, daemon.logpath, environment, sessionleader);
    }
    // Up once the port takes connections; the probe is refused at once, as
    // it sends no name, and costs the listener its one-second pause.
    morvextest::Client probe;
    if (!probe.connect(port, 10000)) return false;
    probe.close();
    // The refused probe logs "no permission", and its child must be reaped before the site counts
    // as up.
    return daemon.waitlog("no permission", 10000) && nochildren(10000);
}

bool Site::call(morvextest::Client& c, const std::string& name, int timeoutms) {
    if (!c.connect(port, timeoutms) || !c.sendname(name)) return false;
    return c.readstatus(timeoutms) == MODEMCONNECT && c.sendbytes(std::string(1, KEYSTROKE));
}

std::function<void(modemsim::ServiceIO&)> onkeystroke(std::function<void(modemsim::ServiceIO&)> inner) {
    return [inner](modemsim::ServiceIO& io) {
        long deadline = nowms() + 60000;
        while (!io.hungup() && nowms() < deadline)
            if (!io.read(100).empty()) return inner(io);
    };
}

// Waits for a child of the listener to appear.
pid_t Site::callpid(int timeoutms) const { return morvextest::waitchild(daemon.pid, timeoutms); }

bool Site::nochildren(int timeoutms) const {
    return waituntil([this] { return morvextest::childrenof(daemon.pid).empty(); }, timeoutms);
}

Site::~Site() {
    // The daemon stops before the simulator, so calls are torn down while the modem still answers.
    daemon.stop(SIGTERM, 20000);
    sim.stop();
}

pid_t startprocess(const std::vector<std::string>& words, const std::string& logfile,
                   const std::vector<std::string>& env, bool session) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    // argv and envp are built before fork, so the child only changes descriptors and signals
    // before exec.
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A group or session of its own lets a signal reach the process's descendants without
        // reaching the test.
        if (session) setsid();
        else setpgid(0, 0);
        int devnull = open("/dev/null", O_RDWR);
        int logfd = open(logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(logfd, 2);
        // Closes every inherited descriptor from 3 to 1023, so the child holds no test sockets or
        // devices.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        sigset_t none;
        sigemptyset(&none);
        // exec keeps the signal mask and ignored signals, so both are reset to defaults here.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < 32; ++sig) signal(sig, SIG_DFL);
        execvpe(argv[0], argv.data(), envp.data());
        // A failed exec exits with 127 without running the test's atexit handlers.
        _exit(127);
    }
    // A session leader's group cannot be changed: it is its own already.
    if (!session) setpgid(pid, pid);
    return pid;
}

modemsim::Level2Options pageflow(int count) {
    modemsim::Level2Options opts;
    // Each page is "page N" followed by 300 dots; with the 100 ms gap, about ten pages pass each
    // second.
    for (int i = 0; i < count; ++i) opts.pages.push_back("page " + std::to_string(i) + std::string(300, '.'));
    opts.pagegapms = 100;
    opts.acktimeoutms = 5000;
    return opts;
}

}  // namespace reliability
