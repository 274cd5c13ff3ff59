// Under a super-server: started by systemd-socket-activate in inetd mode, the
// daemon serves the one client on descriptors 0 and 1, opens no port, and
// logs to syslog. Syslog records are caught on a /dev/log socket that the
// test owns in a private mount namespace.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/harness.h"

using namespace morvextest;

namespace {


// True when a record of the given priority tag carries the program's name
// with its pid ("morvex[1234]: ") right before text.
bool hasrecord(const std::string& records, const std::string& tag, const std::string& text) {
    for (std::size_t p = records.find(tag); p != std::string::npos; p = records.find(tag, p + 1)) {
        std::size_t end = records.find('\n', p);
        std::string rec = records.substr(p, end - p);
        std::size_t at = rec.find("morvex[");
        if (at == std::string::npos) continue;
        std::size_t close = rec.find("]: ", at);
        if (close == std::string::npos) continue;
        std::string pid = rec.substr(at + 7, close - at - 7);
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (rec.compare(close + 3, text.size(), text) == 0) return true;
    }
    return false;
}

// Starts systemd-socket-activate in inetd mode in front of the daemon, in a
// process group of its own.
void socketactivate(Child& sa, int port, const std::vector<std::string>& args, const std::string& errfile) {
    std::vector<std::string> words{"systemd-socket-activate", "--inetd", "-a", "-l",
                                   "127.0.0.1:" + std::to_string(port), daemonbinary()};
    words.insert(words.end(), args.begin(), args.end());
    ChildOptions o;
    o.errpath = errfile;
    o.group = true;
    sa.exec(words, o);
}

TEST(SuperServer, ServesTheOneClientOnItsDescriptorsAndLogsToSyslog) {
    TempDir dir;
    std::string init = dir.write("init", "return -1\n");
    std::string users = dir.write("users", "");
    int port = freeport();
    int unused = freeport();
    std::string records, skip;
    bool ran = withsyslog(dir, [&](int) {
        Child sa;
        socketactivate(sa, port, {"-d", "-p", std::to_string(unused), "-i", init, "-u", users, "-l", dir.file("log")},
                       dir.file("sa.err"));
        Client c;
        std::string result = "connect failed";
        if (c.connect(port)) {
            c.sendname("anna");
            std::optional<StatusCode> status = c.readstatus();
            Client other;
            bool listening = other.connect(unused, 300);
            result = std::string("status ") + (status ? statusname(*status) : "none") +
                     (listening ? " listening" : " nolistener");
        }
        dir.write("result", result);
        usleep(300000);
        sa.stop(SIGTERM, 5000);
    }, records, skip);
    if (!ran) GTEST_SKIP() << skip;
    EXPECT_EQ(readfile(dir.file("result")), "status NOPERMISSION nolistener");
    // LOG_DAEMON with the level, the program name and its pid
    EXPECT_TRUE(hasrecord(records, "<31>", "using initialization file: " + init)) << records;
    EXPECT_TRUE(hasrecord(records, "<30>", "anna@localhost - no permission -")) << records;
}

TEST(SuperServer, BadConfigurationGoesToTheClientAsNoticesAndExitsOne) {
    TempDir dir;
    std::string users = dir.write("users", "");
    std::string missing = dir.file("noinit");
    int port = freeport();
    std::string records, skip;
    bool ran = withsyslog(dir, [&](int) {
        // The test accepts the connection itself and hands it over as a
        // super-server would, so the daemon's exit status can be seen.
        Client c;
        int served = acceptone(port, c);
        Daemon d;
        d.start({"-i", missing, "-u", users, "-l", dir.file("log")}, dir.file("err"), superserved(served));
        close(served);
        std::string got = c.readall(30000);
        int st = d.wait(30000);
        dir.write("result", std::to_string(exitcode(st) == 1) + "\n" + got);
    }, records, skip);
    if (!ran) GTEST_SKIP() << skip;
    std::string result = readfile(dir.file("result"));
    const std::string closing("\x1f\x2f\x42\x00", 4);
    std::string want = "1\n" +
                       noticeframe("Unable to open file '" + missing + "':\nNo such file or directory - exiting !") +
                       closing + noticeframe("Your server configuration is not correct!") + closing +
                       noticeframe("Consult your system administrator!") + closing;
    EXPECT_EQ(result, want);
    EXPECT_NE(records.find("<26>"), std::string::npos) << records;  // LOG_CRIT
    EXPECT_NE(records.find("Unable to open file '" + missing + "': No such file or directory - exiting !"),
              std::string::npos)
        << records;
    EXPECT_NE(records.find("-lFilename\t\tuse filename 'filename' to log clients"), std::string::npos) << records;
    EXPECT_EQ(readfile(dir.file("err")), "") << "nothing goes to standard error under a super-server";
}

// Every record of a call names the program by its base name, as journalctl
// -t finds it, and carries the call's pid, whichever of the call's processes
// wrote it: the script's records ("Send: ...") too.
TEST(SuperServer, EveryRecordOfACallCarriesTheProgramsNameAndTheCallsPid) {
    TempDir dir;
    std::string init = dir.write("init", "MorvexSendString ATZ\\r\nMorvexSleep 1\nreturn -1\n");
    std::string users = dir.write("users", "@localhost UNSECURE\nanna\n");
    std::string records, skip;
    bool ran = withsyslog(dir, [&](int) {
        Client c;
        int served = acceptone(freeport(), c);
        c.sendname("anna");
        Daemon d;
        d.start({"-d", "-i", init, "-u", users, "-l", dir.file("log")}, dir.file("err"), superserved(served));
        close(served);
        c.waitclosed(20000);
        d.wait(20000);
        dir.write("pid", std::to_string(d.pid()));
    }, records, skip);
    if (!ran) GTEST_SKIP() << skip;
    std::string tag = "morvex[" + readfile(dir.file("pid")) + "]: ";
    std::istringstream lines(records);
    int count = 0;
    for (std::string rec; std::getline(lines, rec); ++count) {
        std::size_t close = rec.find('>');
        EXPECT_TRUE(rec[0] == '<' && close != std::string::npos && rec.compare(close + 1, tag.size(), tag) == 0)
            << rec;
    }
    EXPECT_TRUE(hasrecord(records, "<31>", "Send: ATZ\r")) << records;
    EXPECT_TRUE(hasrecord(records, "<31>", "Child exit pid: " + readfile(dir.file("pid")))) << records;
    EXPECT_GT(count, 8) << records;
}

}  // namespace

