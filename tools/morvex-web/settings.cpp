// The command line, the origins a page may come from, the user-name check
// and the daemon's address.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>
#include <netdb.h>

#include "client/client.h"
#include "protocol/protocol.h"
#include "web.h"

namespace web {

const char* const USAGE =
    "usage: morvex-web [-l ADDRESS] [-p PORT] [-c HOST[:PORT]] [-r DIRECTORY] [-o ORIGIN]...\n"
    "                  [-H HEADER] [-s SESSIONS] [-t SECONDS] [-i SECONDS] [-d]\n";

namespace {

// A whole number from min to max, or -1.
long number(const char* text, long min, long max) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return -1;
    return v;
}

int refuse(const char* what, const char* value) {
    fprintf(stderr, "morvex-web: %s: %s\n%s", what, value, USAGE);
    return -1;
}

bool isloopback(const std::string& address) {
    return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

std::string hostpart(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

int parseargs(int argc, char** argv, Settings& s) {
    static const option longopts[] = {
        {"listen", required_argument, nullptr, 'l'},  {"port", required_argument, nullptr, 'p'},
        {"connect", required_argument, nullptr, 'c'}, {"root", required_argument, nullptr, 'r'},
        {"origin", required_argument, nullptr, 'o'},  {"header", required_argument, nullptr, 'H'},
        {"sessions", required_argument, nullptr, 's'},
        {"call-limit", required_argument, nullptr, 't'},
        {"idle-limit", required_argument, nullptr, 'i'},
        {"debug", no_argument, nullptr, 'd'},         {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "l:p:c:r:o:H:s:t:i:dh", longopts, nullptr)) != -1;) {
        long v = 0;
        switch (c) {
        case 'l':
            s.listen = optarg;
            break;
        case 'p':
            if ((v = number(optarg, 0, 65535)) < 0) return refuse("not a port", optarg);
            s.port = static_cast<int>(v);
            break;
        case 'c': {
            std::string a = optarg;
            std::size_t colon = a.rfind(':');
            // "host", "host:port", "[v6]:port"; a bare IPv6 address has colons but no port.
            bool hasport = colon != std::string::npos &&
                           (a.find(':') == colon || (a[0] == '[' && colon > 0 && a[colon - 1] == ']'));
            if (hasport) {
                if ((v = number(a.c_str() + colon + 1, 1, 65535)) < 0)
                    return refuse("not a port", a.c_str() + colon + 1);
                s.daemonport = static_cast<int>(v);
                a.resize(colon);
            }
            if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
            if (a.empty()) return refuse("no daemon host", optarg);
            s.daemon = a;
            break;
        }
        case 'r':
            s.root = optarg;
            break;
        case 'o':
            if (strchr(optarg, '/') == nullptr || std::string_view(optarg).back() == '/')
                return refuse("an origin is scheme://host[:port]", optarg);
            s.origins.emplace_back(optarg);
            break;
        case 'H':
            if (*optarg == '\0' || strpbrk(optarg, " :\t") != nullptr)
                return refuse("not a header name", optarg);
            s.header = optarg;
            break;
        case 's':
            if ((v = number(optarg, 1, 10000)) < 0) return refuse("not a session count", optarg);
            s.sessions = static_cast<int>(v);
            break;
        case 't':
            if ((v = number(optarg, 1, 7 * 86400)) < 0) return refuse("not a call limit", optarg);
            s.calllimit = static_cast<int>(v);
            break;
        case 'i':
            if ((v = number(optarg, 1, 7 * 86400)) < 0) return refuse("not an idle limit", optarg);
            s.idlelimit = static_cast<int>(v);
            break;
        case 'd':
            s.debug = true;
            break;
        case 'h':
            fputs(USAGE, stdout);
            return 1;
        default:
            return refuse("unknown option or missing value", argv[optind - 1]);
        }
    }
    if (optind < argc) return refuse("unexpected argument", argv[optind]);
    return 0;
}

std::vector<std::string> defaultorigins(const Settings& s) {
    std::string port = ":" + std::to_string(s.port);
    std::vector<std::string> out;
    if (isloopback(s.listen)) {
        for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) out.push_back("http://" + std::string(name) + port);
    } else {
        out.push_back("http://" + hostpart(s.listen) + port);
    }
    return out;
}

bool originallowed(const Settings& s, std::string_view origin) {
    const std::vector<std::string> allowed = s.origins.empty() ? defaultorigins(s) : s.origins;
    for (const auto& a : allowed)
        if (origin == a) return true;
    return false;
}

std::string namefault(std::string_view name) {
    if (const char* why = ::namefault(name)) return why;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f) return "the user name holds a blank or a character that is not printable ASCII";
    return "";
}

int resolvetarget(const Settings& s, Target& t) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string port = std::to_string(s.daemonport);
    int e = getaddrinfo(s.daemon.c_str(), port.c_str(), &hints, &res);
    if (e != 0 || res == nullptr) {
        fprintf(stderr, "morvex-web: daemon %s: %s\n", s.daemon.c_str(), gai_strerror(e));
        return -1;
    }
    memcpy(&t.address, res->ai_addr, res->ai_addrlen);
    t.length = res->ai_addrlen;
    freeaddrinfo(res);
    return 0;
}

}  // namespace web
