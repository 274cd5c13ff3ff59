// The call drawn in the terminal: see view.h.
//
// The layout: the page in the window's first 40 columns and 24 rows (one
// terminal column per page column, which keeps the page's proportions in
// the usual cell of about 1:2), nothing below it. A window of 80 columns or
// more shows a panel right of the page with the status, the last notices
// and the keys; a narrower one shows them over the page while Ctrl-G is on.
// The window's title always carries the status and the last notice.
#include "view.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "cept/cept.h"
#include "termpage.h"

namespace {

constexpr int PAGECOLUMNS = cept::COLUMNS;
constexpr int PAGEROWS = cept::ROWS;
constexpr int PANELCOLUMN = PAGECOLUMNS + 2;         // the panel's first column, from 1
constexpr int PANELWIDTH = 39;                       // at most
constexpr int WIDEWINDOW = PANELCOLUMN + PANELWIDTH - 1;  // 80: room for the panel

constexpr char SAVEKEY = 0x13;  // Ctrl-S
constexpr char HELPKEY = 0x07;  // Ctrl-G

struct View {
    cept::Decoder decoder;
    cept::KeyReader keys;
    bool reveal = false;
    bool help = false;          // the panel shown over the page (narrow windows)
    int columns = 0, rows = 0;  // the window
    std::string status;         // the last status, by name and number
    std::string message;        // what the last key did ("saved ...")
    std::deque<std::string> notices;  // the last NOTICESKEPT notices, UTF-8
    std::string pagebytes;      // the last PAGEBYTESKEPT bytes of page data
    std::array<std::string, PAGEROWS> drawn;  // what each row of the window shows
    std::string title;          // the window's title as set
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

const std::array<const char*, 4> HELPLINES{
    "Ctrl-] leave      Ctrl-R reveal",
    "Ctrl-S save page  Ctrl-G help",
    "*  initiator      #  terminator",
    "arrows move       Enter  #",
};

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
        v.columns = PAGECOLUMNS;
        v.rows = PAGEROWS;
    }
}

bool toosmall(const View& v) { return v.columns < PAGECOLUMNS || v.rows < PAGEROWS; }

// Text from outside (a notice: printable ASCII and Latin-1) as UTF-8.
std::string latin1(std::string_view s) {
    std::string o;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) o += '?';
        else if (c < 0x80) o += static_cast<char>(c);
        else o += utf8text(c);
    }
    return o;
}

// Cuts UTF-8 text to at most width characters.
std::string fit(const std::string& s, int width) {
    std::string o;
    int n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) != 0x80) {
            if (n == width) break;
            ++n;
        }
        o += s[i];
    }
    return o + std::string(static_cast<std::size_t>(width - n), ' ');
}

// UTF-8 text as lines of at most width characters, broken after the last
// blank that fits (a word longer than a line is cut); at least one line.
std::vector<std::string> wrap(const std::string& s, int width) {
    std::vector<std::string> chars;  // each character as its bytes
    for (char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80 && !chars.empty()) chars.back() += c;
        else chars.emplace_back(1, c);
    }
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < chars.size() || lines.empty()) {
        std::size_t end = std::min(chars.size(), at + static_cast<std::size_t>(width));
        if (end < chars.size() && chars[end] != " ") {
            std::size_t blank = end;
            while (blank > at && chars[blank - 1] != " ") --blank;
            if (blank > at) end = blank;
        }
        std::string line;
        for (std::size_t k = at; k < end; ++k) line += chars[k];
        lines.push_back(line);
        at = end;
        while (at < chars.size() && chars[at] == " ") ++at;
    }
    return lines;
}

// The panel, width characters wide: what the call is, its status, what the
// last key did, the last notices, the keys; as many lines as rows.
std::vector<std::string> panellines(const View& v, int rows, int width) {
    std::vector<std::string> l;
    l.push_back(options.progname);
    l.push_back(options.target);
    l.push_back("status: " + v.status);
    for (const std::string& line : wrap(v.message, width)) l.push_back(line);
    l.push_back("");
    int room = rows - static_cast<int>(l.size()) - static_cast<int>(HELPLINES.size()) - 1;
    if (!v.notices.empty() && room > 1) {
        l.push_back("notices:");
        int n = std::min(static_cast<int>(v.notices.size()), room - 1);
        for (auto it = v.notices.end() - n; it != v.notices.end(); ++it) l.push_back(" " + *it);
    }
    while (static_cast<int>(l.size()) < rows - static_cast<int>(HELPLINES.size())) l.push_back("");
    for (const char* h : HELPLINES) l.push_back(h);
    l.resize(static_cast<std::size_t>(rows));
    return l;
}

// The monotonic clock in milliseconds: the screen's clock for flashing.
std::int64_t nowms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

TermOptions termoptions(const View& v) {
    TermOptions o;
    o.shapes = options.shapes;
    o.depth = options.depth;
    o.reveal = v.reveal;
    o.phase = cept::phaseat(nowms());
    return o;
}

void settitle(View& v) {
    std::string t = std::string(options.progname) + ": " + v.status;
    if (!v.notices.empty()) t += " - notice: " + v.notices.back();
    if (!v.message.empty()) t += " - " + v.message;
    if (t == v.title) return;
    v.title = t;
    out("\x1b]2;" + t + "\x07");
}

