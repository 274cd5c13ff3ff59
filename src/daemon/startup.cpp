// Start-up: file mask, standalone or super-server, logging, the command line,
// the checks of the init script, users file and accounting file, and the
// hand-over to the listener or, under a super-server, to the one client.
#include "daemon/daemon.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "admission/admission.h"
#include "daemon/internal.h"
#include "status/status.h"

namespace {

[[noreturn]] void unopenable(const char* progname, const std::string& path) {
    int e = errno;
    logmsg(LOG_CRIT, "Unable to open file '%s': %m - exiting !", path.c_str());
    if (settings.superserver) {
        errno = e;
        notifyclient("Unable to open file '%s':\n%m - exiting !", path.c_str());
    }
    usage(progname);
}

// True when fd is a stream socket (SO_TYPE query succeeds with SOCK_STREAM).
bool isstreamsocket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == -1) return false;
    return len == sizeof type && type == SOCK_STREAM;
}

// Under a super-server the client's socket comes as descriptors 0 and 1,
// and as 2 as well from a classic inetd. Those are the standard input,
// output and error of every program the init script runs: the socket moves
// to a descriptor of its own, closed on exec, and /dev/null takes those
// places. The descriptor the client is served on, or 0 when /dev/null
// cannot be had (the socket then stays where it is).
int takeclientsocket() {
    struct stat in {}, err {};
    bool onerr = fstat(0, &in) == 0 && fstat(2, &err) == 0 && in.st_dev == err.st_dev && in.st_ino == err.st_ino;
    Fd null{open("/dev/null", O_RDWR | O_CLOEXEC)};
    if (!null.valid()) return 0;
    int fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (fd == -1) return 0;
    dup2(null.get(), 0);
    dup2(null.get(), 1);
    if (onerr) dup2(null.get(), 2);
    return fd;
}

}  // namespace

int portvalue(const char* text) {
    // Beyond int only the low bits count (the listener takes 16 of them).
    return static_cast<int>(static_cast<unsigned long>(leadingnumber(text)) & 0xffffffffUL);
}

int parsecommandline(int argc, char* const argv[], Settings& s) {
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (word[0] != '-' || word[1] == '\0') return -1;
        char option = word[1];
        if (option == 'd') {
            s.debug = 1;
            continue;
        }
        if (option != 'p' && option != 'i' && option != 'u' && option != 'l') return -1;
        const char* value = word + 2;
        if (*value == '\0') {
            if (i + 1 >= argc) return -1;
            value = argv[++i];
        }
        switch (option) {
            case 'p': s.port = portvalue(value); break;
            case 'i': s.initfile = value; break;
            case 'u': s.usersfile = value; break;
            case 'l': s.logfile = value; break;
        }
    }
    return 0;
}

[[noreturn]] void usage(const char* progname) {
    if (settings.superserver) {
        notifyclient("Your server configuration is not correct!");
        notifyclient("Consult your system administrator!");
    }
    logmsg(LOG_INFO, "Usage: %s [-pPort] [-d] [-iFilename] [-uFilename] [-lFilename]", progname);
    logmsg(LOG_INFO, "\n-d \t\t\tadditional debug output");
    logmsg(LOG_INFO, "-pPort\t\t\tuse port number 'port'");
    logmsg(LOG_INFO, "-iFilename\t\tuse init filename 'filename'");
    logmsg(LOG_INFO, "-uFilename\t\tuse users filename 'filename'");
    logmsg(LOG_INFO, "-lFilename\t\tuse filename 'filename' to log clients");
    logmsg(LOG_INFO, "\nDefaults:\nusers filename:\t %s", DEFAULTS.usersfile);
    logmsg(LOG_INFO, "init filename:\t %s\nport:\t\t %d", DEFAULTS.initfile, DEFAULTS.port);
    logmsg(LOG_INFO, "log filename:\t %s", DEFAULTS.logfile);
    exit(1);
}

[[noreturn]] void startdaemon(int argc, char* argv[]) {
    umask(022);
    if (isstreamsocket(0) && isstreamsocket(1)) {
        settings.superserver = 1;
        conn.clientfd = takeclientsocket();
    }
    const char* progname = argc > 0 ? argv[0] : "morvex";
    initlogging(progname);
    if (parsecommandline(argc, argv, settings) == -1) usage(progname);

    FILE* init = fopen(settings.initfile.c_str(), "re");
    if (init == nullptr) unopenable(progname, settings.initfile);
    logmsg(LOG_DEBUG, "using initialization file: %s", settings.initfile.c_str());
    fclose(init);

    settings.usersstream = fopen(settings.usersfile.c_str(), "re");
    if (settings.usersstream == nullptr) unopenable(progname, settings.usersfile);
    logmsg(LOG_DEBUG, "using user accounting file: %s", settings.usersfile.c_str());

    int logfd = open(settings.logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, ACCOUNTINGMODE);
    if (logfd == -1) unopenable(progname, settings.logfile);
    logmsg(LOG_DEBUG, "using user logging file: %s", settings.logfile.c_str());
    close(logfd);
    warnifadmitsnobody(settings.usersfile.c_str(), settings.usersstream);

    if (settings.superserver) serveclient();
    serverloop(settings.port);
}
