// morvex-modemsim: a Hayes-style modem on a pseudo-terminal, in the
// foreground, logging every byte with time stamps until interrupted.
//
//   morvex-modemsim DEVICEPATH [--answer TEXT] [--noecho] [--delay MS] [--log FILE]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "modemsim.h"

namespace {

volatile sig_atomic_t stopsignal = 0;

void onstop(int sig) { stopsignal = sig; }

int usage() {
    fprintf(stderr,
            "usage: morvex-modemsim DEVICEPATH [--answer TEXT] [--noecho] [--delay MS] "
            "[--log FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    modemsim::Config cfg;
    cfg.logpath = "-";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--answer" && i + 1 < argc) {
            cfg.dialanswer = argv[++i];
        } else if (a == "--log" && i + 1 < argc) {
            cfg.logpath = argv[++i];
        } else if (a == "--delay" && i + 1 < argc) {
            cfg.dialdelayms = atoi(argv[++i]);
        } else if (a == "--noecho") {
            cfg.echo = false;
        } else if (!a.empty() && a[0] != '-' && cfg.devicepath.empty()) {
            cfg.devicepath = a;
        } else {
            return usage();
        }
    }
    if (cfg.devicepath.empty()) return usage();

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
