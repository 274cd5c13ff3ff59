// Admission of one caller: the host it calls from (the confirmed name of
// the peer's address, hostname.cpp), the user name it claims (the first
// message on the connection), the users file's verdict and, unless the file
// waives it, identd's confirmation.
#include "admission/admission.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "admission/internal.h"
#include "core/core.h"

int namewaitms = 60000;

namespace {

void setcallerid(const char* fmt, const char* a, const char* b = "") {
    snprintf(conn.callerbuf.data(), conn.callerbuf.size(), fmt, a, b);
}

// The user name message: one read of at most 40 bytes, the name being the
// bytes before the first NUL. The client has namewaitms to send it. -1 when
// it sent nothing, closed, failed, or sent no NUL within what the read got.
int readusername(int clientfd, std::string& name) {
    int r = waitready(clientfd, POLLIN, nowms() + namewaitms);
    if (r == 0) {
        logmsg(LOG_DEBUG, "no user name within %d seconds", namewaitms / 1000);
        return -1;
    }
    if (r < 0) {
        logmsg(LOG_DEBUG, "wait for the user name: %m");
        return -1;
    }
    std::array<char, NAMESIZE> buf;
    ssize_t n;
    for (;;) {
        n = read(clientfd, buf.data(), buf.size());
        if (n >= 0 || errno != EINTR) break;
        checkpending();
    }
    if (n < 0) {
        logmsg(LOG_DEBUG, "read user name: %m");
        return -1;
    }
    if (n == 0) {
        logmsg(LOG_DEBUG, "client closed before sending its user name");
        return -1;
    }
    std::string_view got(buf.data(), static_cast<std::size_t>(n));
    std::size_t nul = got.find('\0');
    if (nul == std::string_view::npos) {
        logmsg(LOG_DEBUG, "user name message of %d bytes without its NUL", static_cast<int>(n));
        return -1;
    }
    name.assign(got.substr(0, nul));
    return 0;
}

// Why the users file refused the caller, for the administrator (with -d).
void logrefusal(const UsersTrace& trace, const std::string& user, const std::string& host) {
    bool userlisted = trace.user.line != 0, hostlisted = trace.host.line != 0;
    if (userlisted && !hostlisted)
        logmsg(LOG_DEBUG, "host %s not listed", host.c_str());
    else if (!userlisted && hostlisted)
        logmsg(LOG_DEBUG, "user %s not listed", user.c_str());
    else
        logmsg(LOG_DEBUG, "neither user %s nor host %s listed", user.c_str(), host.c_str());
}

}  // namespace

int checkcaller(const char* usersfile, FILE* usersstream, int clientfd) {
    conn.callerid = conn.callerbuf.data();

    std::string host = callerhost(clientfd);
    if (host.empty()) {
        setcallerid("%s", "error getting callers name !");
        return -1;
    }
    std::string user;
    if (readusername(clientfd, user) == -1) {
        setcallerid("%s", "error read user name !");
        return -1;
    }

    UsersTrace trace;
    int answer = explainuser(usersfile, usersstream, user, host, trace);
    // What the caller sent reaches the log and the accounting file only in
    // escaped form; the identd comparison below uses the raw bytes.
    std::string safeuser = escapebytes(user);
    std::string safehost = escapebytes(host);
    setcallerid("%s@%s", safeuser.c_str(), safehost.c_str());
    if (answer == -1) {
        logrefusal(trace, safeuser, safehost);
        return -1;
    }
    if (answer == 1) {
        logmsg(LOG_DEBUG, "%s@%s no identd(8) verification done!", safeuser.c_str(), safehost.c_str());
        return 0;
    }

    logmsg(LOG_DEBUG, "verifying %s@%s with identd", safeuser.c_str(), safehost.c_str());
    std::string userid;
    if (identquery(clientfd, host, userid) == -1) {
        setcallerid("error getting callers name from identd(8) on %s!", safehost.c_str());
        return -1;
    }
    if (user != userid) {
        logmsg(LOG_ALERT, "recved different name from identd(8) and client: %s <-> %s", safeuser.c_str(),
               escapebytes(userid).c_str());
        return -1;
    }
    return 0;
}
