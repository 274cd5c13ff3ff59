// morvex-check users: the daemon's decision for a caller with the lines that
// took it, the entries that can never take effect, and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admission/admission.h"
#include "admission/internal.h"
#include "programs.h"
#include "support/dnsserver.h"
#include "support/harness.h"
#include "support/netns.h"

using namespace morvextest;

namespace {

std::vector<std::string> linesstarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
        at = end + 1;
    }
    return found;
}

TEST(CheckUsers, DecisionTable) {
    TempDir dir;
    const std::string longline = "anna" + std::string(250, ' ') + "@pc7 UNSECURE\n";
    struct Case {
        std::string file;
        int exitcode;
        std::vector<std::string> says;      // lines of the report, each found as written
        std::vector<std::string> warnings;  // every warning line, in order
    } cases[] = {
        {"anna\n@pc7\n", 0,
         {"anna from pc7: admitted after identd confirms the user name (lookup result 0)",
          "  user anna: listed on line 1: anna", "  host pc7: listed on line 2: @pc7",
          "  identd: required (line 2 does not say UNSECURE)", "  the search stopped after line 2"},
         {}},
        {"@pc7 UNSECURE\nanna\n", 0,
         {"anna from pc7: admitted without identd (lookup result 1)",
          "  identd: waived by UNSECURE on line 1", "  user anna: listed on line 2: anna"},
         {}},
        // The pair entry comes before any user entry: it decides, waiver and all.
        {"@pc7\nanna@pc7 UNSECURE\n", 0,
         {"anna from pc7: admitted without identd (lookup result 1)",
          "  user anna: listed on line 2: anna@pc7 UNSECURE", "  host pc7: listed on line 2: anna@pc7 UNSECURE"},
         {}},
        // The search stops before the pair entry: its waiver never counts.
        {"anna\n@pc7\nanna@pc7 UNSECURE\n", 0,
         {"anna from pc7: admitted after identd confirms the user name (lookup result 0)",
          "  the search stopped after line 2"},
         {"warning: line 3: 'anna@pc7' never takes effect: for anna from pc7 the search stops at line 2 "
          "(the user is listed on line 1, the host on line 2)"}},
        // The waiver of a host entry that did not match is replaced.
        {"@pc8 UNSECURE\n@pc7\nanna\n", 0,
         {"  identd: required (line 2 does not say UNSECURE)", "  host pc7: listed on line 2: @pc7"},
         {}},
        {"anna UNSECURE\n@pc7\n", 0,
         {"anna from pc7: admitted after identd confirms the user name (lookup result 0)"},
         {"warning: line 1: 'UNSECURE' on a user entry has no effect: only a host entry (@host) or a pair "
          "entry (user@host) waives the identd check"}},
        {"@pc7 unsecure\nanna\n", 0,
         {"anna from pc7: admitted after identd confirms the user name (lookup result 0)"},
         {"warning: line 1: 'unsecure' is not the waiver: the word is UNSECURE, in capitals"}},
        {"anna@pc7 UNSECUREXYZ\n", 0,
         {"anna from pc7: admitted after identd confirms the user name (lookup result 0)"},
         {"warning: line 1: 'UNSECUREXYZ' is read as 'UNSECUREXY' (a second word counts up to 10 "
          "characters): not the waiver"}},
        {"anna@pc8\n@pc7\n", 1,
         {"anna from pc7: refused (lookup result -1)", "  user anna: not listed",
          "  host pc7: listed on line 2: @pc7"},
         {}},
        {"Anna\n# anna\n\n@pc7\n", 1, {"anna from pc7: refused (lookup result -1)", "  user anna: not listed"}, {}},
        // Empty host names match nobody.
        {"@\nanna@\nanna\n", 1,
         {"anna from pc7: refused (lookup result -1)", "  host pc7: not listed"},
         {"warning: line 1: '@' alone names no host: it matches no caller",
          "warning: line 2: 'anna@' names no host: it matches no caller"}},
        // A line longer than 254 characters: its rest is a line of its own,
        // and here that rest is the host entry that admits.
        {longline, 0,
         {"anna from pc7: admitted without identd (lookup result 1)",
          "  host pc7: listed on line 1 (from character 255): @pc7 UNSECURE"},
         {"warning: line 1 (from character 255): the line is longer than 254 characters: from here on it "
          "is read as a line of its own, the entry '@pc7'"}},
        // Entries that repeat an earlier one are never read for their caller.
        {"@pc7\nanna\n@pc7 UNSECURE\nanna@pc7\nanna@pc7 UNSECURE\nbob@pc9\nbob@pc9 UNSECURE\n", 0,
         {"anna from pc7: admitted after identd confirms the user name (lookup result 0)"},
         {"warning: line 3: '@pc7' never takes effect: line 1 names the same host and decides for it",
          "warning: line 4: 'anna@pc7' never takes effect: for anna from pc7 the search stops at line 2 "
          "(the user is listed on line 2, the host on line 1)",
          "warning: line 5: 'anna@pc7' never takes effect: for anna from pc7 the search stops at line 2 "
          "(the user is listed on line 2, the host on line 1)",
          "warning: line 7: 'bob@pc9' never takes effect: the pair entry on line 6 decides for bob from pc9 "
          "first"}},
        // A pair split at its first '@' names a host that does not exist.
        {"anna@pc7@x\n", 1,
         {"  user anna: not listed"},
         {"warning: line 1: 'anna@pc7@x' has the user part 'anna' and the host part 'pc7@x', which no host "
          "is called"}},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(row) + ": " + c.file.substr(0, 80));
        std::string path = dir.write("users" + std::to_string(row++), c.file);
        CheckRun run = runcheck(dir, {"users", path, "anna", "pc7"});
        EXPECT_EQ(run.exitcode, c.exitcode);
        for (const std::string& line : c.says)
            EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << "missing: " << line << "\nin:\n" << run.out;
        EXPECT_EQ(linesstarting(run.out, "warning:"), c.warnings) << run.out;
        // The verdict is the daemon's own.
        int want = lookupusertext(c.file, "anna", "pc7");
        EXPECT_EQ(run.exitcode, want >= 0 ? 0 : 1);
    }
}

