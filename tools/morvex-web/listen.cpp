// The listening sockets: bound here, to exactly the addresses asked for,
// and handed to the server, which accepts on them itself (libwebsockets'
// own listener binds the IPv6 wildcard when given an IPv4 address).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include "web.h"

namespace web {

namespace {

// The numeric address and the port of a socket address.
std::string numeric(const sockaddr_storage& ss, int& port) {
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = "";
    if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST);
        port = ntohs(a.sin6_port);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    }
    return text;
}

// The same address (the port aside).
bool sameaddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 && x.sin6_scope_id == y.sin6_scope_id;
}

void setport(sockaddr_storage& ss, int port) {
    if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(static_cast<uint16_t>(port));
    else reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(static_cast<uint16_t>(port));
}

// One listening socket on want (its port included): the port bound, or -1
// with why and errno kept from the call that failed.
int bindone(const std::string& asked, sockaddr_storage want, Listener& out, std::string& why) {
    int port = 0;
    const std::string address = numeric(want, port);
    auto fail = [&](const std::string& what, int fd) {
        int e = errno;
        why = "cannot listen on " + asked + " (" + address + " port " + std::to_string(port) + ")" + what + ": " +
              strerror(e);
        if (fd >= 0) close(fd);
        errno = e;
        return -1;
    };
    int fd = socket(want.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) return fail("", fd);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // An IPv6 socket takes IPv6 alone, never IPv4 through mapped addresses.
    if (want.ss_family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == -1)
        return fail(" for IPv6 alone", fd);
    socklen_t length = want.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&want), length) == -1) return fail("", fd);
    if (listen(fd, SOMAXCONN) == -1) return fail("", fd);
    sockaddr_storage got{};
    socklen_t gotlength = sizeof got;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gotlength) == -1) return fail("", fd);
    int gotport = 0;
    const std::string bound = numeric(got, gotport);
    if (!sameaddress(got, want) || (port != 0 && gotport != port)) {
        why = "asked to listen on " + asked + " (" + address + " port " + std::to_string(port) +
              "), the socket is bound to " + bound + " port " + std::to_string(gotport);
        close(fd);
        errno = EADDRNOTAVAIL;
        return -1;
    }
    out.fd = fd;
    out.address = bound;
    return gotport;
}

}  // namespace

int openlisteners(Settings& s, std::vector<Listener>& listeners) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int e = getaddrinfo(s.listen.c_str(), "0", &hints, &res);
    if (e != 0 || res == nullptr) {
        fprintf(stderr, "morvex-web: cannot listen on %s: %s\n", s.listen.c_str(),
                e == EAI_SYSTEM ? strerror(errno) : gai_strerror(e));
        return -1;
    }
    // Each address once (a hosts file may name one twice).
    std::vector<sockaddr_storage> addresses;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        sockaddr_storage ss{};
        memcpy(&ss, a->ai_addr, a->ai_addrlen);
        if (std::none_of(addresses.begin(), addresses.end(),
                         [&](const sockaddr_storage& o) { return sameaddress(o, ss); }))
            addresses.push_back(ss);
    }
    freeaddrinfo(res);
    if (addresses.empty()) {
        fprintf(stderr, "morvex-web: cannot listen on %s: it names no IPv4 or IPv6 address\n", s.listen.c_str());
        return -1;
    }
    auto closeall = [&] {
        for (auto& l : listeners) close(l.fd);
        listeners.clear();
    };
    // With port 0 the first socket's free port is every socket's port; if
    // it is taken on another address, another free port is tried.
    for (int attempt = 0;; ++attempt) {
        int port = s.port;
        std::string why;
        for (auto& ss : addresses) {
            setport(ss, port);
            Listener l;
            int got = bindone(s.listen, ss, l, why);
            if (got == -1) {
                bool retry = s.port == 0 && !listeners.empty() && errno == EADDRINUSE && attempt < 10;
                closeall();
                if (retry) break;
                fprintf(stderr, "morvex-web: %s\n", why.c_str());
                return -1;
            }
            port = got;
            listeners.push_back(l);
        }
        if (!listeners.empty()) {
            s.port = port;
            return 0;
        }
    }
}

}  // namespace web
