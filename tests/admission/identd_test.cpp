// Identd confirmation, in private networks of the test's own: against a
// real identd (oidentd) with the client running as another user, against a
// scripted identd for the answers a real one does not give, and the caller
// identity for hosts without a name or with a very long one.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>

#include "admission/admission.h"
#include "admission/internal.h"
#include "admission/fixture.h"
#include "core/core.h"
#include "support/harness.h"
#include "support/netns.h"

using namespace morvextest;
using namespace admissiontest;

namespace {

enum class Identd { ANSWER, SPLIT, SILENT, ENDLESS };

// An identd on 127.0.0.1:113 of the current namespace that answers every
// query as told and appends each query it got to a file.
struct FakeIdentd {
    Child proc;
    std::string querypath;
    FakeIdentd(const TempDir& dir, Identd mode, const std::string& answer) : querypath(dir.file("queries")) {
        close(open(querypath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        int l = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback("127.0.0.1", 113);
        if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0) {
            close(l);
            return;
        }
        proc.run([&] {
            serve(l, mode, answer);
            return 0;
        });
        close(l);
    }
    // The identd's loop: one query per connection, answered as told.
    void serve(int l, Identd mode, const std::string& answer) const {
        signal(SIGPIPE, SIG_IGN);
        for (;;) {
            int c = accept(l, nullptr, nullptr);
            if (c < 0) continue;
            std::string query;
            char ch;
            pollfd p{c, POLLIN, 0};
            while (query.size() < 100 && poll(&p, 1, 5000) == 1 && read(c, &ch, 1) == 1) {
                query += ch;
                if (ch == '\n') break;
            }
            int q = open(querypath.c_str(), O_WRONLY | O_APPEND);
            ssize_t w = write(q, query.data(), query.size());
            close(q);
            if (mode == Identd::ANSWER) {
                w = write(c, answer.data(), answer.size());
            } else if (mode == Identd::SPLIT) {
                std::size_t half = answer.size() / 2;
                w = write(c, answer.data(), half);
                usleep(200000);
                w = write(c, answer.data() + half, answer.size() - half);
            } else if (mode == Identd::ENDLESS) {
                std::string junk(1024, 'x');
                while (write(c, junk.data(), junk.size()) > 0) {
                }
            } else {
                poll(&p, 1, 60000);  // until the querying side goes away
            }
            (void)w;
            close(c);
        }
    }
    std::string queries() const { return readfile(querypath); }
};

// The identd answers a real identd does not give, each through the whole
// query: connection from the client's local address, the query text, the
// answer read and parsed, the verdict.
TEST(IdentdScripted, AnswerTable) {
    TempDir dir;
    inprivatenet(dir, PrivateNet{}, [&] {
        std::string usersfile = dir.write("users", "anna@localhost\nbob@localhost UNSECURE\n");
        FILE* stream = fopen(usersfile.c_str(), "r");
        ASSERT_NE(stream, nullptr);
        identwaitms = 1500;
        const std::string refused = "error getting callers name from identd(8) on localhost!";
        // An answer line of exactly 255 bytes: at most 255 count, so all of it.
        std::string prefix = "999 , 20005 : USERID : UNIX , ", suffix = " : anna";
        const std::string line255 = prefix + std::string(255 - prefix.size() - suffix.size(), 'C') + suffix;
        struct {
            Identd mode;
            std::string answer;
            std::string name;
            int want;
            std::string callerid;
            std::string logline;
        } cases[] = {
            {Identd::ANSWER, "999 , 20005 : USERID : UNIX : anna\r\n", "anna", 0, "anna@localhost",
             "identd reported: =999 , 20005 : USERID : UNIX : anna="},
            {Identd::ANSWER, "1 , 2 : USERID : UNIX , US-ASCII : anna\r\n", "anna", 0, "anna@localhost", ""},
            {Identd::SPLIT, "40000 , 20005 : USERID : UNIX : anna\r\n", "anna", 0, "anna@localhost", ""},
            {Identd::ANSWER, "999 , 20005 : USERID : UNIX : Anna\r\n", "anna", -1, "anna@localhost",
             "recved different name from identd(8) and client: anna <-> Anna"},
            {Identd::ANSWER, "999 , 20005 : USERID : UNIX : anna  \r\n", "anna", -1, "anna@localhost",
             "recved different name from identd(8) and client: anna <-> anna  "},
            {Identd::ANSWER, "999 , 20005 : ERROR : NO-USER\r\n", "anna", -1, refused,
             "identd reported: =999 , 20005 : ERROR : NO-USER="},
            {Identd::ANSWER, "no colon at all\r\n", "anna", -1, refused, "identd reported: =no colon at all="},
            {Identd::ANSWER, "1,2:USERID:UNIX:anna", "anna", -1, refused,
             "Unable to get user identity from identd(8)"},  // closed without a line end
            {Identd::SILENT, "", "anna", -1, refused, "Unable to get user identity from identd(8)"},
            {Identd::ANSWER, line255 + "\r\n", "anna", 0, "anna@localhost", "identd reported: =999 , 20005 : USERID"},
            // Endless bytes: the first 255 are the line, which is no answer.
            {Identd::ENDLESS, "", "anna", -1, refused, "identd reported: =xxxxxxxxxx"},
        };
        for (const auto& c : cases) {
            FakeIdentd identd(dir, c.mode, c.answer);
            ASSERT_GT(identd.proc.pid, 0);
            LogCapture log(dir);
            conn = Connection{};
            Connected link;
            ASSERT_TRUE(link.send(c.name + std::string(1, '\0')));
            EXPECT_EQ(checkcaller(usersfile.c_str(), stream, link.server), c.want) << c.answer;
            EXPECT_STREQ(conn.callerid, c.callerid.c_str()) << c.answer;
            EXPECT_NE(log.text().find("verifying " + c.name + "@localhost with identd"), std::string::npos);
            if (!c.logline.empty()) {
                EXPECT_NE(log.text().find(c.logline), std::string::npos) << log.text();
            }
            std::string query = std::to_string(link.clientport) + " , " + std::to_string(link.serverport) + "\r\n";
            EXPECT_EQ(identd.queries(), query);
        }

        // An UNSECURE entry makes no identd connection at all.
        {
            FakeIdentd identd(dir, Identd::ANSWER, "1,2:USERID:UNIX:someone\r\n");
            LogCapture log(dir);
            Connected link;
            ASSERT_TRUE(link.send(std::string("bob\0", 4)));
            EXPECT_EQ(checkcaller(usersfile.c_str(), stream, link.server), 0);
            EXPECT_NE(log.text().find("bob@localhost no identd(8) verification done!"), std::string::npos);
            EXPECT_EQ(identd.queries(), "");
        }

        // No identd at all on the caller's host.
        LogCapture log(dir);
        Connected link;
        ASSERT_TRUE(link.send(std::string("anna\0", 5)));
        EXPECT_EQ(checkcaller(usersfile.c_str(), stream, link.server), -1);
        EXPECT_STREQ(conn.callerid, refused.c_str());
        EXPECT_NE(log.text().find("Unable to connect to identd(8) on localhost"), std::string::npos);
        fclose(stream);
    });
}

// A peer address without a name is refused before its name is read; a host
// name too long for the caller identity is cut to the field's 119
// characters.
TEST(CallerHost, NamelessAndLongHostNames) {
    TempDir dir;
    const std::string longhost = std::string(150, 'h') + ".example";
    PrivateNet net;
    net.hosts = "127.0.0.1 localhost\n127.0.0.3 " + longhost + "\n";
    inprivatenet(
        dir, net,
        [&] {
            std::string usersfile = dir.write("users", "@" + longhost + " UNSECURE\nanna\n");
            FILE* stream = fopen(usersfile.c_str(), "r");
            ASSERT_NE(stream, nullptr);
            LogCapture log(dir);

            conn = Connection{};
            Connected nameless("127.0.0.2");
            ASSERT_GE(nameless.server, 0);
            ASSERT_TRUE(nameless.send(std::string("anna\0", 5)));
            ASSERT_TRUE(nameless.waitpending(5));
            EXPECT_EQ(callerhost(nameless.server), "");
            EXPECT_EQ(checkcaller(usersfile.c_str(), stream, nameless.server), -1);
            EXPECT_STREQ(conn.callerid, "error getting callers name !");
            EXPECT_EQ(nameless.pending(), 5);  // the name was never read

            conn = Connection{};
            Connected named("127.0.0.3");
            ASSERT_GE(named.server, 0);
            EXPECT_EQ(callerhost(named.server), longhost);
            ASSERT_TRUE(named.send(std::string("anna\0", 5)));
            EXPECT_EQ(checkcaller(usersfile.c_str(), stream, named.server), 0);
            std::string want = ("anna@" + longhost).substr(0, CALLERIDSIZE - 1);
            EXPECT_EQ(std::string(conn.callerid), want);
            fclose(stream);
        });
}

// Starts oidentd in the foreground on 127.0.0.1:113. True once it takes
// connections.
bool startoidentd(Child& identd, const std::string& logpath) {
    ChildOptions o;
    o.outpath = logpath;
    o.errpath = logpath;
    o.group = true;
    identd.exec({"/usr/sbin/oidentd", "-i", "-S", "-a", "127.0.0.1"}, o);
    return waituntil(
        [] {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = loopback("127.0.0.1", 113);
            bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(s);
            return up;
        },
        10000);
}

// A client of the daemon that runs as nobody, sends name and waits for the
// end of the call. Exit status: 6 when it was refused with NOPERMISSION, 0
// when the call ended without that, 2 when the call did not end in time,
// 3 when it could not connect. With served given, the daemon's end of the
// connection is accepted there (for a daemon under a super-server).
void callasnobody(Child& caller, int port, const std::string& name, int* served = nullptr, int listenfd = -1) {
    caller.run([&] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 4;
        Client c;
        if (!c.connect(port) || !c.sendname(name)) return 3;
        if (!c.waitclosed(20000)) return 2;
        bool refused = std::find(c.statuses.begin(), c.statuses.end(), StatusCode::NOPERMISSION) != c.statuses.end();
        return refused ? 6 : 0;
    });
    if (served != nullptr) *served = accept(listenfd, nullptr, nullptr);
}

// The caller's exit status once it ended (bounded), -1 when it had to be killed.
int callended(Child& caller) { return exitcode(caller.finish(30000)); }

// One call as nobody and its caller's exit status.
int callasnobody(int port, const std::string& name) {
    Child caller;
    callasnobody(caller, port, name);
    return callended(caller);
}

TEST(IdentdReal, OidentdConfirmsOrContradictsTheName) {
    if (access("/usr/sbin/oidentd", X_OK) != 0) GTEST_SKIP() << "oidentd is not installed";
    TempDir dir;
    inprivatenet(dir, PrivateNet{}, [&] {
        Child identd;
        ASSERT_TRUE(startoidentd(identd, dir.file("oidentd.log"))) << readfile(dir.file("oidentd.log"));
        std::string init = dir.write("init", "return -1\n");
        std::string usersfile = dir.write("users", "nobody@localhost\nanna@localhost\n");
        std::string acct = dir.file("acct");
        int port = freeport();
        {
            Daemon d;
            d.start({"-d", "-p" + std::to_string(port), "-i" + init, "-u" + usersfile, "-l" + acct},
                    dir.file("stderr"));

            EXPECT_EQ(callasnobody(port, "nobody"), 0);
            EXPECT_TRUE(d.waitlog("nobody@localhost - accepted")) << d.log();
            EXPECT_NE(d.log().find("verifying nobody@localhost with identd"), std::string::npos);
            EXPECT_NE(d.log().find(":USERID:UNIX:nobody="), std::string::npos) << d.log();

            EXPECT_EQ(callasnobody(port, "anna"), 6);
            EXPECT_TRUE(d.waitlog("recved different name from identd(8) and client: anna <-> nobody")) << d.log();
            EXPECT_TRUE(d.waitlog("anna@localhost - no permission -"));
            EXPECT_TRUE(d.waitlog("Child exit pid:"));

            std::string lines = readfile(acct);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
            EXPECT_NE(lines.find("   nobody@localhost\n"), std::string::npos) << lines;
            d.stop(SIGTERM);
        }
        identd.stop(SIGTERM, 5000);
    });
}

// The "<PRI>" that starts the syslog record holding text, "" when none does.
std::string priorityof(const std::string& records, const std::string& text) {
    std::size_t at = records.find(text);
    if (at == std::string::npos) return "";
    std::size_t start = records.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::size_t close = records.find('>', start);
    return close == std::string::npos || close > at ? "" : records.substr(start, close + 1 - start);
}

// Under a super-server the log goes to syslog: the contradicted name is an
// alert, the refusal an informational record.
TEST(IdentdReal, ContradictedNameIsLoggedAsAnAlert) {
    if (access("/usr/sbin/oidentd", X_OK) != 0) GTEST_SKIP() << "oidentd is not installed";
    TempDir dir;
    inprivatenet(dir, PrivateNet{}, [&] {
        Child identd;
        ASSERT_TRUE(startoidentd(identd, dir.file("oidentd.log"))) << readfile(dir.file("oidentd.log"));
        std::string init = dir.write("init", "return -1\n");
        std::string usersfile = dir.write("users", "anna@localhost\n");
        std::string acct = dir.file("acct");
        std::string records, skip;
        bool ran = withsyslog(
            dir,
            [&](int) {
                int l = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a = loopback("127.0.0.1", 0);
                socklen_t len = sizeof a;
                bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
                listen(l, 1);
                getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
                int served = -1;
                Child client;
                callasnobody(client, ntohs(a.sin_port), "anna", &served, l);
                close(l);
                Daemon d;
                d.start({"-i" + init, "-u" + usersfile, "-l" + acct}, dir.file("stderr"), superserved(served));
                close(served);
                int st = d.wait(40000);
                dir.write("result", std::to_string(callended(client)) + " " +
                                        std::to_string(exitcode(st)));
            },
            records, skip);
        identd.stop(SIGTERM, 5000);
        if (!ran) {
            ADD_FAILURE() << "no syslog sandbox: " << skip;
            return;
        }
        EXPECT_EQ(readfile(dir.file("result")), "6 1");  // NOPERMISSION, exit status 1
        EXPECT_EQ(priorityof(records, "recved different name from identd(8) and client: anna <-> nobody"),
                  "<25>")  // daemon.alert
            << records;
        EXPECT_EQ(priorityof(records, "anna@localhost - no permission -"), "<30>") << records;  // daemon.info
        EXPECT_EQ(readfile(acct), "");
    });
}

}  // namespace