// The explanation comes from the same lookup as the daemon's decision: on
// files of random entries both agree, and the places named hold the entries
// that can have set the flags.
TEST(CheckUsers, ExplanationAgreesWithTheLookup) {
    const char* words[] = {"anna", "@pc7", "anna@pc7", "bob", "@pc8", "anna@pc8", "#anna", "", "anna@pc7@x"};
    const char* seconds[] = {"", " UNSECURE", " unsecure", " UNSECUREXYZ"};
    unsigned seed = 12345;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int file = 0; file < 2000; ++file) {
        std::string text;
        unsigned lines = 1 + next(6);
        for (unsigned i = 0; i < lines; ++i)
            text += std::string(words[next(9)]) + seconds[next(4)] + "\n";
        UsersTrace trace;
        int r = explainusertext(text, "anna", "pc7", trace);
        ASSERT_EQ(r, lookupusertext(text, "anna", "pc7")) << text;
        std::vector<UsersPiece> pieces = userspieces(text);
        // A place named holds an entry for this caller; an admission names both.
        if (trace.user.line != 0) {
            EXPECT_EQ(parseusersline(pieces[trace.user.line - 1].text).user, "anna") << text;
        }
        if (trace.host.line != 0) {
            EXPECT_EQ(parseusersline(pieces[trace.host.line - 1].text).host, "pc7") << text;
        }
        if (r < 0) {
            EXPECT_TRUE(trace.user.line == 0 || trace.host.line == 0) << text;
            continue;
        }
        ASSERT_GE(trace.user.line, 1);
        ASSERT_GE(trace.host.line, 1);
        EXPECT_EQ(parseusersline(pieces[trace.host.line - 1].text).unsecure, r == 1) << text;
        EXPECT_EQ(trace.waiver.line, trace.host.line) << text;
    }
}

TEST(CheckUsers, UsageAndFileErrors) {
    TempDir dir;
    struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"users", dir.file("missing"), "anna", "pc7"}, "missing: No such file or directory"},
        {{"users", dir.write("u", "anna\n"), "anna"}, "usage: morvex-check users FILE USER HOST|ADDRESS"},
        {{}, "usage: morvex-check users FILE USER HOST|ADDRESS"},
        {{"groups"}, "usage: morvex-check users FILE USER HOST|ADDRESS"},
    };
    for (const auto& c : cases) {
        CheckRun run = runcheck(dir, c.args);
        EXPECT_EQ(run.exitcode, 2);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

// For a caller's address, morvex-check names it as the daemon does (the
// reverse lookup, confirmed by the forward one) and decides for that name;
// an address without a name that counts is refused before the file is read.
TEST(CheckUsers, AnAddressIsNamedAsTheDaemonNamesIt) {
    TempDir dir;
    inprivatenet(dir, {}, [&] {
        DnsTable table;
        table.host("pc7.example", "192.0.2.7").host("pc7.example", "2001:db8::7");
        table.pointer("2001:db8::66", "pc7.example").pointer("192.0.2.10", "slow.example").ignore("slow.example");
        DnsServer dns;
        ASSERT_EQ(dns.start(table), 0) << strerror(errno);
        std::string users = dir.write("users", "@pc7.example UNSECURE\nanna\n");
        const std::string refused = "refused as \"error getting callers name !\": ";
        const std::string admitted = "anna from pc7.example: admitted without identd (lookup result 1)\n";
        struct {
            std::string host;
            int exitcode;
            std::string first;  // the report's first line ("" for none about the address)
            bool decided;       // the users file's decision follows
        } cases[] = {
            {"2001:db8::7", 0, "address 2001:db8::7: named 'pc7.example' (its forward lookup gives the address back)",
             true},
            {"2001:db8:0::7", 0, "address 2001:db8::7: named 'pc7.example'", true},
            {"::ffff:192.0.2.7", 0, "address 192.0.2.7: named 'pc7.example'", true},
            {"2001:db8::66", 1,
             "address 2001:db8::66: " + refused +
                 "it claims the host name 'pc7.example', whose forward lookup does not give it back",
             false},
            {"2001:db8::9", 1, "address 2001:db8::9: " + refused + "the reverse lookup finds no name", false},
            {"192.0.2.10", 1,
             "address 192.0.2.10: " + refused +
                 "it claims the host name 'slow.example', whose forward lookup failed: Temporary failure in name "
                 "resolution",
             false},
            {"pc7.example", 0, "", true},  // a name is taken as it is
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.host);
            CheckRun run = runcheck(dir, {"users", users, "anna", c.host});
            EXPECT_EQ(run.exitcode, c.exitcode) << run.err;
            if (c.first.empty())
                EXPECT_EQ(run.out.rfind(admitted, 0), 0u) << run.out;
            else
                EXPECT_EQ(run.out.rfind(c.first, 0), 0u) << run.out;
            EXPECT_EQ(run.out.find(admitted) != std::string::npos, c.decided) << run.out;
            EXPECT_EQ(run.err, "");
        }
    });
}

}  // namespace
