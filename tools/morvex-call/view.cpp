// The call drawn in the terminal: see view.h.
#include "view.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "render.h"

namespace {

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

}  // namespace

int viewstart(View& v) {
    if (!isatty(0) || !isatty(1)) {
        fprintf(stderr, "morvex-call: --view needs a terminal on standard input and output\n");
        return -1;
    }
    if (tcgetattr(0, &saved) == -1) {
        fprintf(stderr, "morvex-call: terminal settings: %s\n", strerror(errno));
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
        fprintf(stderr, "morvex-call: terminal settings: %s\n", strerror(errno));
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

void viewend() {
    if (!taken) return;
    taken = false;
    out("\x1b[0m\x1b[?25h\x1b[?1049l");
    tcsetattr(0, TCSADRAIN, &saved);
    sigprocmask(SIG_SETMASK, &savedmask, nullptr);
}

void viewdata(View& v, std::string_view bytes) {
    cept::feed(v.decoder, bytes);
    draw(v, false);
}

void viewstatus(View& v, const std::string& label) {
    v.status = label;
    draw(v, false);
}

void viewnotice(View& v, const std::string& line) {
    v.notices.push_back(line);
    v.status = "notice: " + line;
    draw(v, false);
}

bool viewkeys(View& v, std::string_view typed, std::string& tosend, bool connected) {
    cept::Keys k = cept::readkeys(v.keys, typed);
    if (k.leave) return false;
    if (k.reveals % 2 == 1) {
        v.reveal = !v.reveal;
        draw(v, true);
    }
    if (connected) tosend += k.tosend;
    return true;
}

bool viewsignalled(View& v) {
    if (resized) {
        resized = 0;
        measure(v);
        draw(v, true);
    }
    return endsignal != 0;
}
