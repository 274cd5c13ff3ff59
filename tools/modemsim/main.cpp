// morvex-modemsim: a Hayes-style modem on a pseudo-terminal, or a videotex
// service on a TCP port, in the foreground, logging every byte it receives
// with time stamps until interrupted. --help tells the options.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "level2service.h"
#include "modemsim.h"
#include "plainservice.h"
#include "tcpservice.h"

namespace {

// Written only by the handler and read by the main thread; a volatile sig_atomic_t is the type a
// handler may write.
volatile sig_atomic_t stopsignal = 0;

// The handler only stores the signal; the stopping is done in main once waitforstop returns.
void onstop(int sig) { stopsignal = sig; }

const char* const USAGE =
    "usage: morvex-modemsim DEVICEPATH [--answer TEXT] [--noecho] [--delay MS] [--log FILE]\n"
    "                       [--page FILE|FOLDER]... [--transparent | --plain | --with-connect]\n"
    "                       [--start-delay MS] [--pace BITS] [--keys]\n"
    "       morvex-modemsim --listen PORT [--bind ADDR] [--log FILE] [--page FILE|FOLDER]...\n"
    "                       [--level2 [--transparent]] [--repeat] [--start-delay MS] [--pace BITS]\n"
    "                       [--close-after SECONDS [--reset]] [--keys]\n";

const char* const HELP =
    "\n"
    "A Hayes-style modem on a pseudo-terminal (DEVICEPATH becomes a symbolic link to\n"
    "its slave), or with --listen a videotex service on a TCP port. Every byte it\n"
    "receives is logged with a time stamp until it is interrupted.\n"
    "\n"
    "The modem:\n"
    "  --answer TEXT        the answer to a dial: CONNECT 1200 (the default), BUSY,\n"
    "                       NO CARRIER, NO DIALTONE, or \"\" for none\n"
    "  --noecho             no command echo after a reset\n"
    "  --delay MS           time between the dial and its answer\n"
    "  --page FILE|FOLDER   once a call is up, the service sends these pages (a folder:\n"
    "                       its files in name order) as level-2 blocks, 2 s after\n"
    "                       CONNECT, each waiting for its acknowledgement\n"
    "  --transparent        the blocks in their DLE-transparent form\n"
    "  --plain              the pages as plain CEPT bytes at once after CONNECT\n"
    "  --with-connect       the pages as plain CEPT bytes in the same write as the\n"
    "                       CONNECT line\n"
    "\n"
    "The TCP service (every connection is a call):\n"
    "  --listen PORT        serve on PORT (0: a free port, named in the log)\n"
    "  --bind ADDR          listen on ADDR alone; by default on every address, IPv6\n"
    "                       and IPv4\n"
    "  --page FILE|FOLDER   the pages every connection gets, as plain CEPT bytes\n"
    "  --level2             the pages as level-2 blocks, each waiting for its\n"
    "                       acknowledgement (--transparent as for the modem)\n"
    "  --repeat             the plain pages again and again until the connection ends\n"
    "  --close-after SECONDS  the service closes each connection after this time\n"
    "  --reset              that close is a reset (RST) instead of an orderly close\n"
    "\n"
    "Both:\n"
    "  --start-delay MS     quiet time from CONNECT, or from the accept, to the first\n"
    "                       page byte\n"
    "  --pace BITS          what the service sends goes at this line rate, 10 bits a\n"
    "                       byte, written every 20 ms\n"
    "  --keys               once its pages are out the service answers keys: what is\n"
    "                       typed comes back, and *N# shows page N of the pages\n"
    "  --log FILE           where the log goes (default: standard error)\n";

// Exit status 2 for a bad command line, kept apart from 1 for a page file or the start failing.
int usage() {
    fputs(USAGE, stderr);
    return 2;
}

// A whole non-negative number no larger than max, or -1.
long number(const char* text, long max) {
    char* end = nullptr;
    // strtol sets errno only on trouble, so it is cleared first. Example: number("70000", 65535)
    // and number("12x", 10000) both give -1.
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return -1;
    return v;
}

// Adds the page in path, or every file of the folder path, to pages.
bool addpages(const std::string& path, std::vector<std::string>& pages) {
    // stat decides between a folder and a file; a folder that cannot be listed adds nothing and
    // still counts as success.
    struct stat sb {};
    if (stat(path.c_str(), &sb) == -1) {
        fprintf(stderr, "morvex-modemsim: %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    if (S_ISDIR(sb.st_mode)) {
        for (auto& p : modemsim::loadpages(path)) pages.push_back(std::move(p));
        return true;
    }
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "morvex-modemsim: %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::string page;
    char buf[4096];
    // The file is read whole in 4 KiB pieces; an empty file adds an empty page.
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) page.append(buf, n);
    fclose(f);
    pages.push_back(std::move(page));
    return true;
}

// Waits for SIGINT, SIGTERM or SIGHUP (blocked outside the wait).
void waitforstop(const sigset_t& old) {
    while (stopsignal == 0) sigsuspend(&old);
}

}  // namespace

