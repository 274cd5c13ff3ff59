// morvex-call --view and morvex-view --connect as a person uses them: in a
// tmux window of fixed size, through the real daemon and the modem simulator
// playing the service, or straight to a service on TCP. Keys go in with
// send-keys, the screen comes back with capture-pane and its colours, which
// must be the colours of the library's picture of the same bytes, every
// character in DejaVu Sans Mono; after every way out the terminal must be as
// it was: the same stty settings, the alternate screen left, the cursor shown.
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "programs.h"
#include "support/harness.h"
#include "support/netns.h"
#include "support/site.h"
#include "cept/cept.h"
#include "colours.h"
#include "cept/picture.h"
#include "tcpservice.h"
#include "termpage.h"
#include "view.h"

using namespace morvextest;

namespace {

// A tmux server of its own (its own socket), one session "t" running a
// shell command in a window of fixed size.
struct Tmux {
    std::string socket = uniquename("morvexview");
    pid_t server = -1;

    static bool available() { return runprogram({"tmux", "-V"}) == 0; }

    // Runs tmux with args (at most 10 s); what it writes.
    std::string run(const std::vector<std::string>& args) const {
        std::vector<std::string> words{"env", "LC_ALL=C.UTF-8", "tmux", "-L", socket, "-f", "/dev/null"};
        words.insert(words.end(), args.begin(), args.end());
        std::string out;
        runprogram(words, &out, -1, 10000);
        return out;
    }
    bool start(int columns, int rows, const std::string& command) {
        run({"new-session", "-d", "-s", "t", "-x", std::to_string(columns), "-y", std::to_string(rows), command});
        server = atoi(run({"display-message", "-p", "-t", "t", "#{pid}"}).c_str());
        return server > 0;
    }
    std::string screen() const { return run({"capture-pane", "-p", "-t", "t"}); }
    // The screen with its colours, as SGR sequences.
    std::string coloured() const { return run({"capture-pane", "-e", "-p", "-t", "t"}); }
    bool waitscreen(const std::string& text, int timeoutms) const {
        return waituntil([&] { return screen().find(text) != std::string::npos; }, timeoutms);
    }
    std::string show(const std::string& format) const {
        std::string s = run({"display-message", "-p", "-t", "t", format});
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    void type(const std::string& literal) const { run({"send-keys", "-t", "t", "-l", literal}); }
    void key(const std::string& name) const { run({"send-keys", "-t", "t", name}); }
    // The program the pane's shell runs now (its child), -1 when none.
    pid_t program() const {
        pid_t shell = atoi(show("#{pane_pid}").c_str());
        auto kids = childrenof(shell);
        return kids.empty() ? -1 : kids.front().first;
    }
    ~Tmux() {
        if (server > 0) {
            kill(server, SIGTERM);
            waituntil([this] { return ended(server); }, 5000);
        }
    }
};

// The shell command for a tmux window: a view program between two
// readings of the terminal settings, in dir, its standard error and exit
// status in files there, then a pause that keeps the window open.
std::string wrapcommand(const std::string& dir, const std::string& program) {
    return "cd " + dir + "; stty -g >before; " + program + " 2>err; s=$?; stty -g >after; echo $s >status; exec sleep 600";
}

// The shell command for a tmux window: morvex-call --view between two
// readings of the terminal settings, its standard error and exit status in
// files in dir, then a pause that keeps the window open for looking at it.
std::string viewcommand(const std::string& dir, int port, const std::string& env = "COLORTERM=truecolor") {
    return wrapcommand(dir, "env " + env + " " + callbinary() + " --view -u tester 127.0.0.1 " + std::to_string(port));
}

// The daemon and its simulated service sending one page; the caller
// "tester" is admitted from localhost.
struct ViewSite {
    Site site;
    bool start(const std::vector<std::string>& pages) {
        modemsim::Level2Options opts;
        opts.pages = pages;
        return site.startservice({"tester"}, opts);
    }
    std::string command() const {
        const std::string& d = site.dir.path;
        return viewcommand(d, site.port);
    }
    std::string file(const std::string& name) const { return readfile(site.dir.file(name)); }
};

std::string firstpage() { return readfile(sourcedir() + "/examples/pages/01-welcome.cept"); }
std::string viewbinary() { return MORVEX_VIEW_BINARY; }

// The call has ended and the terminal is as it was.
void expectrestored(const Tmux& t, const ViewSite& v, const char* how) {
    ASSERT_TRUE(waituntil([&] { return !v.file("status").empty(); }, 60000))
        << how << ": morvex-call did not end\n" << t.screen();
    EXPECT_EQ(v.file("status"), "0\n") << how;
    EXPECT_FALSE(v.file("before").empty()) << how;
    EXPECT_EQ(v.file("before"), v.file("after")) << how << ": terminal settings changed";
    EXPECT_EQ(t.show("#{alternate_on}"), "0") << how << ": still on the alternate screen";
    EXPECT_EQ(t.show("#{cursor_flag}"), "1") << how << ": the cursor is hidden";
}

#define NEEDTMUX()                                                 \
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed"

TEST(MorvexCallView, shows_the_page_sends_keys_and_restores_on_ctrl_c) {
    NEEDTMUX();
    ViewSite v;
    ASSERT_TRUE(v.start({firstpage()}));
    Tmux t;
    ASSERT_TRUE(t.start(80, 24, v.command()));
    ASSERT_TRUE(t.waitscreen("This page came over the line in", 60000)) << t.screen() << v.site.daemon.log();
    std::string screen = t.screen();
    EXPECT_NE(screen.find("morvex demo service"), std::string::npos) << screen;
    EXPECT_NE(screen.find("status: MODEMCONNECT (1)"), std::string::npos) << "the panel\n" << screen;
    EXPECT_EQ(t.show("#{alternate_on}"), "1");
    // *1# as a decoder sends it: initiator, digit, terminator.
    t.type("*1#");
    EXPECT_TRUE(waituntil(
        [&] { return v.site.service->othercopy().find("\x13" "1" "\x1c") != std::string::npos; }, 20000))
        << modemsim::printable(v.site.service->othercopy());
    t.key("C-c");
    expectrestored(t, v, "Ctrl-C");
    EXPECT_EQ(v.file("err"), "morvex-call: the call ended: you left the call\n");
}

TEST(MorvexCallView, restores_the_terminal_after_the_daemons_notice) {
    NEEDTMUX();
    ViewSite v;
    ASSERT_TRUE(v.start({firstpage()}));
    Tmux t;
    ASSERT_TRUE(t.start(80, 30, v.command()));
    ASSERT_TRUE(t.waitscreen("This page came over", 60000)) << t.screen();
    // The operator stops the call: the daemon tells the caller why and
    // ends the call.
    pid_t call = v.site.callpid();
    ASSERT_GT(call, 0);
    ASSERT_EQ(kill(call, SIGTERM), 0);
    expectrestored(t, v, "the daemon's notice");
    EXPECT_EQ(v.file("err"),
              "notice: Server killed !\n"
              "morvex-call: the call ended: the other side closed the connection\n");
}

TEST(MorvexCallView, restores_the_terminal_after_a_signal) {
    NEEDTMUX();
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        ViewSite v;
        ASSERT_TRUE(v.start({firstpage()}));
        Tmux t;
        ASSERT_TRUE(t.start(80, 30, v.command()));
        ASSERT_TRUE(t.waitscreen("This page came over", 60000)) << t.screen();
        pid_t program = t.program();
        ASSERT_GT(program, 0);
        ASSERT_EQ(kill(program, sig), 0);
        expectrestored(t, v, strsignal(sig));
        EXPECT_EQ(v.file("err"), std::string("morvex-call: the call ended: ended by signal SIG") + sigabbrev_np(sig) + "\n");
    }
}

TEST(MorvexCallView, a_small_window_says_so_and_the_page_comes_when_it_grows) {
    NEEDTMUX();
    ViewSite v;
    ASSERT_TRUE(v.start({firstpage()}));
    Tmux t;
    ASSERT_TRUE(t.start(39, 24, v.command()));
    ASSERT_TRUE(t.waitscreen("of at least 40x24", 30000)) << t.screen();
    EXPECT_TRUE(t.waitscreen("this one is 39x24", 1000)) << t.screen();
    t.run({"resize-window", "-t", "t", "-x", "40", "-y", "24"});
    ASSERT_TRUE(t.waitscreen("This page came over the line in level-2", 60000)) << t.screen();
    t.key("C-]");
    expectrestored(t, v, "Ctrl-]");
}

TEST(MorvexCallView, keeps_only_the_last_notices_and_says_why_the_call_ended) {
    NEEDTMUX();
    TempDir dir;
    TinyServer server;
    Tmux t;
    ASSERT_TRUE(t.start(80, 30, viewcommand(dir.path, server.port)));
    ASSERT_TRUE(server.accept(30000)) << t.screen();
    ASSERT_EQ(server.readname(), std::string("tester\0", 7));
    server.urgent(1);
    const int sent = 25;
    for (int i = 1; i <= sent; ++i)
        server.plain(noticeframe("notice " + std::to_string(i)) + std::string("\x1f\x2f\x42\x00", 4));
    ASSERT_TRUE(t.waitscreen("notice " + std::to_string(sent), 20000)) << t.screen();
    server.hangup();
    ASSERT_TRUE(waituntil([&] { return !readfile(dir.file("status")).empty(); }, 30000)) << t.screen();
    std::string want;
    for (int i = sent - static_cast<int>(NOTICESKEPT) + 1; i <= sent; ++i)
        want += "notice: notice " + std::to_string(i) + "\n";
    want += "morvex-call: the call ended: the other side closed the connection\n";
    EXPECT_EQ(readfile(dir.file("err")), want);
    EXPECT_EQ(readfile(dir.file("status")), "0\n");
}

// One cell of a tmux capture with its colours.
struct Seen {
    std::string text;  // the character, UTF-8
    Colour fg, bg;
    std::string fgsgr, bgsgr;  // how the colours were given ("38;2;r;g;b", "38;5;n"), "" default
};
using Grid = std::vector<std::vector<Seen>>;

std::uint32_t codepoint(const std::string& u) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(u[i])); };
    if (u.size() == 1) return b(0);
    if (u.size() == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    if (u.size() == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Parses capture-pane -e output: SGR sequences and characters, one row per
// line, one column per character. tmux gives only the changes from cell to
// cell, so the attributes carry over from one line to the next.
Grid parsecapture(const std::string& cap) {
    Grid g;
    Seen cur;
    std::size_t i = 0;
    while (i <= cap.size()) {
        std::size_t end = cap.find('\n', i);
        if (end == std::string::npos) end = cap.size();
        std::string line = cap.substr(i, end - i);
        i = end + 1;
        std::vector<Seen> row;
        for (std::size_t k = 0; k < line.size();) {
            if (line[k] == '\x1b' && k + 1 < line.size() && line[k + 1] == '[') {
                std::size_t m = line.find('m', k);
                if (m == std::string::npos) break;
                std::vector<int> p;
                std::string params = line.substr(k + 2, m - k - 2);
                for (std::size_t a = 0; a <= params.size();) {
                    std::size_t b = params.find(';', a);
                    if (b == std::string::npos) b = params.size();
                    p.push_back(b > a ? atoi(params.substr(a, b - a).c_str()) : 0);
                    a = b + 1;
                }
                for (std::size_t j = 0; j < p.size(); ++j) {
                    if (p[j] == 0) {
                        cur = Seen{};
                    } else if ((p[j] == 38 || p[j] == 48) && j + 1 < p.size()) {
                        const bool fore = p[j] == 38;
                        Colour c;
                        std::string sgr;
                        if (p[j + 1] == 2 && j + 4 < p.size()) {
                            c = {static_cast<std::uint8_t>(p[j + 2]), static_cast<std::uint8_t>(p[j + 3]),
                                 static_cast<std::uint8_t>(p[j + 4])};
                            sgr = "2;" + std::to_string(p[j + 2]) + ";" + std::to_string(p[j + 3]) + ";" +
                                  std::to_string(p[j + 4]);
                            j += 4;
                        } else if (p[j + 1] == 5 && j + 2 < p.size()) {
                            c = p[j + 2] >= 16 ? palette256(p[j + 2]) : Colour{};
                            sgr = "5;" + std::to_string(p[j + 2]);
                            j += 2;
                        }
                        if (fore) {
                            cur.fg = c;
                            cur.fgsgr = sgr;
                        } else {
                            cur.bg = c;
                            cur.bgsgr = sgr;
                        }
                    } else if (p[j] == 39) {
                        cur.fgsgr.clear();
                    } else if (p[j] == 49) {
                        cur.bgsgr.clear();
                    }
                }
                k = m + 1;
                continue;
            }
            std::size_t n = 1;
            auto c = static_cast<unsigned char>(line[k]);
            if (c >= 0xF0) n = 4;
            else if (c >= 0xE0) n = 3;
            else if (c >= 0xC0) n = 2;
            Seen cell = cur;
            cell.text = line.substr(k, n);
            row.push_back(cell);
            k += n;
        }
        g.push_back(row);
        if (end == cap.size()) break;
    }
    return g;
}

// The code points DejaVu Sans Mono has, from the font itself.
std::set<std::uint32_t> dejavumono() {
    std::string out;
    runprogram({"fc-query", "--format=%{charset}", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"}, &out, -1,
               20000);
    std::set<std::uint32_t> cs;
    for (std::size_t i = 0; i < out.size();) {
        std::size_t end = out.find(' ', i);
        if (end == std::string::npos) end = out.size();
        unsigned long a = 0, b = 0;
        std::string range = out.substr(i, end - i);
        if (std::sscanf(range.c_str(), "%lx-%lx", &a, &b) == 2)
            for (unsigned long c = a; c <= b; ++c) cs.insert(static_cast<std::uint32_t>(c));
        else if (std::sscanf(range.c_str(), "%lx", &a) == 1)
            cs.insert(static_cast<std::uint32_t>(a));
        i = end + 1;
    }
    return cs;
}

// The colours of a page cell in the library's picture: its commonest
// colour and the next one (the ink; the commonest again when it has one).
struct PictureCell {
    Colour bg, ink;
};
PictureCell picturecell(const std::vector<std::uint8_t>& rgba, int rows, int row, int column) {
    std::vector<std::pair<Colour, int>> counts;
    const int h = cept::SCREENHEIGHT / rows;
    for (int y = row * h; y < row * h + h; ++y)
        for (int x = column * 12; x < column * 12 + 12; ++x) {
            const std::uint8_t* d = &rgba[4 * (static_cast<std::size_t>(y) * cept::SCREENWIDTH + x)];
            Colour c{d[0], d[1], d[2]};
            bool found = false;
            for (auto& [k, n] : counts)
                if (k == c) found = ++n;
            if (!found) counts.push_back({c, 1});
        }
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return {counts[0].first, counts.size() > 1 ? counts[1].first : counts[0].first};
}

struct Named {
    const char* what;
    int row, column;  // from 0
    bool letter;      // drawn as a letter: its colours are the ink on the background
};

// The first page's cells in the window are the colours of the library's
// picture of the same bytes, every character on the screen is in DejaVu
// Sans Mono, and the text cells are not drawn in their background colour.
void expectpagecolours(const Tmux& t, const std::string& page, bool truecolour) {
    cept::Decoder d = cept::decode(page);
    const std::vector<std::uint8_t> rgba = cept::drawpicture(d.screen).rgba;
    std::string text = cept::rendertext(d.screen);
    // Named cells: the first letter of the title, a letter of the body, a
    // blank, the first cell of the colour bar.
    std::size_t title = text.find("morvex demo service");
    ASSERT_NE(title, std::string::npos) << text;
    int titlerow = static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(title), '\n'));
    int titlecolumn = static_cast<int>(title - (text.rfind('\n', title) == std::string::npos ? 0 : text.rfind('\n', title) + 1));
    std::size_t body = text.find("This page came");
    ASSERT_NE(body, std::string::npos);
    int bodyrow = static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(body), '\n'));
    const std::vector<Named> named{
        {"the title's first letter", titlerow, titlecolumn, true},
        {"the body's first letter", bodyrow, 1, true},
        {"a blank before the body", bodyrow, 0, false},
        {"the last cell of the page", d.screen.rows - 1, cept::COLUMNS - 1, false},
    };
    Grid g = parsecapture(t.coloured());
    ASSERT_GE(g.size(), 24u);
    for (const Named& n : named) {
        SCOPED_TRACE(n.what);
        ASSERT_GT(g[static_cast<std::size_t>(n.row)].size(), static_cast<std::size_t>(n.column));
        const Seen& cell = g[static_cast<std::size_t>(n.row)][static_cast<std::size_t>(n.column)];
        PictureCell want = picturecell(rgba, d.screen.rows, n.row, n.column);
        ASSERT_FALSE(cell.bgsgr.empty()) << "no background colour given";
        EXPECT_EQ(cell.bgsgr.substr(0, 1), truecolour ? "2" : "5");
        Colour wantbg = truecolour ? want.bg : palette256(nearest256(want.bg));
        Colour wantfg = truecolour ? want.ink : palette256(nearest256(want.ink));
        EXPECT_EQ(cell.bg, wantbg) << "background " << cell.bgsgr;
        if (n.letter) {
            EXPECT_EQ(cell.fg, wantfg) << "foreground " << cell.fgsgr;
            EXPECT_NE(cell.fg, cell.bg) << "a letter in its background colour";
            EXPECT_EQ(cell.text, text.substr(n.row == titlerow ? title : body, 1));
        }
    }
    // Every character of the window is one the font has.
    std::set<std::uint32_t> font = dejavumono();
    ASSERT_GT(font.size(), 1000u);
    for (const auto& row : g)
        for (const Seen& c : row)
            EXPECT_TRUE(font.count(codepoint(c.text))) << "U+" << std::hex << codepoint(c.text) << " is not in DejaVu Sans Mono";
}

