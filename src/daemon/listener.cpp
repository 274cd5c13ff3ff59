// The standalone listener: one long-lived process that accepts clients on
// the daemon's port, over IPv6 and IPv4, and forks a child for each. It pauses a second after each
// accept, so clients are taken one per second; it reaps finished children as
// they end and, on SIGINT or SIGTERM, signals the children still in its
// process group and its latest child, and exits. It keeps the pids of its
// live children for that: a kill of the whole group would also reach
// whatever started the listener in that group (a shell script).
//
// SIGINT, SIGTERM and SIGCHLD are blocked in the listener except inside its
// waits (pselect), so a signal always ends a wait and a new child is never
// born with the listener's handlers able to run in it.
#include "daemon/internal.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int listenfd = -1;
volatile sig_atomic_t childpid = -1;
volatile sig_atomic_t shutdownsignal = 0;
sigset_t waitmask;  // the mask inside the listener's waits: its signals open
sigset_t startmask;  // the mask the listener started with, for the children

// The pids of the live children, 0 in a free place. Changed by the main
// flow only while SIGCHLD is blocked and by onchild, which runs only inside
// the listener's waits, so the two never meet.
constexpr int MAXCHILDREN = 1024;
pid_t children[MAXCHILDREN] = {};

void keepchild(pid_t pid) {
    for (pid_t& p : children) {
        if (p == 0) {
            p = pid;
            return;
        }
    }
    logmsg(LOG_WARNING, "more than %d calls at once: call %d is not ended with the listener", MAXCHILDREN,
           static_cast<int>(pid));
}

void onshutdownsignal(int sig) { shutdownsignal = sig; }

// Reaps every finished child; forgets its pid once it is reaped, so a
// shutdown never signals a pid the system has handed on.
void onchild(int) {
    int e = errno;
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
        if (pid == childpid) childpid = -1;
        for (pid_t& p : children)
            if (p == pid) p = 0;
    }
    sethandler(SIGCHLD, onchild);
    errno = e;
}

// A socket for IPv6 and IPv4 callers alike (IPv4 ones arrive with mapped
// addresses), or -1 when the system has no IPv6 or will not let one socket
// take both.
int dualstacksocket() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd == -1) return -1;
    int off = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == -1) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Lets the port be bound again while connections of an earlier run are in
// TIME-WAIT: every call the daemon ends leaves one on the server's side for
// a minute, and without this a restart fails on the port for that long.
// A port that something listens on still cannot be taken.
int reuseaddress(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// The listening socket on every local address: IPv6 and IPv4 on one socket
// where the system allows, else IPv4 alone. Address reuse, backlog 1.
int createlistener(int port) {
    auto portbits = htons(static_cast<uint16_t>(port & 0xffff));
    listenfd = dualstacksocket();
    if (listenfd != -1) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = portbits;
        if (reuseaddress(listenfd) == -1 || bind(listenfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1)
            return -1;
    } else {
        logmsg(LOG_DEBUG, "no IPv6 listening socket (%m): IPv4 callers only");
        listenfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (listenfd == -1) return -1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = portbits;
        if (reuseaddress(listenfd) == -1 || bind(listenfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1)
            return -1;
    }
    if (listen(listenfd, 1) == -1) return -1;
    return listenfd;
}

int acceptclient() { return accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC); }

int shutdownlistener() { return shutdown(listenfd, SHUT_RDWR); }

[[noreturn]] void onshutdown() {
    // The calls still in the listener's process group (one that has opened
    // its line leads a session of its own and finishes its call), and the
    // latest call wherever it is.
    pid_t group = getpgrp();
    for (pid_t pid : children)
        if (pid > 0 && pid != childpid && getpgid(pid) == group) kill(pid, SIGTERM);
    if (childpid != -1) kill(childpid, SIGTERM);
    logmsg(LOG_DEBUG, "shutdown socket...");
    if (shutdownlistener() == -1) logmsg(LOG_ERR, "Shutdown socket: %m");
    logmsg(LOG_INFO, "Exiting");
    _exit(0);
}

// Waits until the listening socket is readable, with the listener's signals
// open only inside the wait. Returns after any signal; the caller looks at
// the flags.
void listenwait() {
    fd_set readset;
    FD_ZERO(&readset);
    FD_SET(listenfd, &readset);
    pselect(listenfd + 1, &readset, nullptr, nullptr, nullptr, &waitmask);
}

// The pause after each accept. Children that end meanwhile are reaped and
// the pause goes on to its full second, so a stream of callers that are
// refused at once is still taken one per second; a shutdown ends it at once.
void pauseasecond() {
    long end = nowms() + 1000;
    while (!shutdownsignal) {
        long leftms = end - nowms();
        if (leftms <= 0) return;
        timespec left{leftms / 1000, (leftms % 1000) * 1000000L};
        pselect(0, nullptr, nullptr, nullptr, &left, &waitmask);
    }
}

}  // namespace

[[noreturn]] void serverloop(int port) {
    // the handlers come first: a SIGTERM that arrives once callers can connect shuts the
    // listener down as any later one does
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, &startmask);
    waitmask = startmask;
    sigdelset(&waitmask, SIGINT);
    sigdelset(&waitmask, SIGTERM);
    sigdelset(&waitmask, SIGCHLD);

    sethandler(SIGINT, onshutdownsignal);
    sethandler(SIGTERM, onshutdownsignal);
    sethandler(SIGCHLD, onchild);
    if (createlistener(port) == -1) {
        logmsg(LOG_ERR, "Create socket: %m");
        exit(1);
    }
    fcntl(listenfd, F_SETFL, fcntl(listenfd, F_GETFL) | O_NONBLOCK);

    for (;;) {
        if (shutdownsignal) onshutdown();
        listenwait();
        if (shutdownsignal) onshutdown();
        conn.clientfd = acceptclient();
        if (conn.clientfd == -1) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            logmsg(LOG_ERR, "Accept socket: %m");
            onshutdown();
        }
        logmsg(LOG_DEBUG, "Client accepted ");
        childpid = -1;
        pid_t pid = fork();
        childpid = pid;
        if (pid > 0) keepchild(pid);
        if (pid == -1) {
            logmsg(LOG_CRIT, "Fork failed: %m");
        } else if (pid == 0) {
            sethandler(SIGINT, SIG_DFL);
            sethandler(SIGTERM, SIG_DFL);
            sigprocmask(SIG_SETMASK, &startmask, nullptr);
            close(listenfd);
            listenfd = -1;
            serveclient();
        }
        close(conn.clientfd);
        conn.clientfd = -1;
        pauseasecond();
    }
}
