// Client admission: who is calling (user name from the client, host from a
// reverse lookup that a forward lookup confirms), the users file's verdict
// and the identd confirmation; and the users file's lookup and the caller's
// host name explained, for morvex-check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// checkcaller: 0 admit, -1 refuse; callerid is filled in both cases
// (conn.callerid points at conn.callerbuf afterwards). The users file is
// read by its path, or through the inherited stream when the path no longer
// names a regular file.
// may end the call
int checkcaller(const char* usersfile, FILE* usersstream, int clientfd);

// True when the users file's text admits no caller at all: it has no
// user@host entry and lacks either user entries or host entries (names
// that come out empty list nobody). Pure.
bool admitsnobody(std::string_view filetext);
// Logs once at LOG_NOTICE when the users file at usersfile (read through
// usersstream) admits nobody, so a fresh installation says why every
// caller is refused.
void warnifadmitsnobody(const char* usersfile, FILE* usersstream);

// One piece of the users file as the lookup sees it: a line, or 254
// characters of a longer one.
inline constexpr std::size_t USERSPIECE = 254;
enum class UsersEntry : int { NONE, HOST, PAIR, USER };
struct UsersLine {
    UsersEntry kind = UsersEntry::NONE;  // NONE: blank line or comment
    std::string_view user;               // PAIR and USER
    std::string_view host;               // HOST and PAIR
    bool unsecure = false;               // second word is exactly UNSECURE
    std::string_view second;             // the second word as written (before the cut to 10)
};
// Parses one piece (views into it). Pure.
UsersLine parseusersline(std::string_view piece);

// Where a piece of the users file stands: its line (from 1) and which piece
// of that line (0, or more for a line longer than USERSPIECE characters).
// Line 0 means nowhere.
struct UsersPlace {
    int line = 0;
    int part = 0;
};
// What decided a lookup: the pieces that set user found and host found, the
// one whose second word set the waiver last, and the one after which the
// search stopped with both found (line 0: it read to the end of the file).
struct UsersTrace {
    UsersPlace user, host, waiver, stop;
};
// The users file's decision for a caller (lookupuser's, in internal.h),
// and the same over the file's text, with the deciding places written into
// trace; the same lookup, so an explanation always matches the daemon's.
// may end the call
int explainuser(const char* usersfile, FILE* usersstream, std::string_view user, std::string_view host,
                UsersTrace& trace);
int explainusertext(std::string_view filetext, std::string_view user, std::string_view host,
                    UsersTrace& trace);
// The users file's text cut into the pieces the lookup reads (a NUL ends
// what counts of a piece), with their places.
struct UsersPiece {
    std::string text;
    UsersPlace place;
};
std::vector<UsersPiece> userspieces(std::string_view filetext);

// One end of a caller's connection as admission sees it: an IPv4 address
// (an IPv4-mapped IPv6 address counts as the IPv4 address it carries) or an
// IPv6 one, with the port.
struct SocketEnd {
    int family = 0;                          // AF_INET or AF_INET6
    std::array<unsigned char, 16> addr{};    // 4 or 16 bytes, network order
    int port = 0;
    std::uint32_t scope = 0;                 // the IPv6 scope (link-local addresses)
};
// A numeric IPv4 or IPv6 address ("192.0.2.7", "2001:db8::7",
// "::ffff:192.0.2.7") as a SocketEnd with port 0. 0, or -1 when text is
// no address.
int parseaddress(std::string_view text, SocketEnd& end);
// The address in its usual text form ("192.0.2.7", "2001:db8::7").
std::string addresstext(const SocketEnd& end);

// What the name service says an address is called. A name counts only when
// a forward lookup of it (A for an IPv4 address, AAAA for IPv6) gives the
// address back: whoever holds the reverse zone of an address cannot name it
// after a listed host.
enum class HostCheck : int {
    NAMED,     // name: the reverse lookup's name, confirmed
    NONAME,    // the reverse lookup found no name
    MISMATCH,  // name: the name claimed; its forward lookup does not give the address
    FAILED,    // name: the name claimed; its forward lookup failed (error says why)
};
struct HostName {
    HostCheck check = HostCheck::NONAME;
    std::string name;
    std::string error;
};
// The reverse lookup of end's address and the forward confirmation of its
// name, each bounded by the resolver's own time-out and attempts
// (resolv.conf). 0 when the address is named, else -1. Logs nothing.
int lookuphost(const SocketEnd& end, HostName& host);