#define NEEDFONT()                                                                       \
    if (access("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", R_OK) != 0)        \
    GTEST_SKIP() << "fonts-dejavu-core is not installed"

TEST(MorvexCallView, the_first_page_has_the_colours_of_the_librarys_picture_in_80x24) {
    NEEDTMUX();
    NEEDFONT();
    for (bool truecolour : {true, false}) {
        SCOPED_TRACE(truecolour ? "COLORTERM=truecolor" : "no COLORTERM");
        ViewSite v;
        ASSERT_TRUE(v.start({firstpage()}));
        Tmux t;
        ASSERT_TRUE(t.start(80, 24, viewcommand(v.site.dir.path, v.site.port,
                                                truecolour ? "COLORTERM=truecolor" : "-u COLORTERM")));
        ASSERT_TRUE(t.waitscreen("This page came over the line in", 60000)) << t.screen();
        ASSERT_TRUE(t.waitscreen("MODEMCONNECT", 10000)) << t.screen();
        expectpagecolours(t, firstpage(), truecolour);
        // Status and notices cost no page row: the page has all 24, the
        // status is in the panel beside it and in the window's title.
        EXPECT_NE(t.show("#{pane_title}").find("MODEMCONNECT (1)"), std::string::npos) << t.show("#{pane_title}");
        t.key("C-]");
        expectrestored(t, v, "Ctrl-]");
    }
}

