// morvex-web: the shared videotex line in a web browser. One process, one
// thread: libwebsockets serves the page and its assets and carries one
// WebSocket session per browser tab; each session that asks for a call
// becomes one ordinary client connection to the configured morvex daemon.
//
// The words on the WebSocket (text messages; page bytes and keys travel as
// binary messages):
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

struct Settings {
    std::string listen = "127.0.0.1";  // address to listen on
    int port = 8020;                   // 0: a free port, told on standard error
    std::string daemon = "localhost";  // the one daemon every call goes to
    int daemonport = 20005;
    std::string root;                  // the page and its assets
    std::vector<std::string> origins;  // pages allowed to open sessions
    std::string header;                // "" names are typed; else the proxy's header
    int sessions = 32;                 // sessions at once
    int calllimit = 3600;              // seconds a call may last
    int idlelimit = 600;               // seconds without a key before the call ends
    bool debug = false;
};

// Reads the command line into settings: 0, or -1 after writing why (and
// the usage line) to standard error; 1 for --help (usage written).
int parseargs(int argc, char** argv, Settings& settings);
extern const char* const USAGE;

// The origins a page may come from when none were given: the listening
// address itself, and for a loopback address its other loopback names.
std::vector<std::string> defaultorigins(const Settings& settings);
bool originallowed(const Settings& settings, std::string_view origin);

// A user name a caller may send: what the client library sends (1 to
// NAMEMAX bytes), each a printable ASCII character other than a blank.
// The reason it is refused, or "".
std::string namefault(std::string_view name);

// The daemon's address, resolved once at start: -1 when it has none.
struct Target {
    sockaddr_storage address{};
    socklen_t length = 0;
};
int resolvetarget(const Settings& settings, Target& target);

// The server: runs until SIGINT or SIGTERM; the exit status.
int serve(const Settings& settings, const Target& target);

}  // namespace web
