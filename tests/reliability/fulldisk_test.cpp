// The accounting file on a tiny file system that fills up: the daemon runs
// under a super-server in a private mount namespace with its own syslog
// socket. A line that does not fit is reported at LOG_CRIT, the call still
// ends through its teardown, and the lines already in the file stay whole:
// no half line is left at its end.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <csignal>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/site.h"

namespace {

using namespace morvextest;

// A listening socket on 127.0.0.1: the port in port.
int listenon(int& port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// One call served the super-server way: the daemon gets the accepted
// connection as its standard input and output. Its wait status, or -1.
int supercall(const morvextest::TempDir& dir, const std::vector<std::string>& args, const std::string& name) {
    int port = 0;
    int l = listenon(port);
    if (l < 0) return -1;
    Client c;
    if (!c.connect(port)) return -1;
    int s = accept(l, nullptr, nullptr);
    close(l);
    morvextest::Daemon d;
    d.start(args, dir.file("stderr"), superserved(s));
    close(s);
    c.sendname(name);
    c.waitclosed(20000);
    return d.wait(20000);
}

TEST(FullDisk, ALineThatDoesNotFitIsReportedAndLeavesNoHalfLine) {
    morvextest::TempDir dir;
    std::string init = dir.write("init", "return -1\n");
    std::string users = dir.write("users", "@localhost UNSECURE\nanna\n");
    std::string disk = dir.file("disk");
    mkdir(disk.c_str(), 0755);
    std::string acct = disk + "/accounting";
    // The page of the file holds this, leaving room for one call's line
    // (70 bytes) and part of a second one.
    std::string earlier;
    while (earlier.size() < 4096 - 110) earlier += "earlier line " + std::to_string(earlier.size()) + "\n";

    std::string records, skip;
    bool ran = morvextest::withsyslog(dir, [&](int) {
        std::string result;
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k,mode=0755") != 0) {
            dir.write("result", std::string("mount: ") + strerror(errno));
            return;
        }
        morvextest::TempDir scratch;
        int f = open(acct.c_str(), O_WRONLY | O_CREAT, 0644);
        ssize_t w = write(f, earlier.data(), earlier.size());
        close(f);
        // The rest of the file system taken by another file.
        int g = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        char block[512] = {};
        while (write(g, block, sizeof block) > 0) {
        }
        close(g);
        std::vector<std::string> args{"-d", "-i", init, "-u", users, "-l", acct};
        for (int call = 0; call < 3; ++call) {
            int st = supercall(dir, args, "anna");
            result += "call " + std::to_string(call) + ": " +
                      (st != -1 && WIFEXITED(st) ? "exit " + std::to_string(WEXITSTATUS(st)) : "no exit") + "\n";
        }
        result += "written " + std::to_string(w) + "\n";
        dir.write("result", result);
        dir.write("accounting", morvextest::readfile(acct));
        umount(disk.c_str());
    }, records, skip);
    if (!ran) GTEST_SKIP() << skip;
    std::string result = morvextest::readfile(dir.file("result"));
    ASSERT_EQ(result.rfind("call 0", 0), 0u) << result;
    // Every call ended through its teardown.
    EXPECT_EQ(result, "call 0: exit 0\ncall 1: exit 0\ncall 2: exit 0\nwritten " + std::to_string(earlier.size()) +
                          "\n");
    std::string text = morvextest::readfile(dir.file("accounting"));
    ASSERT_GE(text.size(), earlier.size());
    EXPECT_EQ(text.substr(0, earlier.size()), earlier);
    // The first call's line fitted; nothing else was added, not even part
    // of a line.
    std::string added = text.substr(earlier.size());
    EXPECT_EQ(countlines(added), 1) << added;
    EXPECT_EQ(accountinglines(added, "anna"), 1) << added;
    EXPECT_EQ(added.back(), '\n') << added;
    // The two lines that did not fit: LOG_DAEMON | LOG_CRIT, with the line.
    EXPECT_EQ(occurrences(records, "<26>"), 4) << records;
    EXPECT_EQ(occurrences(records, "Unable to write file '" + acct + "': No space left on device"), 2) << records;
    EXPECT_EQ(occurrences(records, "accounting line lost: "), 2) << records;
    EXPECT_EQ(occurrences(records, "Child exit pid:"), 3) << records;
}

}  // namespace