// The file names in dir that start with stem.
std::vector<std::string> filesnamed(const std::string& dir, const std::string& stem) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(stem, 0) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

TEST(MorvexCallView, the_save_key_writes_the_page_bytes_for_morvex_view_and_the_help_key_shows_the_keys) {
    NEEDTMUX();
    ViewSite v;
    ASSERT_TRUE(v.start({firstpage()}));
    Tmux t;
    // A narrow window: no room for the panel beside the page.
    ASSERT_TRUE(t.start(40, 24, v.command()));
    ASSERT_TRUE(t.waitscreen("This page came over the line in", 60000)) << t.screen();
    EXPECT_EQ(t.screen().find("Ctrl-]"), std::string::npos) << t.screen();
    t.key("C-g");
    ASSERT_TRUE(t.waitscreen("Ctrl-] leave", 5000)) << t.screen();
    EXPECT_TRUE(t.waitscreen("status: MODEMCONNECT (1)", 5000)) << t.screen();
    t.key("C-g");
    ASSERT_TRUE(waituntil([&] { return t.screen().find("Ctrl-] leave") == std::string::npos; }, 5000)) << t.screen();
    t.key("C-s");
    ASSERT_TRUE(waituntil([&] { return !filesnamed(v.site.dir.path, "morvex-page-").empty(); }, 5000));
    std::string saved = v.site.dir.file(filesnamed(v.site.dir.path, "morvex-page-").front());
    EXPECT_TRUE(waituntil([&] { return readfile(saved) == firstpage(); }, 5000))
        << "saved " << readfile(saved).size() << " bytes, the page has " << firstpage().size();
    const std::string said = "saved " + std::to_string(firstpage().size()) + " bytes";
    EXPECT_TRUE(waituntil([&] { return t.show("#{pane_title}").find(said) != std::string::npos; }, 5000))
        << t.show("#{pane_title}");
    std::string shown;
    runprogram({viewbinary(), "--text", saved}, &shown);
    EXPECT_EQ(shown, cept::rendertext(cept::decode(firstpage()).screen));
    t.key("C-]");
    expectrestored(t, v, "Ctrl-]");
}

