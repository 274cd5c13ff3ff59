// Opening a call (the connection, the user-name message) and its outcome as
// the statuses and the data decide it.
#include "client.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// True for the statuses that end a dial as failed or refused; connects and codes not listed here
// count as neither.
bool isfailure(int code) {
    switch (static_cast<StatusCode>(code)) {
    case StatusCode::ABORT:
    case StatusCode::NOCARRIER:
    case StatusCode::BUSY:
    case StatusCode::NODIALTONE:
    case StatusCode::NOPERMISSION:
    case StatusCode::TIMEOUT:
    case StatusCode::MODEMOPENFAIL:
    case StatusCode::ISDNOPENFAIL:
    case StatusCode::ISDNBUSY:
        return true;
    default:
        return false;
    }
}

// The two connect statuses, modem and ISDN; either one marks the call connected in onevent.
bool isconnect(int code) {
    return code == static_cast<int>(StatusCode::MODEMCONNECT) ||
           code == static_cast<int>(StatusCode::ISDNCONNECT);
}

// Waits up to limitms for a connect in progress on fd. 0, or -1 with errno.
int finishconnect(int fd, int limitms) {
    // POLLOUT reports that the connect has finished, whether or not it succeeded; a poll cut short
    // by a signal starts again with the whole limit.
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = poll(&p, 1, limitms)) == -1 && errno == EINTR) {
    }
    if (n == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (n == -1) return -1;
    // The connect's own outcome is read from SO_ERROR and handed back through errno, so a refused
    // connection reads as ECONNREFUSED.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == -1) return -1;
    errno = soerr;
    return soerr == 0 ? 0 : -1;
}

}  // namespace

const char* namefault(std::string_view name) {
    // Checked in this order, so an empty name is reported as empty; a name exactly NAMEMAX bytes
    // long passes.
    if (name.empty()) return "the user name is empty";
    if (name.size() > NAMEMAX) return "the user name is longer than 39 bytes";
    if (name.find('\0') != std::string_view::npos) return "the user name holds a NUL byte";
    return nullptr;
}

std::string namemessage(std::string_view name) {
    std::string m(name);
    m.push_back('\0');
    return m;
}

void onevent(CallProgress& progress, const ClientEvent& event) {
    switch (event.kind) {
    case ClientEventKind::status:
        // A connect status clears any earlier failure. A failure after a connect keeps connected
        // true but sets failstatus, which callexit weighs first, so MODEMCONNECT followed by BUSY
        // exits 2.
        progress.laststatus = event.code;
        if (isconnect(event.code)) {
            progress.connected = true;
            progress.failstatus = -1;
        } else if (isfailure(event.code)) {
            progress.failstatus = event.code;
        }
        break;
    case ClientEventKind::data:
        // Text that a script sends after reporting a failure does not make
        // the call a connected one; only a connect status does.
        if (progress.failstatus == -1) progress.connected = true;
        break;
    case ClientEventKind::notice:
        break;
    }
}

int callexit(const CallProgress& progress) {
    // A failure decides the outcome before connected is looked at; without one, a call that
    // neither connected nor sent data also exits 2.
    if (progress.failstatus == static_cast<int>(StatusCode::NOPERMISSION)) return 1;
    if (progress.failstatus >= 0) return 2;
    return progress.connected ? 0 : 2;
}

std::string verdict(const CallProgress& progress) {
    switch (callexit(progress)) {
    case 1:
        return "refused: " + statuslabel(progress.failstatus);
    case 2:
        // Picks the most telling reason: the failure status, else the last status seen, else the
        // fact that none came.
        if (progress.failstatus >= 0) return "dial failed: " + statuslabel(progress.failstatus);
        if (progress.laststatus >= 0) return "dial failed: last status " + statuslabel(progress.laststatus);
        return "dial failed: no status came";
    default:
        return "";
    }
}

std::string statuslabel(int code) {
    const char* name = statusname(static_cast<StatusCode>(code));
    // A null or empty name from statusname gives unknown, so every code still shows its number.
    std::string label = (name != nullptr && *name != '\0') ? name : "unknown";
    return label + " (" + std::to_string(code) + ")";
}

int clientconnect(const char* host, const char* port, int limitms, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int e = getaddrinfo(host, port, &hints, &found); e != 0) {
        why = std::string("cannot find host ") + host + ": " + gai_strerror(e);
        return -1;
    }
    // Each address that fails replaces lasterr, so the reason reported is that of the last address
    // tried.
    int lasterr = EHOSTUNREACH;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking, so finishconnect can hold each address to limitms rather than to the
        // system's own connect timeout.
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd == -1) {
            lasterr = errno;
            continue;
        }
        int r = connect(fd, a->ai_addr, a->ai_addrlen);
        if (r == -1 && errno == EINPROGRESS) r = finishconnect(fd, limitms);
        if (r == 0) {
            freeaddrinfo(found);
            return fd;
        }
        lasterr = errno;
        close(fd);
    }
    freeaddrinfo(found);
    why = std::string("cannot connect to ") + host + " port " + port + ": " + strerror(lasterr);
    errno = lasterr;
    return -1;
}
