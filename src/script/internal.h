// The pieces of the dial scripting subsystem that its files share and its
// tests drive one by one.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "protocol/protocol.h"

struct Tcl_Interp;

// ---- the two processes of the dial (owner.cpp, runner.cpp) ----
//
// The script's process asks, the call's process carries out and answers,
// one request at a time over a SOCK_SEQPACKET socket pair; the script goes
// on once the answer has come. Every answer carries the status as it now
// stands; an open line comes with the answer of the open (SCM_RIGHTS), lent
// for the commands that read and write it, and is closed in the script's
// process before the next open.
enum class Ask : std::int32_t {
    STARTED,       // the interpreter exists: the call's process ignores SIGPIPE from now on
    OPENDEVICE,    // text: the device name; number: the speed
    OPENTCP,       // text: the host; number: the port; extra: the seconds
    OPENISDN,      // number: 1 when the arguments were right (the line is then given up)
    SENDSTATUS,    // number: the status code, sent to the client
    TOCLIENT,      // text: bytes for the client, a part of one MorvexSendToClient
    HANGUPSTRING,  // text: the new hangup string
    WAITING,       // a modem wait begins: the client is watched, its data dropped
    WAITED,        // it has ended; number: the status it sets, -1 for none
    DONE,          // the script has ended; number: 1 success, -1 failure; and the flags
};

// The most bytes of text one request carries; longer text for the client
// goes in parts.
inline constexpr std::size_t REQUESTTEXT = 4096;

// Both records are sent as they lie in memory: no padding between fields.
struct Request {
    Ask ask = Ask::DONE;
    int number = 0;
    int extra = 0;
    int isdnline = 0;      // DONE: the script's last open was MorvexOpenISDN
    int transparent = 0;   // DONE: the relay goes without the level-2 protocol
    std::uint32_t size = 0;  // bytes of text
    std::array<char, REQUESTTEXT> text{};
};

struct Reply {
    unsigned long statuschanges = 0;  // statuschanges() after the request
    StatusCode status = StatusCode::UNSET;
    int linefd = -1;                  // the call's line, -1 when none
    int tcpline = 0;
    int error = 0;                    // TOCLIENT: 0 or errno; OPENTCP: the TcpFailure
};
static_assert(sizeof(Reply) == sizeof(unsigned long) + 4 * sizeof(int) &&
              offsetof(Request, size) == 5 * sizeof(int) && offsetof(Request, text) == 6 * sizeof(int));

// The dial with body as the script's process's work in place of the init
// script (the tests' way to drive the commands against the call's process):
// what dial() returns. body's result is the verdict, 1 or -1. forked, when
// given, runs in this process once the script's process exists (a test
// closes its copies of what the script's process alone should hold).
// may end the call
int dialwith(const std::function<int()>& body, const std::function<void()>& forked = {});

// The script's process from its birth (a child of the call's process owner,
// sock its end of the socket pair, mask the signal mask to run with): it
// runs body and hands in the verdict with the flags of the dial; it never
// returns.
[[noreturn]] void becomerunner(int sock, pid_t owner, const sigset_t& mask, const std::function<int()>& body);

// In the script's process: hands the verdict (1 or -1) in, with the dial's
// flags, and ends the process.
[[noreturn]] void handin(int verdict);
// In the script's process: sends r and waits for the answer, which is taken
// into conn (the status, and MorvexStatus when it was set; the line lent
// with an open). Ends the process when the call's process is gone.
Reply ask(Request& r);
// ask with a number and a text.
Reply ask(Ask what, int number = 0, std::string_view text = {}, int extra = 0);
// The line lent to the script's process is given back (closed) before a
// request that may end it.
void returnline();

// ---- the interpreter (interp.cpp) ----

// The pieces of runscript the tests drive: sets tcl_interactive,
// MorvexStatus and MorvexHangupString in conn.interp and puts the write
// trace on MorvexHangupString.
void setvariables();
// Registers the eight commands in conn.interp.
void createcommands();
// The init script run in the script's process: 1 success, -1 failure.
int runscript();
// MorvexStatus follows the status the call's process reported.
void showstatus();

// ---- script strings as bytes (bytes.cpp) ----

// The bytes a string of the interpreter stands for, each character
// U+0000..U+00FF the byte of its value: true, or false when a character
// lies above U+00FF (that character in *refused when given).
bool scriptbytes(const char* text, std::string& bytes, int* refused = nullptr);
// The interpreter's string for bytes (each byte the character of its value).
std::string scripttext(std::string_view bytes);
// Why a character has no byte: "character U+20AC is above U+00FF and
// stands for no byte".
std::string nobytetext(int character);
// The refusal of a command given such a character: "<word>: " and
// nobytetext, TCL_ERROR.
int refusebytes(Tcl_Interp* interp, const char* word, int character);

// ---- the script commands (commands.cpp, wait.cpp) ----

int morvexopendevice(void*, Tcl_Interp* interp, int argc, const char* argv[]);
int morvexopentcp(void*, Tcl_Interp* interp, int argc, const char* argv[]);
int morvexsendstring(void*, Tcl_Interp* interp, int argc, const char* argv[]);
int morvexsendtoclient(void*, Tcl_Interp* interp, int argc, const char* argv[]);
int morvexsleep(void*, Tcl_Interp* interp, int argc, const char* argv[]);
int morvexsendstatus(void*, Tcl_Interp* interp, int argc, const char* argv[]);
int morvexopenisdn(void*, Tcl_Interp* interp, int argc, const char* argv[]);
int morvexwait(void*, Tcl_Interp* interp, int argc, const char* argv[]);
