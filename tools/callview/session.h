// One call seen from the client's chair: the loop that moves the service's
// bytes to an output and the person's input to the service, for morvex-call
// (through the daemon) and morvex-view --connect (straight to a service).
// The output is chosen once, when the call starts: the raw stream on
// standard output, or the view in the terminal (view.h).
#pragma once

#include <csignal>
#include <string>
#include <string_view>

#include "client/client.h"

// How a call is shown. Every member is set but the timer's.
struct Output {
    // Takes over what it shows on; -1 (the reason on standard error) when
    // it cannot.
    int (*start)();
    // A status, some data or a notice line has come.
    void (*event)(const ClientEvent& event);
    // Bytes read from standard input: what is for the service is appended
    // to tosend (only while connected: before that the daemon drops it).
    // False when the person asked to leave.
    bool (*input)(std::string_view typed, std::string& tosend, bool connected);
    // After a wait that a signal cut short: the signal that asked to end
    // the call, 0 when none did.
    int (*signalled)();
    // The signal mask to wait with; nullptr: the process's own.
    const sigset_t* (*waitmask)();
    // Input is read before the call is connected (keys such as "leave" work
    // at once) and its end ends the call, as a terminal's does.
    bool interactive;
    // For an output whose picture changes by itself (flashing): the
    // milliseconds until it wants to draw again, -1 none; and the call
    // that draws then. Null for an output with nothing that moves.
    int (*timeout)() = nullptr;
    void (*timer)() = nullptr;
};

// Why the loop ended.
enum class Ending {
    closed,      // the other side closed the connection
    broken,      // the connection broke (error in Session::error)
    left,        // the person asked to leave
    signalled,   // a signal asked to end
    inputended,  // standard input ended (an interactive output's)
};

struct Session {
    int fd = -1;                // the connection, non-blocking
    ClientStream stream;
    CallProgress progress;
    bool heardanything = false; // a status, data or a notice came
    std::string tosend;         // input not yet sent
    bool inputended = false;
    Ending ending = Ending::closed;
    int error = 0;              // errno of a broken connection or a failed wait
    int signal = 0;             // the signal that ended the call
};

// Runs the call until it ends and closes the connection. Input is read from
// descriptor 0 once the call counts as connected (or at once for an
// interactive output). The end of non-interactive input closes the sending
// half once everything is sent, so the service ends the call.
Ending runsession(Session& session, const Output& output);

// The words for why a call ended, for the line on standard error:
// "the service closed the connection", "you left the call", ...
std::string endingtext(const Session& session);
