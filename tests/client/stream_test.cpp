// The client's stream rules: notices taken out of the ordinary stream
// without eating page data, and the outcome of a call from what it showed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/client.h"

namespace {

// Tests the client's NoticeFilter, which splits a byte stream into data and notice events, and
// CallProgress, which turns status and data events into an exit code and a verdict. The filter is
// driven by one feednotice call per piece and a final endnotice, appending ClientEvents in stream
// order. split then joins the data and lists the notice lines. Each notice case is fed in pieces
// of 1, 3 and 4096 bytes, so frames cut at any point must give the same result.
const std::string OPEN = "\x1f\x2f\x42";
// The explicit length 4 keeps the trailing zero byte, which the plain literal constructor would
// stop at, so CLOSE is OPEN followed by one NUL.
const std::string CLOSE = std::string("\x1f\x2f\x42\x00", 4);

struct NoticeCase {
    const char* what;
    std::string stream;
    std::string data;
    std::vector<std::string> lines;
};

struct Filtered {
    std::string data;
    std::vector<std::string> lines;
};

// Data texts are joined and notice texts stay separate lines; the order between the two is lost
// here, which is why the ordering test compares raw events instead.
Filtered split(const std::vector<ClientEvent>& events) {
    Filtered out;
    for (const auto& e : events) {
        if (e.kind == ClientEventKind::data) out.data += e.text;
        else if (e.kind == ClientEventKind::notice) out.lines.push_back(e.text);
    }
    return out;
}

// Feeds the stream in pieces of the given size, then ends it.
Filtered filter(const std::string& stream, std::size_t piece) {
    NoticeFilter f;
    std::vector<ClientEvent> events;
    // substr clamps the last piece: a 10-byte stream in pieces of 4 goes in as 4, 4 and 2 bytes.
    for (std::size_t i = 0; i < stream.size(); i += piece)
        feednotice(f, std::string_view(stream).substr(i, piece), events);
    // Per the cases, at the end a frame whose text already ended with a line end becomes a notice,
    // while an unfinished frame or a lone frame byte is given back as data.
    endnotice(f, events);
    return split(events);
}

TEST(NoticeFilter, notices_leave_the_stream_and_everything_else_passes_unchanged) {
    const std::string cept = "\x0c\x1b\x23\x20\x41page\x1f\x41\x41text";
    const std::string longtext(260, 'x');
    // Where the expected data equals the whole stream, the filter must reject the frame and pass
    // it through unchanged: control bytes after OPEN, no text before CLOSE, a lone CR, or 260
    // bytes of text.
    const std::vector<NoticeCase> cases{
        {"a notice ending in a newline", OPEN + "Server killed !\r\n\r\n" + CLOSE, "",
         {"Server killed !"}},
        {"two text lines", OPEN + "Unable to open file '/x':\r\nNo such file - exiting !\r\n" + CLOSE,
         "", {"Unable to open file '/x':", "No such file - exiting !"}},
        {"page data around a notice", cept + OPEN + "No device !\r\n" + CLOSE + cept, cept + cept,
         {"No device !"}},
        {"the frame bytes followed by page control bytes", OPEN + "\x1b\x23\x20" + cept,
         OPEN + "\x1b\x23\x20" + cept, {}},
        {"a closing sequence with no text before it", "ab" + CLOSE + "cd", "ab" + CLOSE + "cd", {}},
        {"a lone CR in the text", OPEN + "abc\rdef\r\n" + CLOSE, OPEN + "abc\rdef\r\n" + CLOSE, {}},
        {"text too long for a notice", OPEN + longtext + "\r\n" + CLOSE,
         OPEN + longtext + "\r\n" + CLOSE, {}},
        {"a notice right behind a false start", "\x1f" + OPEN + "Hi\r\n" + CLOSE, "\x1f", {"Hi"}},
        {"the stream ends before the closing sequence", "ab" + OPEN + "Server killed !\r\n\r\n", "ab",
         {"Server killed !"}},
        {"the stream ends inside the text", "ab" + OPEN + "Server kil", "ab" + OPEN + "Server kil",
         {}},
        {"the stream ends on a lone frame byte", "ab\x1f", "ab\x1f", {}},
    };
    for (const auto& c : cases) {
        // At 269 bytes the longest stream here is still shorter than 4096, so that size feeds each
        // stream in a single call.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            Filtered out = filter(c.stream, piece);
            EXPECT_EQ(out.data, c.data) << c.what << ", pieces of " << piece;
            EXPECT_EQ(out.lines, c.lines) << c.what << ", pieces of " << piece;
        }
    }
}

