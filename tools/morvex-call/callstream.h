// The client side of a morvex call, as morvex-call sees it: the notices that
// the daemon frames into the ordinary stream, and the rule that turns the
// status bytes and the data of a call into its outcome. Pure code, no I/O,
// so the tests drive it with byte strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Splits the ordinary stream into data and notices. A notice is
//   0x1F 0x2F 0x42, one or more lines of text each ended by CR LF,
//   then the closing 0x1F 0x2F 0x42 0x00
// (the daemon writes the closing part about six seconds after the text).
// Anything that does not keep to this form, byte by byte, is data and
// passes unchanged, so a page that happens to hold 0x1F 0x2F 0x42 is not
// eaten. Bytes that may still turn out to be a notice are held back until
// that is decided.
struct NoticeFilter {
    std::string held;  // a possible notice, not yet decided
};

// Feeds bytes of the stream. Data bytes are appended to data, the text
// lines of every completed notice to lines (empty lines left out).
void feednotice(NoticeFilter& filter, std::string_view bytes, std::string& data,
                std::vector<std::string>& lines);
// The stream has ended: a notice whose text is complete but whose closing
// part never came still counts; anything else held goes to data.
void endnotice(NoticeFilter& filter, std::string& data, std::vector<std::string>& lines);

// What the call has shown so far.
struct CallProgress {
    bool connected = false;  // a connect status or data came (and no failure since)
    int failstatus = -1;     // the failure status that ended the progress, -1 when none
    int laststatus = -1;     // the last status byte, -1 before the first
};

// A status byte arrived.
void onstatus(CallProgress& progress, int code);
// Ordinary data (not a notice) arrived.
void ondata(CallProgress& progress);
// Exit status of the call: 0 connected and ended, 1 refused (NOPERMISSION),
// 2 the dial failed.
int callexit(const CallProgress& progress);
// The one line that explains a nonzero callexit ("refused: NOPERMISSION (6)",
// "dial failed: BUSY (4)"); empty for 0.
std::string verdict(const CallProgress& progress);

// "BUSY (4)": the name of a status code and its number; "unknown (20)" for a
// value the daemon does not use.
std::string statuslabel(int code);
