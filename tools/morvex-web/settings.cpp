// The command line, the origins a page may come from, the user-name check,
// the text for the page and the daemon's address.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>

#include "client/client.h"
#include "protocol/protocol.h"
#include "web.h"

namespace web {

// Reads and checks the command line into Settings, and answers the questions the server asks
// later: which page origins are allowed, whether a user name is acceptable, how bytes become page
// text and where the daemon is. parseargs fills Settings first. defaultorigins, originallowed and
// resolvetarget then read what it stored. Every refusal goes through refuse, so each one prints
// the reason and the usage text and returns -1.
const char* const USAGE =
    "usage: morvex-web [-l ADDRESS] [-p PORT] [-c HOST[:PORT]] [-r DIRECTORY] [-o ORIGIN]...\n"
    "                  [-H HEADER] [-s SESSIONS] [-S SESSIONS] [-t SECONDS] [-i SECONDS]\n"
    "                  [-C CERTIFICATE -K KEY] [-d]\n";

namespace {

// A whole number from min to max into value: true, or false with value
// unchanged.
bool number(const char* text, long min, long max, int& value) {
    // strtol reports overflow only through errno, so errno is cleared first; end shows whether any
    // digits were read and whether anything follows them, so "80x" and "" both fail.
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
    value = static_cast<int>(v);
    return true;
}

// Returns -1 so callers can write `return refuse(...)` and pass the error straight out of
// parseargs.
int refuse(const char* what, const char* value) {
    fprintf(stderr, "morvex-web: %s: %s\n%s", what, value, USAGE);
    return -1;
}

// 127.0.0.0/8, ::1, or the name localhost.
bool isloopback(const std::string& address) {
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, address.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return address == "localhost";
}

}  // namespace

std::string hostpart(const std::string& address) {
    // Brackets any address holding a colon, so "::1" becomes "[::1]", the form a URL or origin
    // needs before ":port".
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

int parseargs(int argc, char** argv, Settings& s) {
    static const option longopts[] = {
        {"listen", required_argument, nullptr, 'l'},  {"port", required_argument, nullptr, 'p'},
        {"connect", required_argument, nullptr, 'c'}, {"root", required_argument, nullptr, 'r'},
        {"origin", required_argument, nullptr, 'o'},  {"header", required_argument, nullptr, 'H'},
        {"sessions", required_argument, nullptr, 's'},
        {"sessions-per-source", required_argument, nullptr, 'S'},
        {"certificate", required_argument, nullptr, 'C'},  {"key", required_argument, nullptr, 'K'},
        {"call-limit", required_argument, nullptr, 't'},
        {"idle-limit", required_argument, nullptr, 'i'},
        {"debug", no_argument, nullptr, 'd'},         {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Resetting optind lets parseargs run more than once in a process; opterr = 0 stops getopt
    // printing its own message, so the default case reports through refuse instead.
    optind = 1;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "l:p:c:r:o:H:s:S:t:i:C:K:dh", longopts, nullptr)) != -1;) {
        switch (c) {
        case 'l':
            if (*optarg == '\0') return refuse("no address to listen on", "''");
            s.listen = optarg;
            break;
        case 'p':
            if (!number(optarg, 0, 65535, s.port)) return refuse("not a port", optarg);
            break;
        case 'c': {
            std::string a = optarg;
            // For "[::1]:2000" the last colon sits at index 5, right after ']', so 2000 is taken
            // as the port and "[::1]" is cut to "::1". For "fe80::1" the first and last colons
            // differ and no bracket opens it, so the whole text is the host.
            std::size_t colon = a.rfind(':');
            // "host", "host:port", "[v6]:port"; a bare IPv6 address has colons but no port.
            bool hasport = colon != std::string::npos &&
                           (a.find(':') == colon || (a[0] == '[' && colon > 0 && a[colon - 1] == ']'));
            if (hasport) {
                if (!number(a.c_str() + colon + 1, 1, 65535, s.daemonport))
                    return refuse("not a port", a.c_str() + colon + 1);
                a.resize(colon);
            }
            if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
            // ":2000" leaves an empty host here and is refused.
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
            // A header name may not be empty or hold a space, colon or tab.
            if (*optarg == '\0' || strpbrk(optarg, " :\t") != nullptr)
                return refuse("not a header name", optarg);
            s.header = optarg;
            break;
        case 's':
            if (!number(optarg, 1, 10000, s.sessions)) return refuse("not a session count", optarg);
            break;
        case 'S':
            if (!number(optarg, 1, 10000, s.persource)) return refuse("not a session count", optarg);
            break;
        case 'C':
            s.certificate = optarg;
            break;
        case 'K':
            s.key = optarg;
            break;
        case 't':
            // 7 * 86400 is 604800 seconds, one week.
            if (!number(optarg, 1, 7 * 86400, s.calllimit)) return refuse("not a call limit", optarg);
            break;
        case 'i':
            if (!number(optarg, 1, 7 * 86400, s.idlelimit)) return refuse("not an idle limit", optarg);
            break;
        case 'd':
            s.debug = true;
            break;
        case 'h':
            fputs(USAGE, stdout);
            // A return of 1 tells the caller the help text was printed and the program should
            // stop, but not as an error.
            return 1;
        default:
            return refuse("unknown option or missing value", argv[optind - 1]);
        }
    }
    if (optind < argc) return refuse("unexpected argument", argv[optind]);
    // Certificate and key must be given together or not at all; the message names whichever flag
    // came alone.
    if (s.certificate.empty() != s.key.empty())
        return refuse("a certificate needs its key and a key its certificate",
                      s.certificate.empty() ? "-K without -C" : "-C without -K");
    return 0;
}

std::vector<std::string> defaultorigins(const Settings& s, const std::vector<std::string>& bound) {
    const std::string scheme = s.tls() ? "https://" : "http://";
    const std::string port = ":" + std::to_string(s.port);
    std::vector<std::string> hosts{s.listen};
    hosts.insert(hosts.end(), bound.begin(), bound.end());
    bool loopback = false;
    for (const auto& h : hosts) loopback = loopback || isloopback(h);
    if (loopback) hosts.insert(hosts.end(), {"localhost", "127.0.0.1", "::1"});
    std::vector<std::string> out;
    for (const auto& h : hosts) {
        std::string origin = scheme + hostpart(h) + port;
        if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(origin);
    }
    return out;
}

bool originallowed(const Settings& s, std::string_view origin) {
    // Without -o the defaults are rebuilt on each call from s alone.
    const std::vector<std::string> allowed = s.origins.empty() ? defaultorigins(s) : s.origins;
    for (const auto& a : allowed)
        if (origin == a) return true;
    return false;
}

std::string namefault(std::string_view name) {
    // The name is checked first by the global namefault; after that, every byte that is a space, a
    // control byte, DEL or non-ASCII is refused. An empty result means the name is acceptable.
    if (const char* why = ::namefault(name)) return why;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f) return "the user name holds a blank or a character that is not printable ASCII";
    return "";
}

std::string pagetext(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        // Each byte is taken as the code point of the same number and encoded as UTF-8: 0xE9
        // becomes 0xC3 0xA9. Control bytes 0x00–0x1F and 0x7F–0x9F become '?'.
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
            out += '?';
        } else if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

int resolvetarget(const Settings& s, Target& t) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV fits because the port is always digits from to_string; only the first address
    // returned is kept.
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
