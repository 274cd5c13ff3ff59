// Start-up of the real binary: usage errors, the three file checks, the
// accounting file's creation, debug output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "support/harness.h"

using namespace morvextest;

namespace {

std::string usagetext() {
    return "Usage: " + daemonbinary() + " [-pPort] [-d] [-iFilename] [-uFilename] [-lFilename]\n" +
           "\n-d \t\t\tadditional debug output\n"
           "-pPort\t\t\tuse port number 'port'\n"
           "-iFilename\t\tuse init filename 'filename'\n"
           "-uFilename\t\tuse users filename 'filename'\n"
           "-lFilename\t\tuse filename 'filename' to log clients\n"
           "\nDefaults:\nusers filename:\t /local/btx/etc/users.morvex\n"
           "init filename:\t /local/btx/etc/init.morvex\nport:\t\t 20005\n"
           "log filename:\t /local/btx/etc/log.morvex\n";
}


TEST(Startup, UsageErrorsPrintTheNineLinesAndExitOne) {
    TempDir dir;
    std::string init = dir.write("init", "return -1\n");
    const std::vector<std::vector<std::string>> bad = {
        {"-x"}, {"-"}, {"stray"}, {"-D"}, {"-u"}, {"-i", init, "-l", dir.file("log"), "-q"},
    };
    for (const auto& words : bad) {
        RunResult r = rundaemon(words);
        EXPECT_TRUE(exitcode(r.status) == 1) << words[0];
        EXPECT_EQ(r.log, usagetext()) << words[0];
    }
    // the usage error comes before any file is opened: the log was not created
    struct stat st;
    EXPECT_NE(stat(dir.file("log").c_str(), &st), 0);
}

TEST(Startup, UnopenableFilesStopAtTheFirstOne) {
    TempDir dir;
    std::string init = dir.write("init", "return -1\n");
    std::string users = dir.write("users", "");
    std::string log = dir.file("log");
    struct Case {
        std::vector<std::string> words;
        std::string missing;
    } cases[] = {
        {{"-i", dir.file("noinit"), "-u", users, "-l", log}, dir.file("noinit")},
        {{"-i", init, "-u", dir.file("nousers"), "-l", log}, dir.file("nousers")},
        {{"-i", init, "-u", users, "-l", dir.file("nodir/log")}, dir.file("nodir/log")},
    };
    for (const auto& c : cases) {
        RunResult r = rundaemon(c.words);
        EXPECT_TRUE(exitcode(r.status) == 1) << c.missing;
        EXPECT_EQ(r.log, "Unable to open file '" + c.missing + "': No such file or directory - exiting !\n" +
                             usagetext());
        struct stat st;
        EXPECT_NE(stat(log.c_str(), &st), 0) << "the accounting file must not be created after an earlier failure";
    }
}

TEST(Startup, AccountingFileCreatedWith0640AndNeverTruncated) {
    TempDir dir;
    std::string init = dir.write("init", "return -1\n");
    std::string users = dir.write("users", "");
    std::string log = dir.file("log");
    int port = freeport();
    {
        Daemon d;
        d.start({"-d", "-p", std::to_string(port), "-i", init, "-u", users, "-l", log}, dir.file("err"));
        ASSERT_TRUE(d.waitlog("using user logging file: " + log + "\n"));
        EXPECT_NE(d.log().find("using initialization file: " + init + "\n"), std::string::npos);
        EXPECT_NE(d.log().find("using user accounting file: " + users + "\n"), std::string::npos);
        // the files are announced before the listener and its signal handlers are up: a
        // connection that gets through shows the daemon is ready for its SIGTERM
        Client c;
        ASSERT_TRUE(c.connect(port));
        EXPECT_TRUE(exitcode(d.stop(SIGTERM)) == 0);
    }
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    dir.write("log", "an earlier line\n");
    {
        Daemon d;
        port = freeport();  // the first call's connection may hold the old port in TIME_WAIT
        d.start({"-p", std::to_string(port), "-i", init, "-u", users, "-l", log}, dir.file("err2"));
        Client c;
        ASSERT_TRUE(c.connect(port));
        EXPECT_TRUE(exitcode(d.stop(SIGTERM)) == 0);
        // without -d nothing of the start-up's progress is logged
        EXPECT_EQ(d.log().find("using"), std::string::npos);
    }
    EXPECT_EQ(readfile(log), "an earlier line\n");
}

}  // namespace
