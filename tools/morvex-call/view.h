// morvex-call --view: the call in the terminal as a decoder shows it. The
// page is decoded and drawn in 24-bit colour, the keys typed go to the line
// as a decoder sends them, and the status bytes and notices appear in a
// status row below the page. The terminal is put back as it was on every
// way out: the end of the call, a signal, an error exit.
#pragma once

#include <array>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "cept.h"

constexpr int VIEWCOLUMNS = cept::COLUMNS;
constexpr int VIEWROWS = cept::ROWS + 1;  // the page and the status row

struct View {
    cept::Decoder decoder;
    cept::KeyReader keys;
    bool reveal = false;
    int columns = 0, rows = 0;  // the window
    std::string status;         // the last status or notice, for the status row
    std::vector<std::string> notices;  // every notice of the call
    std::array<std::string, VIEWROWS> drawn;  // what each row of the window shows
    sigset_t waitmask;          // the signal mask to wait with
};

// Takes over the terminal on standard input and output: raw keys, the
// alternate screen, the signals. -1 with a message on standard error when
// they are not a terminal.
int viewstart(View& view);
// Puts the terminal back (settings, the normal screen, the cursor). Safe to
// call again; it also runs at exit.
void viewend();

void viewdata(View& view, std::string_view bytes);
void viewstatus(View& view, const std::string& label);
void viewnotice(View& view, const std::string& line);
// Typed bytes: the bytes for the line are appended to tosend while the
// call is connected (before that they would be thrown away). False when
// the person asked to leave.
bool viewkeys(View& view, std::string_view typed, std::string& tosend, bool connected);
// After a wait with view.waitmask was interrupted: redraws for a new window
// size; true when a signal asked the call to end.
bool viewsignalled(View& view);
