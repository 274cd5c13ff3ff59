// The view: a call in the terminal as a decoder shows it. The page is
// decoded and drawn, the keys typed go to the service as a decoder sends
// them, and the status bytes and notices are shown beside the page. The
// terminal is put back as it was on every way out: the end of the call, a
// signal, an error exit. There is one view per process.
#pragma once

#include <cstddef>
#include <string>

#include "session.h"

// The notices a view keeps to repeat when the call ends: the last ones.
inline constexpr std::size_t NOTICESKEPT = 10;

struct ViewOptions {
    const char* progname = "morvex-call";  // for its messages
};

// The view as a session's output (session.h).
Output viewoutput(const ViewOptions& options);
// Puts the terminal back (settings, the normal screen, the cursor). Safe to
// call again; it also runs at exit.
void viewend();
// After the session: the terminal back, then on standard error the notices
// kept (unless quiet) and why the call ended.
void viewreport(const Session& session, bool quiet);