TEST(MorvexViewConnect, browses_a_service_on_tcp_in_the_same_view) {
    NEEDTMUX();
    NEEDFONT();
    modemsim::TcpService service;
    modemsim::TcpConfig cfg;
    cfg.pages = {firstpage()};
    ASSERT_EQ(service.start(cfg), 0);
    TempDir dir;
    Tmux t;
    ASSERT_TRUE(t.start(80, 24, wrapcommand(dir.path, "env COLORTERM=truecolor " + viewbinary() +
                                                          " --connect 127.0.0.1:" + std::to_string(service.port()))));
    ASSERT_TRUE(t.waitscreen("This page came over the line in", 30000)) << t.screen();
    EXPECT_NE(t.screen().find("127.0.0.1 port " + std::to_string(service.port())), std::string::npos) << t.screen();
    expectpagecolours(t, firstpage(), true);
    t.type("*1#");
    EXPECT_TRUE(service.waitfor(1, "\x13" "1" "\x1c", 10000)) << modemsim::printable(service.received(1));
    t.key("C-]");
    ASSERT_TRUE(waituntil([&] { return !readfile(dir.file("status")).empty(); }, 30000)) << t.screen();
    EXPECT_EQ(readfile(dir.file("status")), "0\n");
    EXPECT_EQ(readfile(dir.file("before")), readfile(dir.file("after")));
    EXPECT_EQ(t.show("#{alternate_on}"), "0");
    EXPECT_EQ(readfile(dir.file("err")), "morvex-view: the call ended: you left the call\n");
}

