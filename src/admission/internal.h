// The pieces of client admission that its files share and its tests and
// fuzzers drive one by one.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "admission/admission.h"

// How long the client may take to send its user name, and how long identd
// may take to accept the query and answer it. Expiry of either refuses the
// caller. Tests shorten them.
extern int namewaitms;   // 60 s
extern int identwaitms;  // 30 s

// lookupuser: 1 admit without identd, 0 admit after identd, -1 refuse.
// Reads the users file from its first line: reopened by its path, so that a
// file an editor replaced is seen, or else (path empty or no longer a
// regular file) the inherited stream, read by explicit offsets so
// concurrent lookups never move each other's position.
// may end the call
int lookupuser(const char* usersfile, FILE* usersstream, std::string_view user, std::string_view host);
// lookupuser's decision over the users file's text (pure).
int lookupusertext(std::string_view filetext, std::string_view user, std::string_view host);

// The caller's host name (lookuphost on the peer's address), "" when it has
// none that counts; a claimed name that does not check out is logged.
std::string callerhost(int clientfd);

// The identd user id for the client connection from the caller's host
// (named host in the log): 0 and the id, or -1 with the failure logged.
// may end the call
int identquery(int clientfd, const std::string& host, std::string& userid);
// Parses one identd answer line (without its line end): 0 and the user id,
// or -1 when the answer is not a USERID answer of the expected form.
int parseidentanswer(std::string_view line, std::string& userid);
// The answer line inside the bytes received: up to the first CR or LF
// within the first 255 bytes; when 256 bytes or more came, the 256th
// stands for a CR (at most 255 bytes count). -1 when fewer came and they
// hold no line end.
int identanswerline(std::string_view received, std::string_view& line);

// A socket address as a SocketEnd (IPv4-mapped IPv6 as IPv4): 0, or -1 for
// another family.
int socketend(const sockaddr_storage& sa, SocketEnd& end);
// The socket address of end with the given port; its length.
socklen_t socketaddress(const SocketEnd& end, int port, sockaddr_storage& sa);
