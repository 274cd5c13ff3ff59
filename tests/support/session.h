// Plain CEPT pages shaped as today's videotex services send them: a reset,
// a set of characters defined by the service (DRCS), colours, and rows of
// text with attributes, repeats and 8-bit signs; a page now and then
// carries, in the character data it draws with, the bytes SOH, ACK and STX,
// which the level-2 block protocol reads as its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace morvextest {

// A page of about size bytes (seed varies it) with no byte of the level-2
// protocol's control set (0x00-0x07, DLE, NAK, SYN, ETB) in it.
std::string ceptpage(int seed, std::size_t size);

// A page of about 1100 bytes whose character data hold SOH, then ACK five
// bytes later and STX seven bytes after that, about a third into the page.
struct StxPage {
    std::string bytes;
    std::size_t soh = 0;  // where SOH, ACK and STX are in bytes
    std::size_t ack = 0;
    std::size_t stx = 0;
};
StxPage stxpage(int seed);

// A call's pages: count plain pages of 600 to 1800 bytes, with the STX page
// put in at position stxat (0 first; -1 for none).
std::vector<std::string> sessionpages(int count, int stxat);

}  // namespace morvextest
