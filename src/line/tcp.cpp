// The TCP line: a connection to a videotex service that answers on a TCP
// port and sends its pages as raw bytes. The name is looked up in a child
// process that the call can abandon at any moment (a name service that never
// answers cannot hold the call past its time limit, and a teardown signal is
// served meanwhile); the addresses are then tried in turn, each connect
// waited for through pollwake. The line has no lock, no termios and no
// hangup string; keepalive and a user time-out end a call whose peer has
// vanished within about two minutes.
#include "line/line.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/core.h"
#include "line/internal.h"

namespace {

// The most addresses of one name that are tried.
constexpr int MAXADDRESSES = 16;
// A host name longer than this is no name the resolver could look up.
constexpr std::size_t MAXHOSTLEN = 255;

// A vanished peer: keepalive probes after a minute of silence, every ten
// seconds, and the connection is given up when nothing has been acknowledged
// for two minutes (TCP_USER_TIMEOUT covers both the probes and keystrokes
// waiting for their acknowledgement).
constexpr int KEEPIDLE = 60;
constexpr int KEEPINTVL = 10;
constexpr int KEEPCNT = 6;
constexpr unsigned USERTIMEOUTMS = 120000;

struct Address {
    socklen_t len = 0;
    sockaddr_storage addr{};
};

// What the lookup found: getaddrinfo's result and the addresses, in the
// resolver's order. This is also the record the lookup's child writes.
struct Lookup {
    int error = 0;  // 0, or an EAI_ code
    int count = 0;
    std::array<Address, MAXADDRESSES> addresses;
};
static_assert(sizeof(Lookup) <= PIPE_BUF, "the lookup's record goes in one atomic write");

// "host:port", or "[host]:port" for an IPv6 address, the host escaped.
std::string endpoint(const char* host, int port) {
    std::string h = escapebytes(host);
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return h + ":" + std::to_string(port);
}

// An address as text with its port ("192.0.2.7:23", "[2001:db8::7]:23").
std::string addresstext(const Address& a) {
    char text[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (a.addr.ss_family == AF_INET) {
        auto& in = reinterpret_cast<const sockaddr_in&>(a.addr);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
        return std::string(text) + ":" + std::to_string(port);
    }
    auto& in6 = reinterpret_cast<const sockaddr_in6&>(a.addr);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
    return "[" + std::string(text) + "]:" + std::to_string(port);
}

void fill(Lookup& out, const addrinfo* list) {
    out.count = 0;
    for (const addrinfo* ai = list; ai != nullptr && out.count < MAXADDRESSES; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Address& a = out.addresses[static_cast<std::size_t>(out.count++)];
        a.len = ai->ai_addrlen;
        std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    }
}

addrinfo hints(int flags) {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    h.ai_protocol = IPPROTO_TCP;
    h.ai_flags = flags;
    return h;
}

// The lookup in the child: getaddrinfo, its result written to fd. The child
// dies with the call's process (PR_SET_PDEATHSIG), so a call that ends
// meanwhile leaves nothing behind.
[[noreturn]] void lookupchild(pid_t parent, int fd, const char* host, const char* service) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGALRM}) sethandler(sig, SIG_DFL);
    Lookup result;
    addrinfo h = hints(0);
    addrinfo* list = nullptr;
    result.error = getaddrinfo(host, service, &h, &list);
    if (result.error == 0) {
        fill(result, list);
        freeaddrinfo(list);
    }
    ssize_t w = write(fd, &result, sizeof result);
    _exit(w == static_cast<ssize_t>(sizeof result) ? 0 : 1);
}

// Looks host up before deadline (ms of the monotonic clock). 0 with the
// addresses in out (out.error set when the name service gave none), or -1
// when the time ran out or no child could be made (errno set).
// may end the call
int lookup(const char* host, int port, long deadline, Lookup& out) {
    char service[8];
    std::snprintf(service, sizeof service, "%d", port);

    // An address needs no name service.
    addrinfo h = hints(AI_NUMERICHOST | AI_NUMERICSERV);
    addrinfo* list = nullptr;
    if (getaddrinfo(host, service, &h, &list) == 0) {
        fill(out, list);
        freeaddrinfo(list);
        return 0;
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) return -1;
    Fd from{fds[0]}, to{fds[1]};
    // The child is reaped here, by its pid.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        from.reset();
        lookupchild(parent, to.get(), host, service);
    }
    int forkerror = errno;
    to.reset();
    int result = -1;
    if (pid == -1) {
        errno = forkerror;
    } else {
        logmsg(LOG_DEBUG, "MorvexOpenTCP: looking up %s in process %d", escapebytes(host).c_str(),
               static_cast<int>(pid));
        std::size_t got = 0;
        auto* p = reinterpret_cast<unsigned char*>(&out);
        for (;;) {
            int r = waitready(from.get(), POLLIN, deadline);
            if (r == 0) errno = ETIMEDOUT;
            if (r != 1) break;
            ssize_t n = read(from.get(), p + got, sizeof out - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                errno = EIO;  // the child ended without its answer
                break;
            }
            got += static_cast<std::size_t>(n);
            if (got == sizeof out) {
                if (out.count < 0 || out.count > MAXADDRESSES) out.count = 0;
                result = 0;
                break;
            }
        }
        int e = errno;
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        errno = e;
    }
    return result;
}

