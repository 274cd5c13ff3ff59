// The caller's address and the host name it goes by. IPv4 and IPv6 callers
// alike: an IPv4 caller that reaches a dual-stack socket arrives with an
// IPv4-mapped address and is taken as the IPv4 caller it is, in its name,
// its identd query and the log. The name of an address is the reverse
// lookup's, and it counts only when a forward lookup of that name gives the
// address back (the check TCP Wrappers calls PARANOID): the reverse zone of
// an address belongs to whoever holds the address, and a name from it alone
// proves nothing.
#include "admission/admission.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "admission/internal.h"
#include "core/core.h"

int socketend(const sockaddr_storage& sa, SocketEnd& end) {
    end = SocketEnd{};
    if (sa.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
        end.family = AF_INET;
        memcpy(end.addr.data(), &in.sin_addr, 4);
        end.port = ntohs(in.sin_port);
        return 0;
    }
    if (sa.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
        end.port = ntohs(in6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            end.family = AF_INET;
            memcpy(end.addr.data(), in6.sin6_addr.s6_addr + 12, 4);
        } else {
            end.family = AF_INET6;
            memcpy(end.addr.data(), in6.sin6_addr.s6_addr, 16);
            end.scope = in6.sin6_scope_id;
        }
        return 0;
    }
    return -1;
}

socklen_t socketaddress(const SocketEnd& end, int port, sockaddr_storage& sa) {
    sa = sockaddr_storage{};
    if (end.family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(sa);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<std::uint16_t>(port));
        memcpy(&in.sin_addr, end.addr.data(), 4);
        return sizeof in;
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    memcpy(&in6.sin6_addr, end.addr.data(), 16);
    in6.sin6_scope_id = end.scope;
    return sizeof in6;
}

int parseaddress(std::string_view text, SocketEnd& end) {
    std::string s(text);
    sockaddr_storage sa{};
    if (inet_pton(AF_INET, s.c_str(), &reinterpret_cast<sockaddr_in&>(sa).sin_addr) == 1) {
        sa.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, s.c_str(), &reinterpret_cast<sockaddr_in6&>(sa).sin6_addr) == 1) {
        sa.ss_family = AF_INET6;
    } else {
        return -1;
    }
    return socketend(sa, end);
}

std::string addresstext(const SocketEnd& end) {
    char text[INET6_ADDRSTRLEN] = "";
    if (inet_ntop(end.family, end.addr.data(), text, sizeof text) == nullptr) return "";
    return text;
}

namespace {

// Whether one of the addresses a forward lookup gave is end's.
bool givesback(const addrinfo* list, const SocketEnd& end) {
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family != end.family || a->ai_addr == nullptr) continue;
        sockaddr_storage sa{};
        memcpy(&sa, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof sa));
        SocketEnd found;
        if (socketend(sa, found) == 0 && found.family == end.family && found.addr == end.addr) return true;
    }
    return false;
}

}  // namespace

int lookuphost(const SocketEnd& end, HostName& host) {
    host = HostName{};
    // The reverse lookup. A name has no scope: the address is looked up
    // without one.
    SocketEnd unscoped = end;
    unscoped.scope = 0;
    sockaddr_storage sa{};
    socklen_t len = socketaddress(unscoped, 0, sa);
    std::array<char, NI_MAXHOST> name{};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, name.data(), name.size(), nullptr, 0, NI_NAMEREQD) != 0)
        return -1;
    host.name = name.data();

    // The forward lookup of that name, in the caller's own family.
    addrinfo hints{};
    hints.ai_family = end.family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int e = getaddrinfo(host.name.c_str(), nullptr, &hints, &list);
    if (e == 0) {
        bool confirmed = givesback(list, end);
        freeaddrinfo(list);
        host.check = confirmed ? HostCheck::NAMED : HostCheck::MISMATCH;
        return confirmed ? 0 : -1;
    }
    // No address of the caller's family under that name: the name service
    // itself says the name is not the caller's.
    if (e == EAI_NONAME || e == EAI_NODATA || e == EAI_ADDRFAMILY) {
        host.check = HostCheck::MISMATCH;
        return -1;
    }
    host.check = HostCheck::FAILED;
    host.error = e == EAI_SYSTEM ? strerror(errno) : gai_strerror(e);
    return -1;
}

std::string callerhost(int clientfd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    SocketEnd end;
    if (getpeername(clientfd, reinterpret_cast<sockaddr*>(&peer), &len) == -1 || socketend(peer, end) == -1)
        return "";
    HostName host;
    if (lookuphost(end, host) == 0) return host.name;
    std::string address = addresstext(end);
    std::string claimed = escapebytes(host.name);
    if (host.check == HostCheck::MISMATCH)
        logmsg(LOG_ALERT, "address %s claims the host name '%s', whose forward lookup does not give it back",
               address.c_str(), claimed.c_str());
    else if (host.check == HostCheck::FAILED)
        logmsg(LOG_ERR, "address %s claims the host name '%s', whose forward lookup failed: %s", address.c_str(),
               claimed.c_str(), host.error.c_str());
    return "";
}
