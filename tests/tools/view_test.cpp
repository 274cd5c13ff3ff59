// morvex-call --view as a person uses it: in a tmux window of fixed size,
// through the real daemon and the modem simulator playing the service.
// Keys go in with send-keys, the screen comes back with capture-pane, and
// after every way out the terminal must be as it was: the same stty
// settings, the alternate screen left, the cursor shown.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "programs.h"
#include "support/harness.h"
#include "support/netns.h"
#include "support/site.h"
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

// The shell command for a tmux window: morvex-call --view between two
// readings of the terminal settings, its standard error and exit status in
// files in dir, then a pause that keeps the window open for looking at it.
std::string viewcommand(const std::string& dir, int port) {
    return "stty -g >" + dir + "/before; " + callbinary() + " --view -u tester 127.0.0.1 " + std::to_string(port) +
           " 2>" + dir + "/err; s=$?; stty -g >" + dir + "/after; echo $s >" + dir + "/status; exec sleep 600";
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
    ASSERT_TRUE(t.start(80, 30, v.command()));
    ASSERT_TRUE(t.waitscreen("This page came over the line in level-2", 60000)) << t.screen() << v.site.daemon.log();
    std::string screen = t.screen();
    EXPECT_NE(screen.find("morvex demo service"), std::string::npos) << screen;
    EXPECT_NE(screen.find("MODEMCONNECT (1)"), std::string::npos) << "the status row\n" << screen;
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
    ASSERT_TRUE(t.start(39, 25, v.command()));
    ASSERT_TRUE(t.waitscreen("of at least 40x25", 30000)) << t.screen();
    EXPECT_TRUE(t.waitscreen("this one is 39x25", 1000)) << t.screen();
    t.run({"resize-window", "-t", "t", "-x", "40", "-y", "25"});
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

}  // namespace