TEST(MorvexViewConnect, the_reveal_key_shows_and_hides_concealed_text) {
    NEEDTMUX();
    modemsim::TcpService service;
    modemsim::TcpConfig cfg;
    // A clear screen, a label, then the serial conceal code and the secret.
    cfg.pages = {std::string("\x0c" "Code: \x98" "4711\x1e", 13)};
    ASSERT_EQ(service.start(cfg), 0);
    TempDir dir;
    Tmux t;
    ASSERT_TRUE(t.start(80, 24, wrapcommand(dir.path, viewbinary() + " --connect 127.0.0.1:" +
                                                          std::to_string(service.port()))));
    ASSERT_TRUE(t.waitscreen("Code:", 30000)) << t.screen();
    EXPECT_EQ(t.screen().find("4711"), std::string::npos) << t.screen();
    t.key("C-r");
    EXPECT_TRUE(t.waitscreen("4711", 5000)) << t.screen();
    t.key("C-r");
    EXPECT_TRUE(waituntil([&] { return t.screen().find("4711") == std::string::npos; }, 5000)) << t.screen();
    t.key("C-]");
    EXPECT_TRUE(waituntil([&] { return !readfile(dir.file("status")).empty(); }, 30000)) << t.screen();
}

// The shell command for a tmux window running morvex-view --connect to the
// service on port, with COLORTERM=truecolor.
std::string connectcommand(const std::string& dir, int port) {
    return wrapcommand(dir, "env COLORTERM=truecolor " + viewbinary() + " --connect 127.0.0.1:" + std::to_string(port));
}

