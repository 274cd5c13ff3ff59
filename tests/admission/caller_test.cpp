// The caller check on a real loopback connection: the user name message,
// the users file's verdict, the caller identity; and the real daemon
// refusing bad callers while it goes on serving good ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "admission/admission.h"
#include "admission/internal.h"
#include "admission/fixture.h"
#include "core/core.h"
#include "support/harness.h"

using namespace morvextest;
using namespace admissiontest;

namespace {

struct CallerFixture : ::testing::Test {
    TempDir dir;
    std::string usersfile;
    FILE* stream = nullptr;
    void users(const std::string& content) {
        usersfile = dir.write("users", content);
        if (stream == nullptr) stream = fopen(usersfile.c_str(), "r");
    }
    void SetUp() override { conn = Connection{}; }
    void TearDown() override {
        if (stream != nullptr) fclose(stream);
    }
};

TEST_F(CallerFixture, NameMessageTable) {
    const std::string a39(39, 'a');
    users("anna@localhost UNSECURE\n" + a39 + "@localhost UNSECURE\n");
    LogCapture log(dir);
    struct {
        std::string sent;
        bool closeafter;
        int want;
        std::string callerid;
    } cases[] = {
        {std::string("anna\0", 5), false, 0, "anna@localhost"},
        {a39 + std::string(1, '\0'), false, 0, a39 + "@localhost"},  // exactly 40 bytes
        {std::string("Anna\0", 5), false, -1, "Anna@localhost"},
        {std::string("bob\0", 4), false, -1, "bob@localhost"},
        {std::string(40, 'a'), false, -1, "error read user name !"},  // no NUL within 40
        {"GET / HTTP/1.0\r\n\r\n", false, -1, "error read user name !"},
        {"", true, -1, "error read user name !"},  // closed at once
        // A name cannot put its own line into the log or the accounting file.
        {std::string("x\nFAKE - accepted\0", 18), false, -1, "x\\x0aFAKE - accepted@localhost"},
    };
    for (const auto& c : cases) {
        Connected link;
        ASSERT_GE(link.server, 0);
        ASSERT_TRUE(c.sent.empty() || link.send(c.sent));
        if (c.closeafter) shutdown(link.client, SHUT_WR);
        EXPECT_EQ(checkcaller(usersfile.c_str(), stream, link.server), c.want) << c.callerid;
        EXPECT_EQ(conn.callerid, conn.callerbuf.data());
        EXPECT_STREQ(conn.callerid, c.callerid.c_str());
    }
    EXPECT_NE(log.text().find("anna@localhost no identd(8) verification done!"), std::string::npos);
    EXPECT_EQ(log.text().find("\nFAKE"), std::string::npos);
}

// With -d, a refusal by the users file says which of the two it lacks.
TEST_F(CallerFixture, RefusalByTheUsersFileSaysWhy) {
    struct {
        std::string users;
        std::string name;
        int want;
        std::string debugline;  // "": none of the three
    } cases[] = {
        {"anna\n@localhost UNSECURE\n", "demo", -1, "user demo not listed"},
        {"demo@pc9 UNSECURE\n@localhost\n", "demo", -1, "user demo not listed"},
        {"demo\n@pc9 UNSECURE\n", "demo", -1, "host localhost not listed"},
        {"demo\n", "demo", -1, "host localhost not listed"},
        {"anna\n@pc9\n", "demo", -1, "neither user demo nor host localhost listed"},
        {"", "demo", -1, "neither user demo nor host localhost listed"},
        {"@localhost UNSECURE\n", std::string("de\nmo"), -1, "user de\\x0amo not listed"},
        {"demo\n@localhost UNSECURE\n", "demo", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.users);
        users(c.users);
        LogCapture log(dir);
        Connected link;
        ASSERT_TRUE(link.send(c.name + std::string(1, '\0')));
        EXPECT_EQ(checkcaller(usersfile.c_str(), stream, link.server), c.want);
        // The reason is the one thing checkcaller logs for such a refusal.
        if (c.debugline.empty())
            EXPECT_EQ(log.text().find("listed"), std::string::npos) << log.text();
        else
            EXPECT_EQ(log.text(), c.debugline + "\n");
    }
}

// One read of at most 40 bytes: what came after it stays for the call.
TEST_F(CallerFixture, OnlyTheFirst40BytesAreTaken) {
    users("anna@localhost UNSECURE\n");
    Connected link;
    ASSERT_TRUE(link.send(std::string("anna\0", 5) + std::string(50, 'x')));
    ASSERT_TRUE(link.waitpending(55));
    EXPECT_EQ(checkcaller(usersfile.c_str(), stream, link.server), 0);
    EXPECT_EQ(link.pending(), 15);
}

TEST_F(CallerFixture, SilentClientIsRefusedWhenItsTimeIsUp) {
    users("anna@localhost UNSECURE\n");
    int saved = namewaitms;
    namewaitms = 300;
    Connected link;
    EXPECT_EQ(checkcaller(usersfile.c_str(), stream, link.server), -1);
    EXPECT_STREQ(conn.callerid, "error read user name !");
    namewaitms = saved;
}


// A refused caller's status byte arrives even when the daemon left bytes of
// the client unread (keys typed ahead behind the name, or the name itself
// when the host is refused first): a close with unread bytes resets the
// connection, and the reset throws the byte away before the client reads
// it. The client here reads only once the refusing process has ended.
TEST(Admission, RefusedCallerGetsItsStatusThoughItsBytesWentUnread) {
    TempDir dir;
    Daemon d;
    int port = startdaemon(d, dir, "anna@localhost UNSECURE\n");
    Client c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.sendbytes(std::string("bob\0", 4) + std::string(60, '*')));
    EXPECT_TRUE(d.waitlog("bob@localhost - no permission -"));
    EXPECT_TRUE(waituntil([&] { return childrenof(d.pid()).empty(); }, 10000)) << "the refusing process ended";
    EXPECT_EQ(c.readstatus(), StatusCode::NOPERMISSION);
    EXPECT_TRUE(c.waitclosed());
    EXPECT_EQ(exitcode(d.stop(SIGTERM)), 0);
}

