// One whole call with the daemon under valgrind's memcheck, its call
// process included: admission, the dial through the example script, the
// relay of level-2 pages, the teardown with hangup and accounting. No
// invalid read or write and no use of an uninitialised value may show.
// Leaks are not looked for: the script's process keeps its interpreter to
// the end by design.
#include <gtest/gtest.h>

#include <dirent.h>

#include "support/site.h"

namespace {

using namespace morvextest;

TEST(Valgrind, AWholeCallIsCleanUnderMemcheck) {
    if (system("valgrind --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "valgrind is not installed";
    Site site;
    std::string logs = site.dir.file("vg");
    mkdir(logs.c_str(), 0755);
    site.wrapper = {"valgrind", "--tool=memcheck", "--trace-children=yes", "--leak-check=no",
                    "--track-origins=yes", "--log-file=" + logs + "/vg.%p"};
    modemsim::Config cfg;
    cfg.dialanswer = "CONNECT 9600";
    cfg.service = onkeystroke(modemsim::level2service(pageflow(3), site.service));
    ASSERT_TRUE(site.start({"anna"}, cfg)) << site.daemon.log();
    morvextest::Client c;
    ASSERT_TRUE(site.call(c, "anna", 120000)) << site.daemon.log();
    EXPECT_NE(c.readuntil("page 2", 60000).find("page 2"), std::string::npos);
    ASSERT_TRUE(c.sendbytes("keys*#"));
    EXPECT_TRUE(site.sim.waitfor("keys*#", 30000));
    c.close();
    ASSERT_TRUE(waituntil([&] { return countlines(site.accountingtext()) == 1; }, 120000)) << site.daemon.log();
    EXPECT_NE(site.accountingtext().find(" CONNECTED "), std::string::npos);
    ASSERT_TRUE(site.nochildren(60000));
    EXPECT_NE(site.daemon.stop(SIGTERM, 60000), -1);

    // One log per process: the listener, the start probe's and the call's.
    int processes = 0, summaries = 0;
    std::string all;
    DIR* d = opendir(logs.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string text = morvextest::readfile(logs + "/" + e->d_name);
        ++processes;
        summaries += occurrences(text, "ERROR SUMMARY: 0 errors from 0 contexts");
        all += text;
    }
    closedir(d);
    printf("valgrind: %d processes checked, %d with no errors\n", processes, summaries);
    EXPECT_GE(processes, 3);
    EXPECT_EQ(summaries, processes) << all;
    EXPECT_EQ(occurrences(all, "Invalid read"), 0);
    EXPECT_EQ(occurrences(all, "Invalid write"), 0);
    EXPECT_EQ(occurrences(all, "uninitialised"), 0);
}

}  // namespace
