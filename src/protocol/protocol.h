// What the daemon and its clients agree on: the call status codes with
// their names and accounting texts, the frame of a notice, the size of the
// user-name message and the default port. Header only, so a client program
// uses the very same table without linking any of the daemon.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

enum class StatusCode : int {
    UNSET = 0,
    MODEMCONNECT = 1,
    ABORT = 2,
    NOCARRIER = 3,
    BUSY = 4,
    NODIALTONE = 5,
    NOPERMISSION = 6,
    TIMEOUT = 7,
    MODEMOPENFAIL = 8,
    HANGUP = 9,
    ISDNOPENFAIL = 10,
    ISDNBUSY = 11,
    ISDNCONNECT = 12,
    ISDNDISCONNECT = 13,
};

inline constexpr int STATUSCOUNT = 14;

namespace protocoldetail {

struct StatusEntry {
    const char* name;
    const char* text;
};

inline constexpr std::array<StatusEntry, STATUSCOUNT> statustable{{
    {"UNSET", "???"},
    {"MODEMCONNECT", "???"},
    {"ABORT", "ABORTED"},
    {"NOCARRIER", "NO CARRIER"},
    {"BUSY", "LINE BUSY"},
    {"NODIALTONE", "NO DIALTONE"},
    {"NOPERMISSION", "NO PERMISSION"},
    {"TIMEOUT", "TIMEOUT"},
    {"MODEMOPENFAIL", "MODEM BUSY"},
    {"HANGUP", "HANGUP"},
    {"ISDNOPENFAIL", "ISDN OPENFAIL"},
    {"ISDNBUSY", "ISDN BUSY"},
    {"ISDNCONNECT", "???"},
    {"ISDNDISCONNECT", "???"},
}};

constexpr bool inrange(StatusCode code) {
    int v = static_cast<int>(code);
    return v >= 0 && v < STATUSCOUNT;
}

}  // namespace protocoldetail

// Upper-case name as the script sees it ("BUSY"); "" for a value out of range.
constexpr const char* statusname(StatusCode code) {
    return protocoldetail::inrange(code) ? protocoldetail::statustable[static_cast<int>(code)].name : "";
}

// Text written in the accounting line for a call that never connected.
constexpr const char* statustext(StatusCode code) {
    return protocoldetail::inrange(code) ? protocoldetail::statustable[static_cast<int>(code)].text : "???";
}

// The code whose name equals name exactly (case-sensitive), or -1.
constexpr int statusbyname(std::string_view name) {
    for (int i = 0; i < STATUSCOUNT; ++i)
        if (name == protocoldetail::statustable[i].name) return i;
    return -1;
}

// A notice on the client's screen: NOTICESTART, lines of text each ended by
// CR LF, then (about six seconds later) NOTICECLOSE, its NUL included.
inline constexpr std::string_view NOTICESTART{"\x1f\x2f\x42", 3};
inline constexpr std::string_view NOTICECLOSE{"\x1f\x2f\x42\x00", 4};

// The user-name message: the name and its NUL in at most NAMESIZE bytes.
inline constexpr std::size_t NAMESIZE = 40;

// The TCP port a standalone daemon listens on unless told otherwise.
inline constexpr int DEFAULTPORT = 20005;