namespace {

// A script stuck in a blocking built-in under a super-server: the call's
// process ends the call, the script's process and its command with it, and
// the records reach the system log.
TEST(SuperServer, AStuckScriptIsEndedWithItsRecordsInTheSystemLog) {
    if (system("systemd-socket-activate --help >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    TempDir dir;
    std::string init = dir.write("init", "MorvexSendToClient ready\ncatch {exec sleep 60}\nreturn -1\n");
    std::string users = dir.write("users", "@localhost UNSECURE\nanna\n");
    std::string accounting = dir.write("accounting", "");
    int port = freeport();
    std::string records, skip;
    bool ran = withsyslog(dir, [&](int) {
        Child sa;
        socketactivate(sa, port, {"-i", init, "-u", users, "-l", accounting}, dir.file("sa.err"));
        Client c;
        std::string result = "no call";
        if (c.connect(port) && c.sendname("anna") && c.readuntil("ready", 20000) == "ready") {
            pid_t call = waitchild(sa.pid);
            pid_t dialer = call > 0 ? waitchild(call) : -1;
            pid_t command = dialer > 0 ? waitchild(dialer) : -1;
            if (command > 0) {
                kill(call, SIGTERM);
                std::string got = c.readall(20000);
                bool gone = waituntil([&] { return ended(call); }, 20000);
                result = std::string(got == noticeframe("Server killed !\n") + std::string("\x1f\x2f\x42\x00", 4)
                                         ? "notice"
                                         : "no notice") +
                         (gone ? " ended" : " running") + (ended(command) ? " command ended" : " command running");
                if (!ended(command)) kill(command, SIGKILL);
            }
        }
        dir.write("result", result);
        sa.stop(SIGTERM, 5000);
    }, records, skip);
    if (!ran) GTEST_SKIP() << skip;
    EXPECT_EQ(readfile(dir.file("result")), "notice ended command ended");
    EXPECT_TRUE(hasrecord(records, "<30>", "call ended: anna@localhost ???")) << records;
    EXPECT_EQ(countlines(readfile(accounting)), 1);
}

}  // namespace
