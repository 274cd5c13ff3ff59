// The call status codes' names, as the script and the clients see them, and
// their accounting texts. Kept apart from the status reports so that tools
// can use the names without the daemon.
#include "status/status.h"

#include <array>

namespace {

struct StatusEntry {
    const char* name;
    const char* text;
};

constexpr std::array<StatusEntry, STATUSCOUNT> statustable{{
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

bool inrange(StatusCode code) {
    int v = static_cast<int>(code);
    return v >= 0 && v < STATUSCOUNT;
}

}  // namespace

const char* statusname(StatusCode code) {
    return inrange(code) ? statustable[static_cast<int>(code)].name : "";
}

const char* statustext(StatusCode code) {
    return inrange(code) ? statustable[static_cast<int>(code)].text : "???";
}

int statusbyname(std::string_view name) {
    for (int i = 0; i < STATUSCOUNT; ++i)
        if (name == statustable[i].name) return i;
    return -1;
}
