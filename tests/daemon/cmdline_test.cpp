// The command line: every word after the program name, in order, with values
// glued to their option or taken from the next word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/internal.h"

namespace {

// One row of the table: the words after the program name, the expected return (0 for settings, -1
// for a usage error), and the settings, which are checked only when the return is 0.
struct Case {
    std::vector<std::string> words;
    int result;
    int port;
    int debug;
    std::string initfile;
    std::string usersfile;
    std::string logfile;
};

// The settings expected when no -i, -u or -l word gives a path.
const std::string I = "/local/btx/etc/init.morvex";
const std::string U = "/local/btx/etc/users.morvex";
const std::string L = "/local/btx/etc/log.morvex";

// Puts the program name in front and a null pointer after the last word, so argc is the word count
// plus one, as in a real argv.
int parse(const std::vector<std::string>& words, Settings& s) {
    // The pointers stay valid for the whole call because words is held by reference and not
    // changed.
    std::vector<char*> argv{const_cast<char*>("morvex")};
    for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    return parsecommandline(static_cast<int>(words.size()) + 1, argv.data(), s);
}

TEST(CommandLine, WordsGiveSettingsOrUsageError) {
    const std::vector<Case> cases = {
        {{}, 0, 20005, 0, I, U, L},
        {{"-p", "20005"}, 0, 20005, 0, I, U, L},
        {{"-p4711"}, 0, 4711, 0, I, U, L},
        {{"-pabc"}, 0, 0, 0, I, U, L},
        {{"-p", " +12x"}, 0, 12, 0, I, U, L},
        {{"-p65537"}, 0, 65537, 0, I, U, L},  // the listener takes the low 16 bits
        {{"-i", "-d"}, 0, 20005, 0, "-d", U, L},
        {{"-d", "-d"}, 0, 20005, 1, I, U, L},
        {{"-dverbose"}, 0, 20005, 1, I, U, L},
        {{"-i/tmp/init", "-u", "/tmp/users", "-l/tmp/log"}, 0, 20005, 0, "/tmp/init", "/tmp/users", "/tmp/log"},
        {{"-p1", "-p2"}, 0, 2, 0, I, U, L},  // the last occurrence wins
        {{"-x"}, -1, 20005, 0, I, U, L},
        {{"-"}, -1, 20005, 0, I, U, L},
        {{"d"}, -1, 20005, 0, I, U, L},
        {{"-D"}, -1, 20005, 0, I, U, L},
        {{"-u"}, -1, 20005, 0, I, U, L},
        {{"-d", "-p"}, -1, 20005, 1, I, U, L},
        {{"-d", "stray"}, -1, 20005, 1, I, U, L},
    };
    for (const auto& c : cases) {
        Settings s;
        std::string label;
        // Brackets make the words in a failing row readable: a leading space or an empty word
        // still shows.
        for (auto& w : c.words) label += "[" + w + "]";
        SCOPED_TRACE(label);
        EXPECT_EQ(parse(c.words, s), c.result);
        if (c.result == 0) {
            EXPECT_EQ(s.port, c.port);
            EXPECT_EQ(s.debug, c.debug);
            EXPECT_EQ(s.initfile, c.initfile);
            EXPECT_EQ(s.usersfile, c.usersfile);
            EXPECT_EQ(s.logfile, c.logfile);
        }
    }
}

TEST(CommandLine, PortValueIsDecimalWithWrapNotOverflow) {
    EXPECT_EQ(portvalue("  42"), 42);
    // Masking with 0xffff turns -1 into 65535, its low 16 bits.
    EXPECT_EQ(portvalue("-1") & 0xffff, 65535);
    EXPECT_EQ(portvalue("") , 0);
    // Parsing stops at the x, so only the leading 0 is read.
    EXPECT_EQ(portvalue("0x10"), 0);
    // far beyond int it keeps its low 16 bits and never overflows
    EXPECT_EQ(portvalue("12345678901") & 0xffff, 7221);
}

}  // namespace
