// A service that answers keys, so that a person at a decoder sees a key do
// something: what is typed comes back (the service's echo), and *N# shows
// page N of the service's pages. Pure code: bytes typed in, bytes to send
// back out, shared by the modem's services and the TCP service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace modemsim {

// Bytes a decoder sends for its keys.
inline constexpr char INI = 0x13;  // '*': a command starts
inline constexpr char TER = 0x1c;  // '#' and Enter: it ends

// Where the answerer stands between two reads.
struct KeyAnswer {
    bool incommand = false;  // an INI came and no TER yet
    std::string number;      // the digits typed since the INI (at most COMMANDDIGITS)
    std::string partial;     // a two-byte sign (SS2 and its letter) not yet whole
};
inline constexpr std::size_t COMMANDDIGITS = 9;

// What the service sends back for typed: printable characters, signs with a
// diacritical mark (0x19 and the letter) and the cursor and erase keys come
// back as they are; INI comes back as '*' and the digits after it as
// themselves; the TER that ends *N# brings page N of pages (counted from
// 1) as it is; a TER with no command, or after a command that names no
// page, starts a new line (CR LF). Other bytes are taken silently.
std::string answerkeys(KeyAnswer& state, std::string_view typed,
                       const std::vector<std::string>& pages);

}  // namespace modemsim