TEST(MorvexViewConnect, the_saved_files_whole_name_is_shown) {
    NEEDTMUX();
    modemsim::TcpService service;
    modemsim::TcpConfig cfg;
    cfg.pages = {firstpage()};
    ASSERT_EQ(service.start(cfg), 0);
    for (int columns : {80, 40}) {
        SCOPED_TRACE(columns);
        TempDir dir;
        Tmux t;
        ASSERT_TRUE(t.start(columns, 24, connectcommand(dir.path, service.port())));
        ASSERT_TRUE(t.waitscreen("This page came over the line in", 30000)) << t.screen();
        const std::size_t before = filesnamed(dir.path, "morvex-page-").size();
        t.key("C-s");
        ASSERT_TRUE(waituntil([&] { return filesnamed(dir.path, "morvex-page-").size() > before; }, 5000));
        if (columns == 40) t.key("C-g");  // the panel over the page
        // The name on a line of its own, whole, however long.
        std::vector<std::string> names = filesnamed(dir.path, "morvex-page-");
        EXPECT_TRUE(waituntil(
            [&] {
                std::string screen = t.screen();
                for (const std::string& n : names)
                    if (screen.find(n) != std::string::npos) return true;
                return false;
            },
            5000))
            << t.screen();
        t.key("C-]");
        ASSERT_TRUE(waituntil([&] { return !readfile(dir.file("status")).empty(); }, 30000)) << t.screen();
    }
}

