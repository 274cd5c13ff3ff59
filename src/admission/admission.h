// Client admission: who is calling (user name from the client, host from a
// reverse lookup), the users file's verdict and the identd confirmation.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

// How long the client may take to send its user name, and how long identd
// may take to accept the query and answer it. Expiry of either refuses the
// caller. Tests may shorten them.
extern int namewaitms;   // 60 s
extern int identwaitms;  // 30 s

// checkcaller: 0 admit, -1 refuse; callerid is filled in both cases
// (conn.callerid points at conn.callerbuf afterwards).
int checkcaller(FILE* usersstream, int clientfd);

// lookupuser: 1 admit without identd, 0 admit after identd, -1 refuse.
// Reads the users file from its first line: reopened by its path, so that a
// file an editor replaced is seen, or else the inherited stream, read by
// explicit offsets so concurrent lookups never move each other's position.
int lookupuser(FILE* usersstream, std::string_view user, std::string_view host);
// The same decision over the users file's text (pure; for tests and tools).
int lookupusertext(std::string_view filetext, std::string_view user, std::string_view host);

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
// lookupuser and lookupusertext with the deciding places written into trace;
// the same lookup, so an explanation always matches the daemon's decision.
int explainuser(FILE* usersstream, std::string_view user, std::string_view host, UsersTrace& trace);
int explainusertext(std::string_view filetext, std::string_view user, std::string_view host,
                    UsersTrace& trace);
// The users file's text cut into the pieces the lookup reads (a NUL ends
// what counts of a piece), with their places.
struct UsersPiece {
    std::string text;
    UsersPlace place;
};
std::vector<UsersPiece> userspieces(std::string_view filetext);

// The caller's host name by reverse lookup of the peer, "" when none.
std::string callerhost(int clientfd);

// The identd user id for the client connection: 0 and the id, or -1 with
// the failure logged.
int identquery(int clientfd, std::string& userid);
// Parses one identd answer line (without its line end): 0 and the user id,
// or -1 when the answer is not a USERID answer of the expected form.
int parseidentanswer(std::string_view line, std::string& userid);
// The answer line inside the bytes received: up to the first CR or LF
// within the first 255 bytes. -1 when they hold no line end.
int identanswerline(std::string_view received, std::string_view& line);

// Text from the caller (its user name, identd's answer) made safe for the
// log and the accounting file: bytes outside 0x20..0x7E and the backslash
// are written as \xHH.
std::string escapename(std::string_view raw);

// The IPv4 address of a socket's end (an IPv4-mapped IPv6 address counts as
// its IPv4 address): 0 and the address in network order, or -1.
int ipv4address(const sockaddr_storage& sa, unsigned& addr, int& port);
