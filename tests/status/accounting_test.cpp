// The accounting line: its format to the byte, its append under a lock by
// many processes at once, the file re-created after a deletion, failures
// reported instead of lost; and the line an admitted call leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/core.h"
#include "status/internal.h"
#include "status/status.h"
#include "support/harness.h"

using namespace morvextest;

namespace {

// Tuesday, 5 March 1996, 14:02:11 in the zone CET-1.
constexpr long MARCH5 = 826030931;

// Whether text begins with the shape: '#' a digit, '_' a digit or a blank,
// '%' a letter, '*' any byte, anything else itself.
bool beginswith(const std::string& text, const std::string& shape) {
    if (text.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        unsigned char c = text[i];
        bool ok = shape[i] == '#'   ? isdigit(c)
                  : shape[i] == '_' ? (isdigit(c) || c == ' ')
                  : shape[i] == '%' ? isalpha(c)
                  : shape[i] == '*' ? true
                                    : c == static_cast<unsigned char>(shape[i]);
        if (!ok) return false;
    }
    return true;
}

// The start time as ctime gives it.
const std::string WHEN = "%%% %%% _# ##:##:## ####";

struct FixedZone : ::testing::Test {
    void SetUp() override {
        setenv("TZ", "CET-1", 1);
        tzset();
    }
};

std::string format(long start, long end, int connected, StatusCode status, const char* callerid) {
    char buf[256];
    int n = formataccounting(buf, sizeof buf, start, end, connected, status, callerid);
    return std::string(buf, n);
}

TEST_F(FixedZone, LineFormats) {
    struct {
        long duration;
        int connected;
        StatusCode status;
        std::string want;
    } cases[] = {
        {323, 1, StatusCode::UNSET, "Tue Mar  5 14:02:11 1996       CONNECTED     0:05:23   anna@pc7\n"},
        {5, 1, StatusCode::HANGUP, "Tue Mar  5 14:02:11 1996       CONNECTED     0:00:05   anna@pc7\n"},
        {0, 0, StatusCode::UNSET, "Tue Mar  5 14:02:11 1996             ???     0:00:00   anna@pc7\n"},
        {1, 0, StatusCode::ISDNDISCONNECT, "Tue Mar  5 14:02:11 1996             ???     0:00:01   anna@pc7\n"},
        {0, 0, StatusCode::BUSY, "Tue Mar  5 14:02:11 1996       LINE BUSY     0:00:00   anna@pc7\n"},
        {59, 0, StatusCode::MODEMOPENFAIL, "Tue Mar  5 14:02:11 1996      MODEM BUSY     0:00:59   anna@pc7\n"},
        {37000, 1, StatusCode::UNSET, "Tue Mar  5 14:02:11 1996       CONNECTED    10:16:40   anna@pc7\n"},
        {3600L * 12345, 0, StatusCode::ABORT, "Tue Mar  5 14:02:11 1996         ABORTED  12345:00:00   anna@pc7\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format(MARCH5, MARCH5 + c.duration, c.connected, c.status, "anna@pc7"), c.want);
}

TEST_F(FixedZone, OverlongLineIsCutAndStillEndsItsLine) {
    std::string id(400, 'x');
    std::string line = format(MARCH5, MARCH5, 0, StatusCode::UNSET, id.c_str());
    EXPECT_EQ(line.size(), 255u);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

struct AccountingFixture : FixedZone {
    TempDir dir;
    void SetUp() override {
        FixedZone::SetUp();
        umask(022);
        conn = Connection{};
        conn.callerid = "anna@pc7";
        startclock();
        settings.logfile = dir.file("acct");
    }
};

// The lines of a file; a final fragment without its newline counts too.
std::vector<std::string> linesof(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST_F(AccountingFixture, AppendsAndRecreatesADeletedFile) {
    conn.status = StatusCode::BUSY;
    EXPECT_EQ(logcall(), 0);
    conn.connected = 1;
    EXPECT_EQ(logcall(), 0);
    EXPECT_GE(conn.endtime, conn.starttime);
    auto lines = linesof(readfile(settings.logfile));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("       LINE BUSY     0:00:0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("       CONNECTED     0:00:0"), std::string::npos) << lines[1];

    ASSERT_EQ(unlink(settings.logfile.c_str()), 0);
    EXPECT_EQ(logcall(), 0);
    struct stat st {};
    ASSERT_EQ(stat(settings.logfile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(linesof(readfile(settings.logfile)).size(), 1u);
}

// Twenty calls ending together: twenty whole lines, none mixed with another.
TEST_F(AccountingFixture, TwentyProcessesWritingAtOnceLeaveTwentyWholeLines) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    Child children[20];
    for (int i = 0; i < 20; ++i) {
        children[i].run([&, i] {
            close(gate[1]);
            char b;
            ssize_t r = read(gate[0], &b, 1);  // all start when the gate closes
            (void)r;
            static char id[120];
            snprintf(id, sizeof id, "caller%02d@%s", i, std::string(100, 'a' + i).c_str());
            conn.callerid = id;
            return logcall() == 0 ? 0 : 1;
        });
        ASSERT_GT(children[i].pid, 0);
    }
    close(gate[0]);
    close(gate[1]);
    for (Child& child : children) EXPECT_EQ(exitcode(child.finish(30000)), 0);
    std::string text = readfile(settings.logfile);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto lines = linesof(text);
    EXPECT_EQ(lines.size(), 20u);
    const std::string shape = WHEN + "             ???     0:00:##   caller##@";
    std::set<std::string> callers;
    for (const auto& l : lines) {
        ASSERT_EQ(l.size(), shape.size() + 100) << l;
        ASSERT_TRUE(beginswith(l, shape)) << l;
        std::string id = l.substr(shape.size() - 3, 2);
        EXPECT_EQ(l.substr(shape.size()), std::string(100, 'a' + std::stoi(id))) << l;
        callers.insert(id);
    }
    EXPECT_EQ(callers.size(), 20u);
}

// Standard error into a file while it lives, with the standalone logger.
struct StderrTo {
    int saved = dup(2);
    explicit StderrTo(const std::string& path) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
        settings.superserver = 0;
        initlogging("morvex");
    }
    ~StderrTo() {
        dup2(saved, 2);
        close(saved);
    }
};

// Any local user who can open the file can hold its lock, even through a
// read-only descriptor: the call waits a bounded time, writes its line all
// the same and says that it had no lock. A holder that lets go in time
// costs only the wait.
TEST_F(AccountingFixture, ALockHeldByAnotherIsWaitedForABoundedTime) {
    struct {
        const char* name;
        int holdms;        // how long the other holds the lock
        bool warned;       // the line goes out without the lock
    } cases[] = {
        {"held past the limit", ACCOUNTINGLOCKMS + 4000, true},
        {"let go within the limit", ACCOUNTINGLOCKMS / 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("acct", "");
        int held[2];
        ASSERT_EQ(pipe(held), 0);
        Child holder;
        holder.run([&] {
            int fd = open(settings.logfile.c_str(), O_RDONLY);
            if (fd == -1 || flock(fd, LOCK_EX) == -1) return 1;
            ssize_t w = write(held[1], "x", 1);
            (void)w;
            usleep(static_cast<useconds_t>(c.holdms) * 1000);
            return 0;
        });
        close(held[1]);
        char b;
        ASSERT_EQ(read(held[0], &b, 1), 1);
        close(held[0]);

        std::string logpath = dir.file("stderr");
        long start = nowms(), took = 0;
        int r;
        {
            StderrTo to(logpath);
            r = logcall();
            took = nowms() - start;
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(linesof(readfile(settings.logfile)).size(), 1u);
        std::string log = readfile(logpath);
        std::string warning = "Unable to lock file '" + settings.logfile + "' within " +
                              std::to_string(ACCOUNTINGLOCKMS) + " ms: the line is written without the lock\n";
        EXPECT_EQ(log, c.warned ? warning : "");
        // A bound, not a speed: the wait stops at the limit, with room for
        // a loaded machine.
        EXPECT_LT(took, c.warned ? ACCOUNTINGLOCKMS + 1500 : c.holdms + 1500);
        if (c.warned) {
            EXPECT_GE(took, ACCOUNTINGLOCKMS);
        }
        holder.stop(SIGKILL, 5000);
    }
}

// A line that cannot be written is reported with the line itself, never
// dropped in silence; an unopenable file also tells the client.
TEST_F(AccountingFixture, UnwritableLineIsReported) {
    std::string logpath = dir.file("stderr");
    int fd = open(logpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int saved = dup(2);
    dup2(fd, 2);
    close(fd);
    settings.superserver = 0;
    initlogging("morvex");

    settings.logfile = "/dev/full";
    EXPECT_EQ(logcall(), -1);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    conn.clientfd = pair[0];
    settings.logfile = dir.file("missing/acct");
    EXPECT_EQ(logcall(), -1);  // holds the notice's six seconds
    conn.clientfd = -1;
    close(pair[0]);

    dup2(saved, 2);
    close(saved);
    std::string log = readfile(logpath);
    EXPECT_NE(log.find("Unable to write file '/dev/full': No space left on device"), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to open file '" + settings.logfile + "': No such file or directory - exiting !"),
              std::string::npos)
        << log;
    auto loglines = linesof(log);
    ASSERT_EQ(loglines.size(), 4u) << log;
    for (std::size_t i : {1u, 3u}) {
        EXPECT_EQ(loglines[i].rfind("accounting line lost: ", 0), 0u) << log;
        EXPECT_NE(loglines[i].find("             ???     0:00:0"), std::string::npos) << log;
        EXPECT_NE(loglines[i].find("   anna@pc7"), std::string::npos) << log;
    }

    char notice[512];
    ssize_t n = recv(pair[1], notice, sizeof notice, MSG_DONTWAIT);
    close(pair[1]);
    ASSERT_GT(n, 0);
    std::string want =
        noticeframe("Unable to open file '" + settings.logfile + "':\nNo such file or directory - exiting !");
    EXPECT_EQ(std::string(notice, n).substr(0, want.size()), want);
}

// The lines of path once it holds n of them (or whatever it holds after a
// bounded wait).
std::vector<std::string> waitlines(const std::string& path, std::size_t n) {
    waituntil([&] { return linesof(readfile(path)).size() >= n; }, 10000);
    return linesof(readfile(path));
}


// The real daemon: an admitted call whose init script fails ends through
// teardown with one accounting line; the next call re-creates the file if it
// was deleted meanwhile.
TEST(AccountingDaemon, AdmittedCallsAreAccountedIntoARecreatedFile) {
    TempDir dir;
    std::string init = dir.write("init", "return -1\n");
    std::string usersfile = dir.write("users", "@localhost UNSECURE\nanna\nbob\n");
    std::string acct = dir.file("acct");
    int port = freeport();
    Daemon d;
    d.start({"-d", "-p" + std::to_string(port), "-i" + init, "-u" + usersfile, "-l" + acct}, dir.file("stderr"));

    const std::string shape = WHEN + "  **************     0:00:0#   ";
    std::vector<std::string> callers;
    for (const char* name : {"anna", "bob"}) {
        Client c;
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.sendname(name));
        EXPECT_TRUE(c.waitclosed(15000)) << name;
        for (StatusCode s : c.statuses) EXPECT_NE(s, StatusCode::NOPERMISSION) << name;
        auto lines = waitlines(acct, 1);
        ASSERT_EQ(lines.size(), 1u) << readfile(acct) << d.log();
        EXPECT_TRUE(beginswith(lines[0], shape)) << lines[0];
        callers.push_back(lines[0].substr(std::min(shape.size(), lines[0].size())));
        ASSERT_EQ(unlink(acct.c_str()), 0);
    }
    EXPECT_EQ(callers, (std::vector<std::string>{"anna@localhost", "bob@localhost"}));
    EXPECT_EQ(d.countlog("Child exit pid:"), 2);

    // Re-created readable by its owner and group only.
    Client c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.sendname("anna"));
    EXPECT_TRUE(c.waitclosed(15000));
    EXPECT_EQ(waitlines(acct, 1).size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(acct.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(exitcode(d.stop(SIGTERM)) == 0);
}

}  // namespace
