// morvex-modemsim: a Hayes-style modem on a pseudo-terminal, in the
// foreground, logging every byte with time stamps until interrupted.
//
//   morvex-modemsim DEVICEPATH [--answer TEXT] [--noecho] [--delay MS] [--log FILE]
//                   [--page FILE|FOLDER]... [--transparent]
//
// With --page, once a call is up the simulator plays the videotex service:
// it sends the pages (a folder gives all its files in name order) as level-2
// blocks, DLE-transparent with --transparent, and waits for each block's
// acknowledgement.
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

namespace {

volatile sig_atomic_t stopsignal = 0;

void onstop(int sig) { stopsignal = sig; }

int usage() {
    fprintf(stderr,
            "usage: morvex-modemsim DEVICEPATH [--answer TEXT] [--noecho] [--delay MS] "
            "[--log FILE] [--page FILE|FOLDER]... [--transparent]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    modemsim::Config cfg;
    cfg.logpath = "-";
    modemsim::Level2Options pages;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--answer" && i + 1 < argc) {
            cfg.dialanswer = argv[++i];
        } else if (a == "--log" && i + 1 < argc) {
            cfg.logpath = argv[++i];
        } else if (a == "--delay" && i + 1 < argc) {
            cfg.dialdelayms = atoi(argv[++i]);
        } else if (a == "--page" && i + 1 < argc) {
            std::string path = argv[++i];
            struct stat sb {};
            if (stat(path.c_str(), &sb) == -1) {
                fprintf(stderr, "morvex-modemsim: %s: %s\n", path.c_str(), strerror(errno));
                return 1;
            }
            if (S_ISDIR(sb.st_mode)) {
                for (auto& p : modemsim::loadpages(path)) pages.pages.push_back(std::move(p));
            } else {
                FILE* f = fopen(path.c_str(), "rb");
                if (f == nullptr) {
                    fprintf(stderr, "morvex-modemsim: %s: %s\n", path.c_str(), strerror(errno));
                    return 1;
                }
                std::string page;
                char buf[4096];
                for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) page.append(buf, n);
                fclose(f);
                pages.pages.push_back(std::move(page));
            }
        } else if (a == "--transparent") {
            pages.transparent = true;
        } else if (a == "--noecho") {
            cfg.echo = false;
        } else if (!a.empty() && a[0] != '-' && cfg.devicepath.empty()) {
            cfg.devicepath = a;
        } else {
            return usage();
        }
    }
    if (cfg.devicepath.empty()) return usage();
    if (!pages.pages.empty()) {
        // The daemon clears what the modem said and settles the line for a
        // second after CONNECT: the first block comes after that.
        pages.startdelayms = 2000;
        pages.acktimeoutms = 30000;
        cfg.service = modemsim::level2service(pages, std::make_shared<modemsim::Level2Log>());
    }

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
    sigprocmask(SIG_BLOCK, &block, &old);

    modemsim::Sim sim;
    if (sim.start(cfg) == -1) {
        fprintf(stderr, "morvex-modemsim: %s: %s\n", cfg.devicepath.c_str(), strerror(errno));
        return 1;
    }
    while (stopsignal == 0) sigsuspend(&old);
    sim.stop();
    return 0;
}
