// What a program the init script starts inherits from the call: standard
// input, output and error and nothing else; never the client's socket, the
// listening socket, the line or the users file. So a program left running
// in the background neither holds the client's connection open after the
// call has ended nor the daemon's port. Standalone, and under a
// super-server that hands the socket in on descriptors 0 and 1 (systemd's
// inetd mode) or 0, 1 and 2 (a classic inetd).
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>

#include <dirent.h>
#include <unistd.h>

#include "support/site.h"

namespace {

using namespace morvextest;

// The script: the line when there is one, a program in the background, its
// pid to the client, then the dial fails two seconds later.
const std::string SCRIPT =
    "if {[info exists env(MORVEX_DEVICE)]} {\n"
    "    if {[MorvexOpenDevice $env(MORVEX_DEVICE) 9600] == -1} { return -1 }\n"
    "}\n"
    "set pid [exec sleep 30 &]\n"
    "MorvexSendToClient \"child $pid.\"\n"
    "MorvexSleep 20\n"
    "return -1\n";

std::string linkof(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

// The descriptors of pid: number and what it refers to.
std::map<int, std::string> descriptors(pid_t pid) {
    std::map<int, std::string> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return fds;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        fds[std::stoi(e->d_name)] = linkof(dir + "/" + e->d_name);
    }
    closedir(d);
    return fds;
}

// True once pid sleeps: it has started, and the files it opens for a
// moment as it starts (the loader its libraries, the C library the
// locale's) are closed again, so what it holds is what it inherited.
bool asleep(pid_t pid) {
    std::string wchan;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/wchan").c_str(), "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f) != nullptr) wchan = buf;
        std::fclose(f);
    }
    return wchan.find("nanosleep") != std::string::npos;
}

// The pid the script reported, once that process runs sleep (before its
// exec it is still a copy of the call's process) and sleeps.
pid_t backgroundchild(Client& c) {
    std::string got = c.readuntil(".", 15000);
    std::size_t at = got.find("child ");
    if (at == std::string::npos) return -1;
    pid_t pid = static_cast<pid_t>(std::stol(got.substr(at + 6)));
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (!waituntil([&] { return linkof(exe).find("sleep") != std::string::npos; }, 5000)) return -1;
    waituntil([&] { return asleep(pid); }, 3000);
    return pid;
}

// Checks what the background child holds, then that the client sees the
// call end while that child still runs; ends the child.
void checkinherited(pid_t child, Client& c, const std::string& device, const std::string& users) {
    ASSERT_GT(child, 0);
    std::map<int, std::string> fds = descriptors(child);
    std::string shown;
    for (const auto& [fd, what] : fds) shown += std::to_string(fd) + " -> " + what + "\n";
    EXPECT_EQ(fds.size(), 3u) << shown;
    for (const auto& [fd, what] : fds) {
        EXPECT_LE(fd, 2) << shown;
        EXPECT_EQ(what.find("socket:"), std::string::npos) << shown;
        if (!device.empty()) {
            EXPECT_NE(what, linkof(device)) << shown;
        }
        EXPECT_NE(what, users) << shown;
    }
    // The call ends two seconds after the report (and a line's hangup):
    // its client sees the close though the background child lives on.
    EXPECT_TRUE(c.waitclosed(15000));
    if (linkof("/proc/" + std::to_string(child) + "/exe").find("sleep") != std::string::npos) kill(child, SIGKILL);
}

TEST(Inherited, AStandaloneCallsProgramsGetNoneOfItsDescriptors) {
    Site site;
    ASSERT_TRUE(site.start({"anna"}, modemsim::Config{}, SCRIPT));
    Client c;
    ASSERT_TRUE(c.connect(site.port) && c.sendname("anna"));
    pid_t child = backgroundchild(c);
    checkinherited(child, c, site.device, site.dir.file("users"));
    EXPECT_TRUE(site.daemon.waitlog("Child exit pid:", 10000)) << site.daemon.log();
}

TEST(Inherited, ASuperServedCallsProgramsGetNotTheSocketOnTheirStandardDescriptors) {
    struct {
        const char* name;
        bool onerr;  // the socket is standard error too
    } rows[] = {{"socket on 0 and 1", false}, {"socket on 0, 1 and 2", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::string init = dir.write("init.tcl", SCRIPT);
        std::string users = dir.write("users", "@localhost UNSECURE\nanna\n");
        int port = freeport();
        Client c;
        int served = acceptone(port, c);
        ASSERT_GE(served, 0);
        DaemonOptions o = superserved(served);
        if (row.onerr) o.err = served;
        Daemon d;
        d.start({"-i", init, "-u", users, "-l", dir.file("acct")}, dir.file("err"), o);
        close(served);
        ASSERT_TRUE(c.sendname("anna"));
        pid_t child = backgroundchild(c);
        checkinherited(child, c, "", users);
        EXPECT_EQ(exitcode(d.wait(15000)), 0);
        EXPECT_TRUE(waitfile(dir.file("acct"), "anna@localhost", 5000));
    }
}

}  // namespace