// Reads the options, rejects mixtures of modem and TCP options, blocks the stop signals, then runs
// either the TCP service or the modem until a stop signal arrives, and stops it before exiting
// with 0.
int main(int argc, char** argv) {
    modemsim::Config cfg;
    // "-" is the log on standard error, the default the help names.
    cfg.logpath = "-";
    modemsim::TcpConfig tcp;
    tcp.logpath = "-";
    std::vector<std::string> pages;
    bool listen = false, transparent = false, plain = false, withconnect = false;
    bool level2 = false, modemonly = false, tcponly = false, keys = false;
    // -1 means not given, so each mode picks its own default below: 0 for TCP and plain pages,
    // 2000 ms for the modem's level-2 blocks.
    long startdelay = -1, pace = 0;
    // Options come in any order; one that needs a value but is last on the line falls through to
    // usage.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool hasvalue = i + 1 < argc;
        if (a == "--help") {
            fputs(USAGE, stdout);
            fputs(HELP, stdout);
            return 0;
        } else if (a == "--answer" && hasvalue) {
            cfg.dialanswer = argv[++i];
            // modemonly and tcponly only record which side an option belongs to, for the checks
            // after the loop.
            modemonly = true;
        } else if (a == "--log" && hasvalue) {
            // Both logs get the path; only the mode that runs uses its own.
            cfg.logpath = tcp.logpath = argv[++i];
        } else if (a == "--delay" && hasvalue) {
            long v = number(argv[++i], 3600000);
            if (v < 0) return usage();
            cfg.dialdelayms = static_cast<int>(v);
            modemonly = true;
        } else if (a == "--page" && hasvalue) {
            if (!addpages(argv[++i], pages)) return 1;
        } else if (a == "--transparent") {
            // Sets neither side flag: both the modem and the TCP service take --transparent.
            transparent = true;
        } else if (a == "--plain") {
            plain = modemonly = true;
        } else if (a == "--with-connect") {
            withconnect = modemonly = true;
        } else if (a == "--noecho") {
            cfg.echo = false;
            modemonly = true;
        } else if (a == "--start-delay" && hasvalue) {
            startdelay = number(argv[++i], 3600000);
            if (startdelay < 0) return usage();
        } else if (a == "--pace" && hasvalue) {
            pace = number(argv[++i], 100000000);
            if (pace < 0) return usage();
        } else if (a == "--listen" && hasvalue) {
            long v = number(argv[++i], 65535);
            if (v < 0) return usage();
            tcp.port = static_cast<int>(v);
            listen = true;
        } else if (a == "--bind" && hasvalue) {
            tcp.bind = argv[++i];
            tcponly = true;
        } else if (a == "--level2") {
            level2 = tcponly = true;
        } else if (a == "--repeat") {
            tcp.repeat = tcponly = true;
        } else if (a == "--close-after" && hasvalue) {
            char* end = nullptr;
            double s = strtod(argv[++i], &end);
            // Seconds may be fractional: 1.5 becomes 1500 ms. !(s > 0) also turns away NaN, and
            // the top is one day.
            if (end == argv[i] || *end != '\0' || !(s > 0) || s > 86400) return usage();
            tcp.closeafterms = static_cast<int>(std::lround(s * 1000));
            tcponly = true;
        } else if (a == "--keys") {
            keys = true;
        } else if (a == "--reset") {
            tcp.reset = tcponly = true;
        } else if (!a.empty() && a[0] != '-' && cfg.devicepath.empty()) {
            cfg.devicepath = a;
        } else {
            return usage();
        }
    }
    // With --listen there must be no modem option and no device path; without it a device path is
    // needed and no TCP option.
    if (listen ? (modemonly || !cfg.devicepath.empty()) : (tcponly || cfg.devicepath.empty()))
        return usage();
    // At most one of the three ways to send the modem's pages.
    if (int(transparent) + int(plain) + int(withconnect) > 1) return usage();
    // With --with-connect the pages ride in the CONNECT write and no service is set, so --keys
    // would have nothing to answer with.
    if (keys && withconnect) return usage();
    // For TCP, --transparent only goes with --level2.
    if (listen && (transparent && !level2)) return usage();
    // --reset only changes how --close-after closes, so it needs it.
    if (tcp.reset && tcp.closeafterms == 0) return usage();

    struct sigaction sa {};
    sa.sa_handler = onstop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    // The stop signals stay blocked except inside sigsuspend, which swaps in the old mask and
    // waits in one step, so a signal coming just before the wait is not missed; threads started
    // after this inherit the blocked mask.
    sigprocmask(SIG_BLOCK, &block, &old);

    if (listen) {
        tcp.pages = std::move(pages);
        tcp.encoding = level2 ? modemsim::Encoding::LEVEL2 : modemsim::Encoding::PLAIN;
        tcp.level2.transparent = transparent;
        // 30 s for each acknowledgement instead of the 5 s default.
        tcp.level2.acktimeoutms = 30000;
        tcp.startdelayms = startdelay < 0 ? 0 : static_cast<int>(startdelay);
        tcp.pace = static_cast<int>(pace);
        tcp.answer = keys;
        modemsim::TcpService service;
        // On -1, errno tells why, for the message.
        if (service.start(tcp) == -1) {
            fprintf(stderr, "morvex-modemsim: listen on %s port %d: %s\n",
                    tcp.bind.empty() ? "every address" : tcp.bind.c_str(), tcp.port,
                    strerror(errno));
            return 1;
        }
        // Serves until a stop signal, then stops the service before returning 0.
        waitforstop(old);
        service.stop();
        return 0;
    }

    cfg.pace = static_cast<int>(pace);
    if (withconnect) {
        // The pages are joined into one string that goes out in the same write as the CONNECT
        // line; no service is set.
        for (const auto& p : pages) cfg.withanswer += p;
    } else if (plain) {
        modemsim::PlainOptions opts;
        opts.pages = std::move(pages);
        opts.startdelayms = startdelay < 0 ? 0 : static_cast<int>(startdelay);
        opts.answer = keys;
        cfg.service = modemsim::plainservice(std::move(opts));
    } else if (!pages.empty()) {
        // The daemon clears what the modem said and settles the line for a
        // second after CONNECT: the first block comes after that.
        modemsim::Level2Options opts;
        opts.pages = std::move(pages);
        opts.transparent = transparent;
        opts.startdelayms = startdelay < 0 ? 2000 : static_cast<int>(startdelay);
        opts.acktimeoutms = 30000;
        opts.answer = keys;
        // A fresh log that nothing here reads; level2service needs one to record into.
        cfg.service = modemsim::level2service(opts, std::make_shared<modemsim::Level2Log>());
    }
    modemsim::Sim sim;
    // With no pages and neither --plain nor --with-connect, cfg.service is left unset.
    if (sim.start(cfg) == -1) {
        fprintf(stderr, "morvex-modemsim: %s: %s\n", cfg.devicepath.c_str(), strerror(errno));
        return 1;
    }
    waitforstop(old);
    sim.stop();
    return 0;
}