// Draws what changed (everything when all), then puts the cursor where the
// page has it, shown or hidden as the page says.
void draw(View& v, bool all) {
    std::string o = "\x1b[?25l";
    if (toosmall(v)) {
        // Short lines, so that a narrow window shows them whole.
        char msg[160];
        snprintf(msg, sizeof msg, "The page needs a window\r\nof at least %dx%d;\r\nthis one is %dx%d.\r\nCtrl-] leaves.",
                 PAGECOLUMNS, PAGEROWS, v.columns, v.rows);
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
    const bool wide = v.columns >= WIDEWINDOW;
    const int panelwidth = std::min(PANELWIDTH, v.columns - PANELCOLUMN + 1);
    std::vector<std::string> panel = panellines(v, PAGEROWS, wide ? panelwidth : PAGECOLUMNS);
    const TermOptions to = termoptions(v);
    for (int r = 0; r < PAGEROWS; ++r) {
        std::string row;
        if (v.help && !wide)
            row = "\x1b[0;7m" + fit(panel[static_cast<std::size_t>(r)], PAGECOLUMNS) + "\x1b[0m";
        else
            row = r < s.rows ? termrow(s, r, to) : "\x1b[0m" + std::string(PAGECOLUMNS, ' ');
        if (wide) row += "\x1b[0m " + fit(panel[static_cast<std::size_t>(r)], panelwidth);
        if (row == v.drawn[static_cast<std::size_t>(r)]) continue;
        o += moveto(r + 1, 1) + row + "\x1b[0m";
        v.drawn[static_cast<std::size_t>(r)] = row;
    }
    o += moveto(s.row + 1, s.column + 1);
    if (s.cursoron && !(v.help && !wide)) o += "\x1b[?25h";
    out(o);
    settitle(v);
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
    // The alternate screen, and the window's title kept to be put back.
    out("\x1b[?1049h\x1b[22;0t");
    cept::reset(v.decoder);
    measure(v);
    v.status = "calling";
    draw(v, true);
    return 0;
}

// Keeps the page bytes for the save key: the last PAGEBYTESKEPT of them.
void keepbytes(View& v, std::string_view b) {
    if (b.size() >= PAGEBYTESKEPT) {
        v.pagebytes.assign(b.substr(b.size() - PAGEBYTESKEPT));
        return;
    }
    std::size_t over = v.pagebytes.size() + b.size();
    if (over > PAGEBYTESKEPT) v.pagebytes.erase(0, over - PAGEBYTESKEPT);
    v.pagebytes.append(b);
}

void savepage(View& v) {
    char name[64];
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    strftime(name, sizeof name, "morvex-page-%Y%m%d-%H%M%S.cept", &t);
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    std::string_view rest = v.pagebytes;
    bool ok = fd >= 0;
    while (ok && !rest.empty()) {
        ssize_t w = write(fd, rest.data(), rest.size());
        if (w > 0) rest.remove_prefix(static_cast<std::size_t>(w));
        else if (!(w == -1 && errno == EINTR)) ok = false;
    }
    int e = errno;
    if (fd >= 0 && close(fd) == -1 && ok) {
        ok = false;
        e = errno;
    }
    if (ok) v.message = "saved " + std::to_string(v.pagebytes.size()) + " bytes to " + name;
    else v.message = std::string("cannot save ") + name + ": " + strerror(e);
}

void viewevent(const ClientEvent& e) {
    View& v = shown;
    switch (e.kind) {
    case ClientEventKind::data:
        cept::feed(v.decoder, e.text);
        keepbytes(v, e.text);
        break;
    case ClientEventKind::status:
        v.status = statuslabel(e.code);
        break;
    case ClientEventKind::notice:
        if (v.notices.size() == NOTICESKEPT) v.notices.pop_front();
        v.notices.push_back(latin1(e.text));
        break;
    }
    draw(v, false);
}

bool viewkeys(std::string_view typed, std::string& tosend, bool connected) {
    View& v = shown;
    // The view's own keys first; no byte of an escape sequence or of a
    // UTF-8 character can be one of them.
    std::string rest;
    bool redraw = false;
    for (char c : typed) {
        if (c == SAVEKEY) {
            savepage(v);
            redraw = true;
        } else if (c == HELPKEY) {
            v.help = !v.help;
            redraw = true;
        } else {
            rest += c;
        }
    }
    if (!rest.empty() && v.help) {
        v.help = false;
        redraw = true;
    }
    cept::Keys k = cept::readkeys(v.keys, rest);
    if (k.leave) return false;
    if (k.reveals % 2 == 1) {
        v.reveal = !v.reveal;
        redraw = true;
    }
    if (redraw) draw(v, false);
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

// What the terminal cannot make blink itself (the flash modes other than
// plain flashing) is drawn again when the screen's clock turns: at most
// once a phase, six times a second, and only the rows that changed.
int viewtimeout() {
    if (!taken) return -1;
    std::int64_t now = nowms();
    std::int64_t next = cept::nextturn(shown.decoder.screen, now, termlook(termoptions(shown)));
    return next < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(next - now, 1));
}

void viewtimer() { draw(shown, false); }

void say(const std::string& line) {
    std::string l = line + "\n";
    ssize_t w = write(2, l.data(), l.size());
    (void)w;
}

}  // namespace

Output viewoutput(const ViewOptions& o) {
    options = o;
    return Output{viewstart, viewevent, viewkeys, viewsignalled, viewwaitmask, true, viewtimeout, viewtimer};
}

void viewstatus(const std::string& status) {
    shown.status = status;
    if (taken) draw(shown, false);
}

void viewend() {
    if (!taken) return;
    taken = false;
    out("\x1b[0m\x1b[?25h\x1b[23;0t\x1b[?1049l");
    tcsetattr(0, TCSADRAIN, &saved);
    sigprocmask(SIG_SETMASK, &savedmask, nullptr);
}

void viewreport(const Session& s, bool quiet) {
    viewend();
    if (!quiet)
        for (const auto& l : shown.notices) say("notice: " + l);
    say(std::string(options.progname) + ": the call ended: " + endingtext(s));
}
