// The keys a person types, as the decoder sends them to the service.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "cept/cept.h"

using cepttest::bytes;

namespace {

// Each case types its string into a fresh KeyReader. The bytes sent must equal the case's notation
// as read by bytes(), which mixes hex bytes and quoted text.
TEST(CeptKeys, typed_keys_become_what_a_decoder_sends) {
    struct Case {
        const char* what;
        std::string typed;
        const char* sent;
    };
    const std::vector<Case> cases{
        {"* is the initiator, # the terminator", "*1#", "13 '1' 1C"},
        {"Enter is the terminator, as CR or LF", "12\r3\n", "'12' 1C '3' 1C"},
        {"letters, digits and signs as they are", "Ab9 .,-", "'Ab9 .,-'"},
        {"a with diaeresis: SS2, the mark, the letter", "ä", "19 48 'a'"},
        {"capital E acute, c cedilla, s caron, o double acute", "ÉçšŐ", "19 42 'E' 19 4B 'c' 19 4F 's' 19 4D 'O'"},
        {"signs of the supplementary set", "ß£§°", "19 7B 19 23 19 27 19 30"},
        {"a character the decoder cannot send is dropped", "a€b", "'ab'"},
        {"the cursor keys as cursor moves", "\x1b[A\x1b[B\x1b[C\x1b[D", "0B 0A 09 08"},
        {"the cursor keys in application mode", "\x1bOA\x1bOD", "0B 08"},
        {"Backspace as APB", "x\x7f", "'x' 08"},
        {"other function keys are dropped", "\x1b[15~a\x1b[1;5Cb", "'a' 09 'b'"},
        {"a lone ESC does not eat the next key", "\x1b" "a", "'a'"},
        {"other control keys are dropped", "\x01\x02\x04\x1a" "a", "'a'"},
        {"bytes that are not UTF-8 are dropped", "\xff\x80" "a", "'a'"},
    };
    for (const auto& c : cases) {
        cept::KeyReader r;
        cept::Keys k = cept::readkeys(r, c.typed);
        EXPECT_EQ(k.tosend, bytes(c.sent)) << c.what;
        EXPECT_FALSE(k.leave) << c.what;
        // Nothing may stay pending after a whole key. For example, a lone ESC followed by 'a' must
        // not be held back waiting for a sequence that never comes.
        EXPECT_TRUE(r.pending.empty()) << c.what;
    }
}

TEST(CeptKeys, a_key_split_across_reads_is_sent_once_whole) {
    for (std::string whole : {std::string("\x1b[A"), std::string("ä"), std::string("\xe2\x82\xac"), std::string("ŐΩ")}) {
        cept::KeyReader once;
        // The expected bytes come from reading the key in one piece, so this test checks only that
        // splitting changes nothing, not what is sent.
        std::string want = cept::readkeys(once, whole).tosend;
        // Every cut from 1 to size-1 is tried. For example, "\x1b[A" cut at 1 gives ESC, then
        // "[A"; the two reads together must send 0B once, not ESC's leftovers as letters.
        for (std::size_t cut = 1; cut < whole.size(); ++cut) {
            cept::KeyReader r;
            std::string got = cept::readkeys(r, whole.substr(0, cut)).tosend;
            // The same reader r is used again, so the bytes it holds in pending after the first
            // read are joined with the rest.
            got += cept::readkeys(r, whole.substr(cut)).tosend;
            EXPECT_EQ(got, want) << "cut at " << cut;
            EXPECT_TRUE(r.pending.empty());
        }
    }
}

TEST(CeptKeys, leave_and_reveal) {
    cept::KeyReader r;
    // Byte 12 (Ctrl-R) is counted in reveals and not sent, while the letters on either side of it
    // still are.
    cept::Keys k = cept::readkeys(r, "ab\x12" "c");
    EXPECT_EQ(k.tosend, "abc");
    EXPECT_EQ(k.reveals, 1);
    EXPECT_FALSE(k.leave);
    // Ctrl-C and Ctrl-]: leave, and nothing typed after them is sent.
    for (const char* typed : {"x\x03y", "x\x1dy"}) {
        cept::KeyReader q;
        cept::Keys l = cept::readkeys(q, typed);
        EXPECT_TRUE(l.leave);
        // Only the 'x' before the leaving key is sent; the 'y' after it is not.
        EXPECT_EQ(l.tosend, "x");
    }
}

}  // namespace
