// The users file: the verdict for a caller from the file's lines, and the
// reading of the file itself (fresh at every lookup, never disturbed by a
// lookup in another process).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "admission/admission.h"
#include "admission/internal.h"
#include "core/core.h"
#include "support/harness.h"

using namespace morvextest;

namespace {

TEST(UsersFile, DecisionTable) {
    const std::string longcomment = "#" + std::string(253, 'x');  // exactly one piece
    struct {
        std::string file;
        std::string user, host;
        int want;
    } cases[] = {
        // The decision examples for anna calling from pc7.
        {"anna\n@pc7\n", "anna", "pc7", 0},
        {"@pc7 UNSECURE\nanna\n", "anna", "pc7", 1},
        {"anna@pc7 UNSECURE\n", "anna", "pc7", 1},
        {"anna@pc7\n", "anna", "pc7", 0},
        {"@pc7\nanna@pc7 UNSECURE\n", "anna", "pc7", 1},
        {"anna\n@pc7\nanna@pc7 UNSECURE\n", "anna", "pc7", 0},
        {"@pc8 UNSECURE\n@pc7\nanna\n", "anna", "pc7", 0},
        {"anna UNSECURE\n@pc7\n", "anna", "pc7", 0},
        {"@pc7 unsecure\nanna\n", "anna", "pc7", 0},
        {"anna@pc8\n@pc7\n", "anna", "pc7", -1},
        {"anna\n", "anna", "pc7", -1},
        {"@pc7\nbob\n", "anna", "pc7", -1},
        {"Anna\n@pc7\n", "anna", "pc7", -1},
        {"# anna\n@pc7\n", "anna", "pc7", -1},
        // Blank lines, leading blanks and CR LF line ends change nothing.
        {"anna\n\n  \t \n@pc7 UNSECURE\n", "anna", "pc7", 1},
        {"   anna\r\n\t@pc7 UNSECURE\r\n", "anna", "pc7", 1},
        {"anna\n@pc7 UNSECURE", "anna", "pc7", 1},  // no final newline
        // A 300-character line is two pieces: 254 characters, then the rest.
        {"anna" + std::string(250, ' ') + "@pc7 UNSECURE" + std::string(33, ' ') + "\n", "anna", "pc7", 1},
        {longcomment + "anna\n@pc7\n", "anna", "pc7", 0},
        // '#' makes a comment only at the start of the first word.
        {"anna #x\n@pc7\n", "anna", "pc7", 0},
        {"anna#x\n@pc7\n", "anna", "pc7", -1},
        // Empty host names match nobody.
        {"@\nanna\n", "anna", "pc7", -1},
        {"anna@ UNSECURE\n@pc7\n", "anna", "pc7", -1},
        // The pair splits at its first '@'.
        {"anna@pc7@x UNSECURE\n", "anna", "pc7", -1},
        {"anna@pc7@x UNSECURE\n", "anna", "pc7@x", 1},
        // The second word is cut to ten characters: not the waiver.
        {"@pc7 UNSECUREXYZ\nanna\n", "anna", "pc7", 0},
        {"anna@pc7 UNSECUREXYZ\n", "anna", "pc7", 0},
        // Names from the file end at a byte outside 0x21..0x7e, except a
        // host entry's name, which is the whole rest of the word.
        {"anna\x01junk\n@pc7\n", "anna", "pc7", 0},
        {"anna\x01@pc7 UNSECURE\n@pc7\n", "anna", "pc7", 0},  // a user entry
        {"anna@pc7\x80xyz UNSECURE\n", "anna", "pc7", 1},
        {"@pc7\x01\nanna\n", "anna", "pc7", -1},
        // A user entry cut to nothing lists nobody, not the empty name.
        {"\x80\n@pc7 UNSECURE\n", "", "pc7", -1},
        // Empty file, comments only.
        {"", "anna", "pc7", -1},
        {"# nobody here\n", "anna", "pc7", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lookupusertext(c.file, c.user, c.host), c.want)
            << "file: " << c.file << " caller: " << c.user << "@" << c.host;
    }
}

// Whether a file admits anybody at all: the warning at start-up must name
// the files that refuse every caller and never one that admits somebody.
TEST(UsersFile, AFileThatAdmitsNobodyIsRecognised) {
    struct {
        const char* text;
        bool nobody;
    } cases[] = {
        {"", true},
        {"# only comments\n\n   # indented\n", true},
        {"anna\nbob\n", true},              // users, no host
        {"@localhost UNSECURE\n", true},     // a host, no user
        {"@\nanna\n", true},                // the host's name is empty
        {"anna@\n@pc7\n", true},            // a pair without a host lists nobody
        {"#anna@pc7\n", true},
        {"@localhost UNSECURE\ndemo\n", false},
        {"anna@pc7\n", false},
        {"anna\n# between\n@pc7\n", false},
        {"  anna   \n\t@pc7 UNSECURE\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(admitsnobody(c.text), c.nobody) << c.text;
}

TEST(UsersFile, LineParserKindsAndViews) {
    UsersLine e = parseusersline("  anna@pc7@x   UNSECURE  more words\n");
    EXPECT_EQ(e.kind, UsersEntry::PAIR);
    EXPECT_EQ(e.user, "anna");
    EXPECT_EQ(e.host, "pc7@x");
    EXPECT_TRUE(e.unsecure);
    e = parseusersline("@host.example.org\tUNSECURE");
    EXPECT_EQ(e.kind, UsersEntry::HOST);
    EXPECT_EQ(e.host, "host.example.org");
    EXPECT_TRUE(e.unsecure);
    e = parseusersline("bob UNSECURE");
    EXPECT_EQ(e.kind, UsersEntry::USER);
    EXPECT_EQ(e.user, "bob");
    EXPECT_FALSE(e.unsecure);
    EXPECT_EQ(parseusersline(" \t\r\n").kind, UsersEntry::NONE);
    EXPECT_EQ(parseusersline("#anna@pc7 UNSECURE").kind, UsersEntry::NONE);
}

struct UsersFixture : ::testing::Test {
    TempDir dir;
    std::string usersfile;  // the path lookupuser reopens
    FILE* stream = nullptr;
    void TearDown() override {
        if (stream != nullptr) fclose(stream);
    }
};

// The daemon opened the file at start-up; an editor that writes a new file
// and renames it over the old one leaves that stream on the old file.
TEST_F(UsersFixture, FileReplacedByRenameIsSeenByTheNextLookup) {
    usersfile = dir.write("users", "anna\n@pc7\n");
    stream = fopen(usersfile.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(lookupuser(usersfile.c_str(), stream, "anna", "pc7"), 0);
    EXPECT_EQ(lookupuser(usersfile.c_str(), stream, "bob", "pc7"), -1);

    std::string fresh = dir.write("users.new", "bob\n@pc7 UNSECURE\n");
    ASSERT_EQ(rename(fresh.c_str(), usersfile.c_str()), 0);
    EXPECT_EQ(lookupuser(usersfile.c_str(), stream, "bob", "pc7"), 1);
    EXPECT_EQ(lookupuser(usersfile.c_str(), stream, "anna", "pc7"), -1);
}

// When the path cannot be opened again, the inherited stream is read from
// its beginning by offsets: edits written into the file are seen and the
// stream's own position is neither used nor moved.
TEST_F(UsersFixture, FallsBackToTheInheritedStream) {
    std::string path = dir.write("users", "anna\n@pc7\n");
    stream = fopen(path.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    usersfile = dir.file("gone");
    ASSERT_EQ(fseek(stream, 7, SEEK_SET), 0);
    EXPECT_EQ(lookupuser(usersfile.c_str(), stream, "anna", "pc7"), 0);
    EXPECT_EQ(ftell(stream), 7);

    FILE* editor = fopen(path.c_str(), "r+");
    ASSERT_NE(editor, nullptr);
    fputs("anna\n@pc7 UNSECURE\n", editor);
    fclose(editor);
    EXPECT_EQ(lookupuser(usersfile.c_str(), stream, "anna", "pc7"), 1);
    EXPECT_EQ(lookupuser(usersfile.c_str(), nullptr, "anna", "pc7"), -1);
}

// Children share the inherited stream's open file; many lookups at once in
// many processes must each read the whole file (many buffers long). The
// verdict needs the last line, so a lookup that lost its place would refuse
// or admit the wrong caller.
TEST_F(UsersFixture, ConcurrentLookupsInChildrenDoNotDisturbEachOther) {
    std::string content;
    for (int i = 0; i < 3000; ++i) content += "user" + std::to_string(i) + "\n";
    content += "@pc7 UNSECURE\n";
    std::string path = dir.write("users", content);
    stream = fopen(path.c_str(), "r");
    ASSERT_NE(stream, nullptr);

    for (bool reopen : {true, false}) {
        usersfile = reopen ? path : dir.file("gone");
        Child children[8];
        for (int c = 0; c < 8; ++c) {
            children[c].run([&, c] {
                int bad = 0;
                for (int i = 0; i < 100; ++i) {
                    std::string who = "user" + std::to_string((c * 37 + i * 53) % 3000);
                    if (lookupuser(usersfile.c_str(), stream, who, "pc7") != 1) ++bad;
                    if (lookupuser(usersfile.c_str(), stream, "user3000", "pc7") != -1) ++bad;
                }
                return bad == 0 ? 0 : 1;
            });
            ASSERT_GT(children[c].pid, 0);
        }
        for (Child& child : children)
            EXPECT_EQ(exitcode(child.finish(60000)), 0) << (reopen ? "reopened path" : "inherited stream");
    }
}

}  // namespace