// The real daemon: bad callers get exactly one NOPERMISSION byte and leave
// no accounting line; a silent one holds only its own process; a good
// caller is still served.
TEST(Admission, BadCallersAreRefusedAndOthersStillServed) {
    TempDir dir;
    std::string acct = dir.file("acct");
    Daemon d;
    int port = startdaemon(d, dir, "anna@localhost UNSECURE\n");

    Client silent;
    ASSERT_TRUE(silent.connect(port));

    struct {
        std::string sent;
        std::string logline;
    } bad[] = {
        {std::string(40, 'G'), "error read user name ! - no permission -"},
        {"\x01\x02\x03", "error read user name ! - no permission -"},
        {std::string("bob\0", 4), "bob@localhost - no permission -"},
    };
    for (const auto& b : bad) {
        Client c;
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.sendbytes(b.sent));
        EXPECT_TRUE(c.waitclosed(15000)) << b.logline;
        EXPECT_EQ(c.statuses, std::vector<StatusCode>{StatusCode::NOPERMISSION}) << b.logline;
        EXPECT_TRUE(d.waitlog(b.logline)) << d.log();
    }
    EXPECT_EQ(d.countlog("neither user bob nor host localhost listed\n"), 1) << d.log();  // why, with -d
    {
        Client gone;
        ASSERT_TRUE(gone.connect(port));
        gone.close();
    }

    Client anna;
    ASSERT_TRUE(anna.connect(port));
    ASSERT_TRUE(anna.sendname("anna"));
    EXPECT_TRUE(anna.waitclosed(15000));
    for (StatusCode s : anna.statuses) EXPECT_NE(s, StatusCode::NOPERMISSION);
    EXPECT_TRUE(d.waitlog("anna@localhost - accepted"));
    EXPECT_TRUE(d.waitlog("Child exit pid:"));

    silent.close();  // its process reads the end and refuses it
    waituntil([&] { return d.countlog("error read user name ! - no permission -") >= 4; }, 15000);
    EXPECT_EQ(d.countlog("error read user name ! - no permission -"), 4) << d.log();

    std::string lines = readfile(acct);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find("   anna@localhost\n"), std::string::npos) << lines;
    EXPECT_TRUE(exitcode(d.stop(SIGTERM)) == 0);
}

}  // namespace
