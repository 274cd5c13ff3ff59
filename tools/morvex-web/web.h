// morvex-web: the shared videotex line in a web browser. One process, one
// thread: libwebsockets serves the page and its assets and carries one
// WebSocket session per browser tab; each session that asks for a call
// becomes one ordinary client connection to the configured morvex daemon.
//
// The words on the WebSocket (text messages, always UTF-8; page bytes and
// keys travel as binary messages):
//   page to server:  "call NAME"  start the call with this user name
//                    "hangup"     end it
//                    binary       key bytes for the line
//   server to page:  "mode header" names come from the proxy, not the page
//                    "status N NAME" a status byte of the call (0-13)
//                    "notice TEXT" one line of a notice
//                    "end TEXT"   the call is over, and why
//                    binary       the service's bytes (notices taken out)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace web {

// Bounds.
inline constexpr std::size_t FRAMEMAX = 1024;          // one message from a page
inline constexpr std::size_t DROPMAX = 64 * 1024;      // of a larger one, read and dropped
inline constexpr std::size_t KEYBUFFER = 4096;         // keys not yet taken by the daemon
inline constexpr std::size_t PAGEBUFFER = 64 * 1024;   // bytes not yet taken by the page
inline constexpr std::size_t READCHUNK = 2048;         // one read from the daemon
// The longest a session may wait for its page: to ask for a call once it
// is open, and to take what is written to it. The idle limit, when it is
// shorter, is the bound instead.
inline constexpr int SESSIONWAIT = 30;

struct Settings {
    std::string listen = "127.0.0.1";  // the address (or a name of addresses) to listen on
    int port = 8020;                   // 0: a free port, told on standard error
    std::string daemon = "localhost";  // the one daemon every call goes to
    int daemonport = 20005;
    std::string root;                  // the page and its assets
    std::vector<std::string> origins;  // pages allowed to open sessions
    std::string header;                // "" names are typed; else the proxy's header
    int sessions = 32;                 // sessions at once
    int persource = 8;                 // sessions at once from one address (or proxy name)
    int calllimit = 3600;              // seconds a call may last
    int idlelimit = 600;               // seconds without a key before the call ends
    std::string certificate;           // TLS: the certificate chain (PEM); "" plain HTTP
    std::string key;                   // TLS: its private key (PEM)
    bool debug = false;

    bool tls() const { return !certificate.empty(); }
    // The longest a session waits for its page (SESSIONWAIT or the idle limit).
    int sessionwait() const { return idlelimit < SESSIONWAIT ? idlelimit : SESSIONWAIT; }
};

// Reads the command line into settings: 0, or -1 after writing why (and
// the usage line) to standard error; 1 for --help (usage written).
int parseargs(int argc, char** argv, Settings& settings);
extern const char* const USAGE;

// The origins a page may come from when none were given: the listening
// address or name as given and each address bound, with the scheme served
// (https with a certificate); for loopback, its other loopback names too.
std::vector<std::string> defaultorigins(const Settings& settings, const std::vector<std::string>& bound = {});
bool originallowed(const Settings& settings, std::string_view origin);
// An address or name as a URL writes it: an IPv6 address in brackets.
std::string hostpart(const std::string& address);

// A user name a caller may send: what the client library sends (1 to
// NAMEMAX bytes), each a printable ASCII character other than a blank.
// The reason it is refused, or "".
std::string namefault(std::string_view name);

// Text from the call (a notice line: ASCII and Latin-1) as UTF-8 for a text
// message; control bytes become '?'.
std::string pagetext(std::string_view bytes);

// The daemon's address, resolved once at start: -1 when it has none.
struct Target {
    sockaddr_storage address{};
    socklen_t length = 0;
};
int resolvetarget(const Settings& settings, Target& target);

// The listening sockets: one for each address the -l value names, bound to
// exactly that address (an IPv6 socket takes IPv6 alone), checked by
// reading the bound address back. 0, or -1 after writing why to standard
// error (nothing left open). settings.port becomes the port bound.
struct Listener {
    int fd = -1;
    std::string address;  // the numeric address bound, as inet_ntop writes it
};
int openlisteners(Settings& settings, std::vector<Listener>& listeners);

// With a certificate: reads the certificate and the key and checks that they
// belong together, as the TLS library will: 0, or -1 after writing why to
// standard error.
int checkcertificate(const Settings& settings);

// The server: runs until SIGINT or SIGTERM; the exit status.
int serve(const Settings& settings, const Target& target);

}  // namespace web
