// What the tests of morvex-web share: see webtest.h.
#include "webtest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/netns.h"

namespace morvextest {

// MORVEX_WEB_BINARY in the environment runs another build (an older one,
// to see a test fail without the change it tests).
std::string webbinary() {
    // A set but empty variable counts as unset, so the path built into the tests is used.
    const char* other = getenv("MORVEX_WEB_BINARY");
    return other != nullptr && *other != '\0' ? other : MORVEX_WEB_BINARY;
}
std::string webroot() { return MORVEX_WEB_WWW; }

namespace {

// Adds -r with the build tree's page folder only when no argument is exactly -r, so a test that
// names its own folder keeps it.
std::vector<std::string> withroot(const std::vector<std::string>& args) {
    std::vector<std::string> out = args;
    bool root = false;
    for (const auto& a : args) root = root || a == "-r";
    if (!root) out.insert(out.end(), {"-r", webroot()});
    return out;
}

// morvex-web started as proc, its standard error in dir's web.log.
void launch(Daemon& proc, const TempDir& dir, const std::vector<std::string>& args,
            const std::vector<std::string>& wrapper) {
    DaemonOptions o;
    o.binary = webbinary();
    o.wrapper = wrapper;
    proc.start(withroot(args), dir.file("web.log"), o);
}

// A request's first lines: the GET of path and the Host header for address:port.
std::string getrequest(const std::string& path, const std::string& address, int port) {
    // Any colon marks an IPv6 literal, which a Host header must bracket: ::1 and 8020 give
    // [::1]:8020. The request is left open so that callers can add headers and the closing blank
    // line.
    std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n";
}

// Reads what fd has within the time left until deadline into out: false
// when nothing came (time up, or the stream ended).
bool readmore(int fd, std::string& out, long deadline) {
    // One poll and at most one recv: a single call may bring only part of what is coming, so
    // callers loop until their terminator has arrived. End of stream (recv returning 0) and errors
    // also give false.
    long left = deadline - nowms();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

std::vector<std::string> listeningon(int port) {
    std::vector<std::string> out;
    // Both the IPv4 and the IPv6 table are scanned, so an IPv6 socket bound to :: is listed as
    // well.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(readfile(table));
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state;
            f >> slot >> local >> remote >> state;
            std::size_t colon = local.find(':');
            // 0A is the listening state; the local field is the address in hex, a colon, then the
            // port in hex, e.g. 1F54 for 8020.
            if (state != "0A" || colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
                continue;
            // The address as the kernel holds it: 32-bit words in host order.
            unsigned char bytes[16];
            // An IPv4 address has 8 hex digits (one word) and an IPv6 one has 32 (four words);
            // each word is parsed as a number and copied in host order, which restores the stored
            // bytes: on a little-endian host 0100007F becomes 7F 00 00 01, that is 127.0.0.1.
            std::size_t words = colon / 8;
            for (std::size_t w = 0; w < words; ++w) {
                uint32_t v = static_cast<uint32_t>(std::stoul(local.substr(w * 8, 8), nullptr, 16));
                memcpy(bytes + 4 * w, &v, 4);
            }
            char text[INET6_ADDRSTRLEN];
            inet_ntop(words == 1 ? AF_INET : AF_INET6, bytes, text, sizeof text);
            out.push_back(text);
        }
    }
    return out;
}

bool Web::start(const TempDir& dir, const std::vector<std::string>& args, const std::vector<std::string>& wrapper,
                int timeoutms) {
    launch(proc, dir, args, wrapper);
    const std::string mark = "listening on ";
    // False when the listening line does not appear within timeoutms.
    if (!proc.waitlog(mark, timeoutms)) return false;
    std::string text = log();
    std::size_t at = text.find(mark);
    firstline = text.substr(at, text.find('\n', at) - at);
    // "listening on http://HOST:PORT/ ...": the port after the host's last colon.
    std::size_t slash = firstline.find('/', firstline.find("//") + 2);
    port = atoi(firstline.c_str() + firstline.rfind(':', slash) + 1);
    return port > 0;
}

WebRun runweb(const std::vector<std::string>& args, const std::vector<std::string>& wrapper, int timeoutms) {
    TempDir dir;
    Web web;
    // The process is not waited on for a listening line, since a refused start never prints one.
    launch(web.proc, dir, args, wrapper);
    WebRun r;
    int st = web.proc.proc.finish(timeoutms);
    // finish gives -1 when the process did not end within timeoutms; any other status is turned
    // into an exit code.
    r.exitcode = st == -1 ? -1 : exitcode(st);
    r.output = web.log();
    return r;
}

bool CallTarget::start(modemsim::TcpConfig config) {
    // The service is bound to loopback because the init script written below dials 127.0.0.1.
    config.bind = "127.0.0.1";
    if (config.logpath.empty()) config.logpath = dir.file("service.log");
    if (service.start(config) != 0) return false;
    // The script can be written only after the service has started, since it needs the service's
    // port; it reports NOCARRIER when the connection fails and MODEMCONNECT when it succeeds.
    dir.write("init.tcl", "if {[MorvexOpenTCP 127.0.0.1 " + std::to_string(service.port()) +
                              " 10] == -1} {\n    MorvexSendStatus NOCARRIER\n    return -1\n}\n"
                              "MorvexSendStatus MODEMCONNECT\nreturn 0\n");
    dir.write("users", "@localhost UNSECURE\n@localhost.localdomain UNSECURE\ndemo\n");
    // The daemon's port is chosen before launch and passed as -p; readiness is judged from the
    // kernel's listening table, checked for up to 10 seconds.
    port = freeport();
    daemon.start({"-d", "-p" + std::to_string(port), "-i" + dir.file("init.tcl"), "-u" + dir.file("users"),
                  "-l" + dir.file("acct")},
                 dir.file("morvex.log"));
    return waituntil([&] { return !listeningon(port).empty(); }, 10000);
}

WsClient::~WsClient() { close(); }

void WsClient::close() {
    if (fd >= 0) ::close(fd);
    // Setting fd to -1 makes a second close, or the destructor after a close, do nothing.
    fd = -1;
}

bool WsClient::open(const std::string& address, int port, const std::string& origin, const std::string& protocol,
                    const std::vector<std::string>& extra, const std::string& from, int timeoutms) {
    // Clears everything from any earlier connection, so head, stream and status describe only this
    // one.
    close();
    head.clear();
    stream.clear();
    status = 0;
    fd = connectfrom(from, address, port, timeoutms);
    if (fd < 0) return false;
    std::string request = getrequest("/", address, port) +
                          "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    if (!protocol.empty()) request += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
    for (const auto& h : extra) request += h + "\r\n";
    request += "\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    long deadline = nowms() + timeoutms;
    std::string got;
    std::size_t end;
    // Reads until the blank line that ends the head; bytes after it may already hold frames, so
    // they are kept in stream for next.
    while ((end = got.find("\r\n\r\n")) == std::string::npos)
        if (!readmore(fd, got, deadline)) return false;
    head = got.substr(0, end);
    stream = got.substr(end + 4);
    // status stays 0 when the answer does not start with HTTP/1.1; HTTP/1.1 101 Switching
    // Protocols gives 101.
    if (head.rfind("HTTP/1.1 ", 0) == 0) status = atoi(head.c_str() + 9);
    return true;
}

bool WsClient::send(int opcode, const std::string& payload) {
    std::string f;
    // The high bit marks the final frame, so each message is sent as a single frame.
    f += static_cast<char>(0x80 | opcode);
    const std::size_t n = payload.size();
    // The length takes its shortest form, big-endian, with the 0x80 bit marking the frame as
    // masked: 300 bytes gives 0xFE, 0x01, 0x2C.
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xff);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    // The mask is fixed; payload byte i is XORed with mask byte i mod 4.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
}

std::optional<WsFrame> WsClient::next(int timeoutms) {
    long deadline = nowms() + timeoutms;
    for (;;) {
        // Server frames come unmasked: the opcode is in the low four bits of byte 0 and the length
        // in the low seven bits of byte 1, extended as in send.
        if (stream.size() >= 2) {
            auto b = [&](std::size_t i) { return static_cast<unsigned char>(stream[i]); };
            std::size_t n = b(1) & 0x7f, at = 2;
            if (n == 126 && stream.size() >= 4) {
                n = (b(2) << 8) | b(3);
                at = 4;
            } else if (n == 127 && stream.size() >= 10) {
                n = 0;
                for (int i = 2; i < 10; ++i) n = (n << 8) | b(i);
                at = 10;
            }
            // Goes on only when the whole length field has arrived: either a short length, or an
            // extended one whose bytes are all present; otherwise more is read.
            if ((b(1) & 0x7f) < 126 || at > 2) {
                if (stream.size() >= at + n) {
                    WsFrame f{b(0) & 0x0f, stream.substr(at, n)};
                    // The frame is removed from stream, so the next call starts at the frame after
                    // it.
                    stream.erase(0, at + n);
                    return f;
                }
            }
        }
        // When stream holds no whole frame, one more read is awaited within the same deadline.
        if (fd < 0 || !readmore(fd, stream, deadline)) return std::nullopt;
    }
}

std::optional<std::string> WsClient::textuntil(const std::string& prefix, int timeoutms, std::string* binary) {
    long deadline = nowms() + timeoutms;
    for (;;) {
        // Each call to next gets only the time still left, so the whole search stays within
        // timeoutms; a deadline already passed gives 0.
        auto f = next(static_cast<int>(std::max(0L, deadline - nowms())));
        // A close frame ends the search; text without the prefix and other opcodes are skipped.
        if (!f || f->opcode == 8) return std::nullopt;
        if (f->opcode == 2 && binary != nullptr) binary->append(f->payload);
        if (f->opcode == 1 && f->payload.rfind(prefix, 0) == 0) return f->payload;
    }
}

bool WsClient::closed(int timeoutms) {
    long deadline = nowms() + timeoutms;
    for (;;) {
        if (fd < 0) return true;
        long left = deadline - nowms();
        if (left <= 0) return false;
        auto f = next(static_cast<int>(left));
        if (f && f->opcode == 8) return true;
        if (!f) {
            // The stream ended (or the time ran out: told apart by a look).
            pollfd p{fd, POLLIN, 0};
            char c;
            // A readable socket whose peek returns 0 or an error has reached the end of its
            // stream.
            if (poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_PEEK) <= 0) return true;
            if (nowms() >= deadline) return false;
        }
    }
}

