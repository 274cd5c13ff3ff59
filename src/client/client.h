// The client's side of a morvex call, written once for every program that
// calls (morvex-call, morvex-check script, the tests' client, the browser
// gateway): the user-name message, the status bytes that come as TCP urgent
// data, the notices framed into the ordinary stream, and the rule that turns
// what a call showed into its outcome.
//
// The reader is a step, not a loop: the program's own event loop watches
// the socket for POLLIN and POLLPRI (CLIENTPOLL; urgent data is signalled by
// POLLPRI alone) and calls clientread whenever either is reported. Each call
// takes what the socket holds at that moment and hands back events in the
// order they came. No I/O streams, no logging, no signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>

#include "protocol/protocol.h"

// The events a loop should watch the client socket for.
inline constexpr short CLIENTPOLL = POLLIN | POLLPRI | POLLRDHUP;

// --- The user-name message ---------------------------------------------

// The longest name the daemon takes: its message holds the name and a NUL.
inline constexpr std::size_t NAMEMAX = NAMESIZE - 1;

// Why name cannot be sent ("the user name is empty", ...), or nullptr
// when it can.
const char* namefault(std::string_view name);
// The message that opens a call: the name and its NUL. It goes alone: the
// daemon drops whatever else arrives in the read that takes it.
std::string namemessage(std::string_view name);

// --- Notices -------------------------------------------------------------

// Splits the ordinary stream into data and notices. A notice is
//   0x1F 0x2F 0x42, one or more lines of text each ended by CR LF,
//   then the closing 0x1F 0x2F 0x42 0x00
// (the daemon writes the closing part about six seconds after the text).
// Anything that does not keep to this form, byte by byte, is data and
// passes unchanged, so a page that happens to hold 0x1F 0x2F 0x42 is not
// eaten. Bytes that may still turn out to be a notice are held back until
// that is decided (at most a notice's text part, 255 bytes, and its close).
struct NoticeFilter {
    std::string held;  // a possible notice, not yet decided
};

// --- Events --------------------------------------------------------------

enum class ClientEventKind : std::uint8_t {
    status,  // a status byte: code
    data,    // ordinary bytes (page data, the script's text): text
    notice,  // one text line of a notice, without its CR LF: text
};

struct ClientEvent {
    ClientEventKind kind = ClientEventKind::data;
    int code = -1;     // status: the byte's value, 0-255
    std::string text;  // data: the bytes; notice: the line
    bool operator==(const ClientEvent&) const = default;
};

// Feeds bytes of the ordinary stream through the filter: data and notice
// lines are appended to events in stream order (empty notice lines are left
// out, adjacent data is joined).
void feednotice(NoticeFilter& filter, std::string_view bytes, std::vector<ClientEvent>& events);
// The stream has ended: a notice whose text is complete but whose closing
// part never came still counts; anything else held is data.
void endnotice(NoticeFilter& filter, std::vector<ClientEvent>& events);

// --- Reading the socket --------------------------------------------------

// The reading side of one call's connection.
struct ClientStream {
    // Notices are taken out of the stream; false: every ordinary byte is
    // data (for a client that records the stream as it came).
    bool splitnotices = true;
    NoticeFilter notices;
    long received = 0;   // bytes taken from the socket, the urgent ones included
    bool ended = false;  // the stream has ended (or broken); nothing more comes
};

// One step: takes what the socket fd holds now (never waiting; the socket
// may be blocking or not) and appends the events to events. A status byte
// comes in its place in the stream, whether the socket keeps urgent data out
// of band (the default) or inline (SO_OOBINLINE). most bounds the bytes
// taken in this step, urgent ones included.
// Returns 0 when the socket holds nothing more for now, 1 when the stream
// has ended (the peer closed; a status byte in front of the end and any
// notice held back are delivered first), -1 when it broke (errno set; what
// came before is delivered as for an end). After 1 or -1, stream.ended is
// true and further steps return 1.
int clientread(ClientStream& stream, int fd, std::vector<ClientEvent>& events, long most = -1);

// --- The outcome of a call -----------------------------------------------

// What the call has shown so far.
struct CallProgress {
    bool connected = false;  // a connect status or data came (and no failure since)
    int failstatus = -1;     // the failure status that ended the progress, -1 when none
    int laststatus = -1;     // the last status byte, -1 before the first
};

// Takes an event into the progress (notices change nothing).
void onevent(CallProgress& progress, const ClientEvent& event);
// Exit status of a call: 0 connected and ended, 1 refused (NOPERMISSION),
// 2 the dial failed.
int callexit(const CallProgress& progress);
// The one line that explains a nonzero callexit ("refused: NOPERMISSION (6)",
// "dial failed: BUSY (4)"); empty for 0.
std::string verdict(const CallProgress& progress);

// "BUSY (4)": the name of a status code and its number; "unknown (20)" for a
// value the daemon does not use.
std::string statuslabel(int code);

// --- Connecting ----------------------------------------------------------

// Connects to host and port (a name or address, a number or service name),
// trying each address in turn for at most limitms each. The socket,
// non-blocking and close-on-exec, or -1 with the reason in why ("cannot find
// host x: ...", "cannot connect to x port p: Connection refused").
int clientconnect(const char* host, const char* port, int limitms, std::string& why);