TEST(MorvexViewConnect, flashing_blinks_or_is_drawn_by_the_phase) {
    NEEDTMUX();
    modemsim::TcpService service;
    modemsim::TcpConfig cfg;
    // Plain flashing, which the terminal blinks, and inverted flashing,
    // which the view draws in the second half of each second.
    cfg.pages = {std::string("\x0c\x1b\x22\x41\x88Plain \x9b\x30\x41Inverted\x1e", 24)};
    ASSERT_EQ(service.start(cfg), 0);
    TempDir dir;
    Tmux t;
    ASSERT_TRUE(t.start(80, 24, connectcommand(dir.path, service.port())));
    ASSERT_TRUE(t.waitscreen("Plain", 30000)) << t.screen();
    // Blinking from the SGR before "Plain" on, reset before "Inverted".
    std::string first = t.coloured();
    first = first.substr(0, first.find('\n'));
    std::size_t plain = first.find("Plain"), blink = first.rfind("\x1b[5m", plain);
    ASSERT_NE(blink, std::string::npos) << first;
    EXPECT_EQ(first.substr(blink, plain - blink).find("\x1b[0m"), std::string::npos) << first;
    std::size_t inverted = first.find("Inverted");
    if (inverted != std::string::npos) {
        std::string between = first.substr(plain, inverted - plain);
        EXPECT_NE(between.find("\x1b[0m"), std::string::npos) << first;
        EXPECT_EQ(between.find("\x1b[5m"), std::string::npos) << first;
    }
    // Inverted flashing comes and goes, and comes again, within a second
    // each, while the plain flashing stays written.
    for (bool shown : {true, false, true, false}) {
        EXPECT_TRUE(waituntil([&] { return (t.screen().find("Inverted") != std::string::npos) == shown; }, 3000))
            << (shown ? "shown" : "hidden") << "\n" << t.screen();
        EXPECT_NE(t.screen().find("Plain"), std::string::npos) << t.screen();
    }
    t.key("C-]");
    EXPECT_TRUE(waituntil([&] { return !readfile(dir.file("status")).empty(); }, 30000)) << t.screen();
}

TEST(MorvexView, a_page_fills_a_24_row_terminal_without_scrolling) {
    NEEDTMUX();
    TempDir dir;
    std::string page = dir.write("page.cept", std::string("\x0c\x1f\x41\x41" "first row\x1f\x58\x41" "last row", 24));
    Tmux t;
    ASSERT_TRUE(t.start(40, 24, wrapcommand(dir.path, viewbinary() + " " + page)));
    ASSERT_TRUE(waituntil([&] { return !readfile(dir.file("status")).empty(); }, 30000)) << t.screen();
    EXPECT_EQ(readfile(dir.file("status")), "0\n");
    std::string screen = t.screen();
    EXPECT_EQ(screen.substr(0, 9), "first row") << screen;
    EXPECT_NE(screen.find("\nlast row"), std::string::npos) << screen;
    // Not to a terminal: every row a line.
    std::string out;
    runprogram({viewbinary(), page}, &out);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 24) << out;
}

}  // namespace
