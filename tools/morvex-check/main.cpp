// morvex-check: tries a site's configuration offline, with the daemon's own
// code. "users" gives the users file's decision for one caller with the
// lines that took it (for a caller's address, first the name the daemon
// finds for it), and the entries that can never take effect; "script"
// runs the init script against the modem simulator as the daemon would.
//
//   morvex-check users FILE USER HOST|ADDRESS
//   morvex-check script INIT [--answer ATD=TEXT]... [--user NAME] [--device PATH]
//                            [--delay MS] [--noecho] [--limit SECONDS]
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admission/admission.h"
#include "scriptrun.h"
#include "userscheck.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: morvex-check users FILE USER HOST|ADDRESS\n"
                 "       morvex-check script INIT [--answer ATD=TEXT]... [--user NAME] [--device PATH]\n"
                 "                               [--delay MS] [--noecho] [--limit SECONDS]\n");
    return 2;
}

int checkusers(const char* path, const std::string& user, const std::string& host) {
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        std::fprintf(stderr, "morvex-check: %s: %s\n", path, strerror(errno));
        return 2;
    }
    std::string text;
    char buf[8192];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    if (std::ferror(f)) {
        std::fprintf(stderr, "morvex-check: %s: read error\n", path);
        std::fclose(f);
        return 2;
    }
    // A caller's address is named as the daemon names it; one without a
    // name that counts never reaches the users file.
    std::string name = host;
    SocketEnd end;
    int result = -1;
    if (parseaddress(host, end) == 0) {
        HostName found;
        lookuphost(end, found);
        std::fputs(explainaddress(end, found).c_str(), stdout);
        name = found.check == HostCheck::NAMED ? found.name : "";
    }
    // The decision is the daemon's lookup over the file as it stands.
    if (!name.empty()) {
        UsersTrace trace;
        result = explainuser(path, f, user, name, trace);
        std::fputs(explaindecision(text, user, name, result, trace).c_str(), stdout);
    }
    for (const UsersWarning& w : userswarnings(text))
        std::printf("warning: %s: %s\n", placetext(w.place).c_str(), w.text.c_str());
    std::fclose(f);
    return result >= 0 ? 0 : 1;
}

bool number(const char* s, int& value) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < 0 || v > 1000000) return false;
    value = static_cast<int>(v);
    return true;
}

int checkscript(int argc, char** argv) {
    ScriptCheck check;
    check.initfile = argv[2];
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        bool hasvalue = i + 1 < argc;
        if (a == "--answer" && hasvalue) {
            std::string v = argv[++i];
            std::size_t eq = v.find('=');
            std::string prefix = v.substr(0, eq);
            for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (eq == std::string::npos || prefix.rfind("ATD", 0) != 0) {
                std::fprintf(stderr,
                             "morvex-check: --answer %s: the simulator's answer can be chosen for the dial "
                             "command only (ATD...=TEXT); other commands get OK or ERROR\n",
                             v.c_str());
                return 2;
            }
            check.dialanswer = v.substr(eq + 1);
        } else if (a == "--user" && hasvalue) {
            check.user = argv[++i];
        } else if (a == "--device" && hasvalue) {
            check.device = argv[++i];
        } else if (a == "--delay" && hasvalue) {
            if (!number(argv[++i], check.dialdelayms)) return usage();
        } else if (a == "--limit" && hasvalue) {
            if (!number(argv[++i], check.limitseconds) || check.limitseconds == 0) return usage();
        } else if (a == "--noecho") {
            check.echo = false;
        } else {
            return usage();
        }
    }
    return runscriptcheck(check);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "users") == 0) {
        if (argc != 5) return usage();
        return checkusers(argv[2], argv[3], argv[4]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "script") == 0) return checkscript(argc, argv);
    return usage();
}
