// Client admission: who is calling (user name from the client, host from a
// reverse lookup), the users file's verdict and the identd confirmation.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// checkcaller: 0 admit, -1 refuse; callerid is filled in both cases
// (conn.callerid points at conn.callerbuf afterwards).
int checkcaller(FILE* usersstream, int clientfd);

// lookupuser: 1 admit without identd, 0 admit after identd, -1 refuse.
int lookupuser(FILE* usersstream, std::string_view user, std::string_view host);
// The same decision over the users file's text (pure; for tests and tools).
int lookupusertext(std::string_view filetext, std::string_view user, std::string_view host);

// The caller's host name by reverse lookup of the peer, "" when none.
std::string callerhost(int clientfd);

// The identd user id for the client connection, or -1 with the failure logged.
int identquery(int clientfd, std::string& userid);
// Parses one identd answer line (without its line end): 0 and the user id,
// or -1 when the answer is not a USERID answer of the expected form.
int parseidentanswer(std::string_view line, std::string& userid);