// Bytes before OPEN are released at once, but the notice is held unreported until CLOSE arrives;
// after that the held buffer must be empty.
TEST(NoticeFilter, a_notice_is_shown_only_once_its_closing_sequence_decides_it) {
    NoticeFilter f;
    std::vector<ClientEvent> events;
    feednotice(f, "ab" + OPEN + "No device !\r\n", events);
    EXPECT_EQ(split(events).data, "ab");
    EXPECT_TRUE(split(events).lines.empty());
    feednotice(f, CLOSE, events);
    EXPECT_EQ(split(events).lines, std::vector<std::string>{"No device !"});
    EXPECT_TRUE(f.held.empty());
}

TEST(NoticeFilter, events_keep_the_order_of_data_and_notices) {
    NoticeFilter f;
    std::vector<ClientEvent> events;
    feednotice(f, "ab" + OPEN + "one\r\ntwo\r\n" + CLOSE + "cd" + OPEN + "three\r\n" + CLOSE + "e", events);
    const std::vector<ClientEvent> want{{ClientEventKind::data, -1, "ab"},
                                        {ClientEventKind::notice, -1, "one"},
                                        {ClientEventKind::notice, -1, "two"},
                                        {ClientEventKind::data, -1, "cd"},
                                        {ClientEventKind::notice, -1, "three"},
                                        {ClientEventKind::data, -1, "e"}};
    // Each line of one frame becomes its own notice event, data between frames keeps its place,
    // and the code field is -1 for non-status events.
    EXPECT_EQ(events, want);
}

struct OutcomeCase {
    const char* what;
    std::vector<int> events;  // status codes; -1 stands for ordinary data
    int exit;
    std::string verdict;
};

// As the table shows, a failure status such as BUSY outweighs data on either side of it, yet a
// later connect clears it. No events and a lone status 0 each fail with their own verdict.
TEST(CallProgress, outcome_follows_the_statuses_and_the_data) {
    const std::vector<OutcomeCase> cases{
        {"connect status, then the page", {1, -1}, 0, ""},
        {"page data without any status", {-1}, 0, ""},
        {"ISDN connect, nothing else", {12}, 0, ""},
        {"carrier lost after the page", {1, -1, 9}, 0, ""},
        {"refused", {6}, 1, "refused: NOPERMISSION (6)"},
        {"busy line", {4}, 2, "dial failed: BUSY (4)"},
        {"script text, then busy", {-1, 4}, 2, "dial failed: BUSY (4)"},
        {"busy, then the script's text", {4, -1}, 2, "dial failed: BUSY (4)"},
        {"busy, then a redial that connected", {4, 1, -1}, 0, ""},
        {"connected, then the script gave up", {1, 7}, 2, "dial failed: TIMEOUT (7)"},
        {"modem could not be opened", {8}, 2, "dial failed: MODEMOPENFAIL (8)"},
        {"nothing at all", {}, 2, "dial failed: no status came"},
        {"only a neutral status", {0}, 2, "dial failed: last status UNSET (0)"},
    };
    for (const auto& c : cases) {
        CallProgress p;
        for (int e : c.events) {
            if (e == -1) onevent(p, {ClientEventKind::data, -1, "x"});
            else onevent(p, {ClientEventKind::status, e, {}});
        }
        // A notice changes nothing.
        onevent(p, {ClientEventKind::notice, -1, "No device !"});
        EXPECT_EQ(callexit(p), c.exit) << c.what;
        EXPECT_EQ(verdict(p), c.verdict) << c.what;
    }
}

// Codes without a name fall back to "unknown" with the number, as 14 and 255 show.
TEST(CallProgress, labels_use_the_daemon_status_names) {
    EXPECT_EQ(statuslabel(0), "UNSET (0)");
    EXPECT_EQ(statuslabel(4), "BUSY (4)");
    EXPECT_EQ(statuslabel(13), "ISDNDISCONNECT (13)");
    EXPECT_EQ(statuslabel(14), "unknown (14)");
    EXPECT_EQ(statuslabel(255), "unknown (255)");
}

TEST(NameMessage, names_the_daemon_cannot_take_are_refused) {
    // namemessage appends one NUL, so "anna" becomes five bytes.
    EXPECT_EQ(namemessage("anna"), std::string("anna\0", 5));
    EXPECT_EQ(namefault("anna"), nullptr);
    EXPECT_EQ(namefault(std::string(39, 'n')), nullptr);
    EXPECT_STREQ(namefault(""), "the user name is empty");
    // 39 bytes is the longest accepted name, one byte more is refused.
    EXPECT_STREQ(namefault(std::string(40, 'n')), "the user name is longer than 39 bytes");
    EXPECT_STREQ(namefault(std::string("an\0na", 5)), "the user name holds a NUL byte");
}

}  // namespace
