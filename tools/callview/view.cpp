// The call drawn in the terminal: see view.h.
#include "view.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "cept.h"
#include "render.h"

namespace {

constexpr int VIEWCOLUMNS = cept::COLUMNS;
constexpr int VIEWROWS = cept::ROWS + 1;  // the page and the status row

struct View {
    cept::Decoder decoder;
    cept::KeyReader keys;
    bool reveal = false;
    int columns = 0, rows = 0;  // the window
    std::string status;         // the last status or notice, for the status row
    std::deque<std::string> notices;  // the last NOTICESKEPT notices of the call
    std::array<std::string, VIEWROWS> drawn;  // what each row of the window shows
    sigset_t waitmask;          // the signal mask to wait with
};

View shown;
ViewOptions options;

volatile sig_atomic_t endsignal = 0;  // SIGINT, SIGTERM or SIGHUP came
volatile sig_atomic_t resized = 0;    // SIGWINCH came

// What viewend puts back; taken is true while the terminal is ours.
bool taken = false;
termios saved{};
sigset_t savedmask;

constexpr std::string_view HELP = "Ctrl-] leaves  Ctrl-R reveals";

void onend(int sig) { endsignal = sig; }
void onresize(int) { resized = 1; }

// Writes to the terminal. A terminal that has gone away (SIGHUP) refuses
// the bytes; nothing more can be done about it then.
void out(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = write(1, bytes.data(), bytes.size());
        if (w > 0) bytes.remove_prefix(static_cast<std::size_t>(w));
        else if (w == -1 && errno == EINTR) continue;
        else return;
    }
}

std::string moveto(int row, int column) {
    char buf[32];
    snprintf(buf, sizeof buf, "\x1b[%d;%dH", row, column);
    return buf;
}

void measure(View& v) {
    winsize ws{};
    if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        v.columns = ws.ws_col;
        v.rows = ws.ws_row;
    } else {
        // No size to be had: take it that the page fits.
        v.columns = VIEWCOLUMNS;
        v.rows = VIEWROWS;
    }
}

bool toosmall(const View& v) { return v.columns < VIEWCOLUMNS || v.rows < VIEWROWS; }

// The status row: the last status or notice on the left, the keys on the
// right, as much as the window has room for.
std::string statusrow(const View& v) {
    std::size_t width = static_cast<std::size_t>(v.columns);
    std::string row = v.status;
    if (row.size() + 2 + HELP.size() <= width) row += std::string(width - row.size() - HELP.size(), ' ') + std::string(HELP);
    if (row.size() > width) row.resize(width);
    return "\x1b[0;7m" + row + "\x1b[K\x1b[0m";
}

// Draws what changed (everything when all), then puts the cursor where the
// page has it, shown or hidden as the page says.
void draw(View& v, bool all) {
    std::string o = "\x1b[?25l";
    if (toosmall(v)) {
        // Short lines, so that a narrow window shows them whole.
        char msg[160];
        snprintf(msg, sizeof msg, "The page needs a window\r\nof at least %dx%d;\r\nthis one is %dx%d.\r\nCtrl-] leaves.",
                 VIEWCOLUMNS, VIEWROWS, v.columns, v.rows);
        o += "\x1b[0m\x1b[2J\x1b[H";
        o += msg;
        out(o);
        for (auto& d : v.drawn) d.clear();
        return;
    }
    if (all) {
        o += "\x1b[0m\x1b[2J";
        for (auto& d : v.drawn) d.clear();
    }
    const cept::Screen& s = v.decoder.screen;
    for (int r = 0; r < cept::ROWS; ++r) {
        std::string row = r < s.rows ? cept::renderterminalrow(s, r, v.reveal) : "\x1b[0m\x1b[K";
        if (row == v.drawn[r]) continue;
        o += moveto(r + 1, 1) + row;
        v.drawn[r] = row;
    }
    std::string status = statusrow(v);
    if (status != v.drawn[cept::ROWS]) {
        o += moveto(VIEWROWS, 1) + status;
        v.drawn[cept::ROWS] = status;
    }
    o += moveto(s.row + 1, s.column + 1);
    if (s.cursoron) o += "\x1b[?25h";
    out(o);
}

void restoreatexit() { viewend(); }

int viewstart() {
    View& v = shown;
    if (!isatty(0) || !isatty(1)) {
        fprintf(stderr, "%s: the view needs a terminal on standard input and output\n", options.progname);
        return -1;
    }
    if (tcgetattr(0, &saved) == -1) {
        fprintf(stderr, "%s: terminal settings: %s\n", options.progname, strerror(errno));
        return -1;
    }
    // The signals that end the call or change the window are blocked but
    // while the call waits (ppoll with waitmask), so they never cut into a
    // write to the terminal or the line.
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &savedmask);
    v.waitmask = savedmask;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigdelset(&v.waitmask, sig);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onend;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = onresize;
    sigaction(SIGWINCH, &sa, nullptr);

    termios raw = saved;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSADRAIN, &raw) == -1) {
        fprintf(stderr, "%s: terminal settings: %s\n", options.progname, strerror(errno));
        sigprocmask(SIG_SETMASK, &savedmask, nullptr);
        return -1;
    }
    taken = true;
    atexit(restoreatexit);
    out("\x1b[?1049h");
    measure(v);
    v.status = "calling";
    draw(v, true);
    return 0;
}

void viewevent(const ClientEvent& e) {
    View& v = shown;
    switch (e.kind) {
    case ClientEventKind::data:
        cept::feed(v.decoder, e.text);
        break;
    case ClientEventKind::status:
        v.status = statuslabel(e.code);
        break;
    case ClientEventKind::notice:
        if (v.notices.size() == NOTICESKEPT) v.notices.pop_front();
        v.notices.push_back(e.text);
        v.status = "notice: " + e.text;
        break;
    }
    draw(v, false);
}

bool viewkeys(std::string_view typed, std::string& tosend, bool connected) {
    View& v = shown;
    cept::Keys k = cept::readkeys(v.keys, typed);
    if (k.leave) return false;
    if (k.reveals % 2 == 1) {
        v.reveal = !v.reveal;
        draw(v, true);
    }
    if (connected) tosend += k.tosend;
    return true;
}

int viewsignalled() {
    View& v = shown;
    if (resized) {
        resized = 0;
        measure(v);
        draw(v, true);
    }
    return endsignal;
}

const sigset_t* viewwaitmask() { return &shown.waitmask; }

void say(const std::string& line) {
    std::string l = line + "\n";
    ssize_t w = write(2, l.data(), l.size());
    (void)w;
}

}  // namespace

Output viewoutput(const ViewOptions& o) {
    options = o;
    return Output{viewstart, viewevent, viewkeys, viewsignalled, viewwaitmask, true};
}

void viewend() {
    if (!taken) return;
    taken = false;
    out("\x1b[0m\x1b[?25h\x1b[?1049l");
    tcsetattr(0, TCSADRAIN, &saved);
    sigprocmask(SIG_SETMASK, &savedmask, nullptr);
}

void viewreport(const Session& s, bool quiet) {
    viewend();
    if (!quiet)
        for (const auto& l : shown.notices) say("notice: " + l);
    say(std::string(options.progname) + ": the call ended: " + endingtext(s));
}