TcpFailure failurekind(int error) {
    switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
        return TcpFailure::REFUSED;
    case ETIMEDOUT:
        return TcpFailure::TIMEOUT;
    default:
        return TcpFailure::UNREACHABLE;
    }
}

// Connects to a within limitms: the connected descriptor, or -1 with errno
// (ETIMEDOUT when the limit ran out).
// may end the call
int connectto(const Address& a, long limitms) {
    long deadline = nowms() + limitms;
    Fd fd{socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (!fd.valid()) return -1;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) return fd.release();
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    int r = waitready(fd.get(), POLLOUT, deadline);
    if (r == 0) errno = ETIMEDOUT;
    if (r != 1) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == -1) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return fd.release();
}

// The line's socket options: keystrokes leave at once; a peer that vanishes
// is noticed within about two minutes, idle or with bytes unacknowledged.
void setlineoptions(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPIDLE, sizeof KEEPIDLE);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPINTVL, sizeof KEEPINTVL);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPCNT, sizeof KEEPCNT);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &USERTIMEOUTMS, sizeof USERTIMEOUTMS);
}

int failed(const std::string& where, TcpFailure kind, TcpFailure& failure, const char* reason) {
    logmsg(LOG_INFO, "MorvexOpenTCP: %s: %s", where.c_str(), reason);
    failure = kind;
    return -1;
}

}  // namespace

const char* tcpfailurename(TcpFailure failure) {
    switch (failure) {
    case TcpFailure::NONE:
        return "";
    case TcpFailure::REFUSED:
        return "REFUSED";
    case TcpFailure::TIMEOUT:
        return "TIMEOUT";
    case TcpFailure::NOHOST:
        return "NOHOST";
    case TcpFailure::UNREACHABLE:
        return "UNREACHABLE";
    }
    return "";
}

int opentcp(const char* host, int port, int seconds, TcpFailure& failure) {
    failure = TcpFailure::NONE;
    // The line open before is given up first, so its hangup never ends
    // this call and a failed open leaves no line open.
    giveupline();

    const std::string where = endpoint(host, port);
    long deadline = nowms() + seconds * 1000L;
    if (*host == '\0' || std::strlen(host) > MAXHOSTLEN)
        return failed(where, TcpFailure::NOHOST, failure, "not a host name");

    Lookup found;
    if (lookup(host, port, deadline, found) == -1) {
        if (errno == ETIMEDOUT) {
            char reason[64];
            std::snprintf(reason, sizeof reason, "no address within %d s", seconds);
            return failed(where, TcpFailure::TIMEOUT, failure, reason);
        }
        return failed(where, TcpFailure::NOHOST, failure, strerror(errno));
    }
    if (found.error != 0) {
        const char* reason = found.error == EAI_SYSTEM ? "name lookup failed" : gai_strerror(found.error);
        return failed(where, TcpFailure::NOHOST, failure, reason);
    }
    if (found.count == 0) return failed(where, TcpFailure::NOHOST, failure, "no IPv4 or IPv6 address");

    // Each address gets an equal share of the time left, so one that never
    // answers does not take the others' time.
    int lasterror = ETIMEDOUT;
    for (int i = 0; i < found.count; ++i) {
        const Address& a = found.addresses[static_cast<std::size_t>(i)];
        long left = deadline - nowms();
        if (left <= 0) {
            lasterror = ETIMEDOUT;
            break;
        }
        int fd = connectto(a, left / (found.count - i));
        if (fd >= 0) {
            setlineoptions(fd);
            conn.linefd = fd;
            conn.tcpline = 1;
            logmsg(LOG_DEBUG, "MorvexOpenTCP: %s: connected to %s", where.c_str(), addresstext(a).c_str());
            return fd;
        }
        lasterror = errno;
        if (found.count > 1) logmsg(LOG_DEBUG, "MorvexOpenTCP: %s: at %s: %m", where.c_str(), addresstext(a).c_str());
    }
    return failed(where, failurekind(lasterror), failure, strerror(lasterror));
}

void closetcp() {
    // What the service sent and nobody read is taken first: closing a
    // socket with unread data resets the connection instead of closing it.
    std::array<char, 4096> drain;
    for (int i = 0; i < 16 && read(conn.linefd, drain.data(), drain.size()) > 0; ++i) {
    }
    if (close(conn.linefd) == -1) logmsg(LOG_NOTICE, "Unable to close the TCP line: %m");
    conn.linefd = -1;
    conn.tcpline = 0;
}
