// morvex-check's view of a users file: the daemon's decision for one caller
// with the lines that took it, and the entries that can never take effect.
// Pure code over the file's text; the decision itself is the daemon's own
// lookup (explainuser, explainusertext).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "admission/admission.h"

// An entry that can never do what it seems to say.
struct UsersWarning {
    UsersPlace place;
    std::string text;
};

// The warnings for a users file's text, in file order.
std::vector<UsersWarning> userswarnings(std::string_view filetext);

// "line 7", or "line 7 (from character 255)" for a later piece of a long line.
std::string placetext(UsersPlace place);

// What the daemon makes of a caller from address end, whose name came out
// as host: the name it goes by, or why it has none that counts (and is
// refused before the users file is read). One line.
std::string explainaddress(const SocketEnd& end, const HostName& host);

// The report of a lookup's result and trace for user calling from host:
// the decision on the first line, then the lines that took it.
std::string explaindecision(std::string_view filetext, std::string_view user, std::string_view host,
                            int result, const UsersTrace& trace);
