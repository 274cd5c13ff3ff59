// What the tests of morvex-web without a browser share: morvex-web as a
// process of the test, the daemon with a TCP service for its calls to reach,
// and a WebSocket client written on a bare TCP socket, so that a test can
// send what a browser never would: any Origin, any protocol, a header
// twice, no upgrade at all. Every wait is bounded; every process is ended
// by its pid.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/harness.h"
#include "tcpservice.h"

namespace morvextest {

std::string webbinary();  // morvex-web under test
std::string webroot();    // its page folder in the build tree

// The local addresses ("127.0.0.1", "::", ...) of the listening TCP
// sockets on port in this network namespace, as the kernel lists them.
std::vector<std::string> listeningon(int port);

// morvex-web started with args (and the page folder, unless args give one),
// through the words of wrapper when given, its standard error in a file.
struct Web {
    Daemon proc;
    int port = 0;           // the port it listens on, from its first line
    std::string firstline;  // that line
    // True once it has said where it listens (within timeoutms).
    bool start(const TempDir& dir, const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {},
               int timeoutms = 10000);
    std::string log() const { return proc.log(); }
    bool waitlog(const std::string& text, int timeoutms = 10000) const { return proc.waitlog(text, timeoutms); }
};

// morvex-web run to its end (a start it refuses): the exit code (-1 when it
// did not exit by itself within timeoutms) and what it wrote.
struct WebRun {
    int exitcode = -1;
    std::string output;
};
WebRun runweb(const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {},
              int timeoutms = 10000);

// Where calls go: a TCP service of the test's own and the real daemon, on
// loopback, its init script reaching the service, its users file admitting
// "demo" from this host without identd.
struct CallTarget {
    TempDir dir;
    modemsim::TcpService service;
    Daemon daemon;
    int port = 0;  // the daemon's
    // True once both take calls.
    bool start(modemsim::TcpConfig config);
};

struct WsFrame {
    int opcode = 0;  // 1 text, 2 binary, 8 close
    std::string payload;
};

struct WsClient {
    int fd = -1;
    std::string head;    // the server's answer to the upgrade, up to its blank line
    int status = 0;      // its status code: 101 when the upgrade was taken
    std::string stream;  // bytes after the head not yet taken as frames

    WsClient() = default;
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Connects to address:port (from the address from, when given) and sends
    // an upgrade request for protocol (none when "") from origin (no header
    // when ""), with the extra header lines ("Name: value") after them. True
    // once an answer's head has come; status says which.
    bool open(const std::string& address, int port, const std::string& origin, const std::string& protocol,
              const std::vector<std::string>& extra = {}, const std::string& from = "", int timeoutms = 5000);
    // A masked frame of the page's.
    bool send(int opcode, const std::string& payload);
    bool sendtext(const std::string& text) { return send(1, text); }
    // The next frame within timeoutms; none when none came or the stream ended.
    std::optional<WsFrame> next(int timeoutms = 10000);
    // Frames until a text frame starting with prefix has come (included);
    // binary payloads are appended to binary when given. None when the
    // stream ended or the time ran out first.
    std::optional<std::string> textuntil(const std::string& prefix, int timeoutms = 10000,
                                         std::string* binary = nullptr);
    // True when the server closed the session (a close frame or the end of
    // the stream) within timeoutms; frames before it are dropped.
    bool closed(int timeoutms = 10000);
    void close();
};

// An HTTP GET of path from address:port (from the address from, when
// given): the answer's status line, "" when no connection or no answer
// came within timeoutms.
std::string httpget(const std::string& address, int port, const std::string& path = "/",
                    const std::string& from = "", int timeoutms = 5000);

// True when text is well-formed UTF-8 (no overlong forms, no surrogates).
bool validutf8(const std::string& text);

}  // namespace morvextest