std::string httpget(const std::string& address, int port, const std::string& path, const std::string& from,
                    int timeoutms) {
    int fd = connectfrom(from, address, port, timeoutms);
    // An empty string also stands for a failed connection.
    if (fd < 0) return "";
    std::string request = getrequest(path, address, port) + "Connection: close\r\n\r\n";
    std::string got;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        long deadline = nowms() + timeoutms;
        // Only the status line is wanted, so reading stops at the first CRLF.
        while (got.find("\r\n") == std::string::npos && readmore(fd, got, deadline)) {
        }
    }
    ::close(fd);
    std::size_t end = got.find("\r\n");
    return end == std::string::npos ? "" : got.substr(0, end);
}

bool validutf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // n is the number of continuation bytes, read from the lead byte's high bits; 9 marks a
        // byte that cannot start a sequence, such as 10xxxxxx or 11111xxx.
        std::size_t n = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 9;
        // A sequence running past the end is refused before any of its continuation bytes is read.
        if (n == 9 || i + n >= text.size()) return false;
        // The lead byte keeps 6 − n payload bits: 0x3f >> 1 = 0x1f for a two-byte form.
        char32_t cp = n == 0 ? c : c & (0x3f >> n);
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        const char32_t least[] = {0, 0x80, 0x800, 0x10000};
        // An overlong form falls below the least value for its length: C0 80 decodes to 0, which
        // is under 0x80.
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace morvextest
