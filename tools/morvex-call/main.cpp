// morvex-call: places a call through a morvex daemon from the command line.
// It sends the user name, shows the daemon's status bytes (TCP urgent data)
// and notices on standard error, and relays the call between its standard
// input and output; with --view it shows the call in the terminal instead.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "callstream.h"
#include "protocol/protocol.h"
#include "view.h"

namespace {

constexpr int EXITERROR = 3;          // no call: usage, host, connection
constexpr std::size_t NAMEMAX = NAMESIZE - 1;  // the daemon reads the name and its NUL in one message
constexpr int CONNECTLIMITMS = 30000; // a host that never answers is given up

const char* progname = "morvex-call";
bool quiet = false;
View* view = nullptr;  // the call shown in the terminal (--view)

void say(const std::string& line) {
    std::string l = line + "\n";
    // Standard error is unbuffered and each line goes out in one write, so
    // the lines never mix with another process's.
    ssize_t w = write(2, l.data(), l.size());
    (void)w;
}

[[noreturn]] void fail(const std::string& why) {
    viewend();
    say(std::string(progname) + ": " + why);
    exit(EXITERROR);
}

[[noreturn]] void usage() {
    say(std::string("usage: ") + progname + " [-u USER] [-q] [--view] HOST [PORT]");
    exit(EXITERROR);
}

// The name of the user running this program: the name that identd on this
// host gives for the connection, which the daemon may compare with it.
std::string loginname() {
    if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_name != nullptr)
        return pw->pw_name;
    if (const char* l = getenv("LOGNAME"); l != nullptr && *l != '\0') return l;
    fail("cannot tell the login name; give one with -u");
}

// Connects to host and port, trying each address in turn, each for a
// bounded time. Returns the socket, non-blocking.
int dial(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int e = getaddrinfo(host, port, &hints, &found); e != 0)
        fail(std::string("cannot find host ") + host + ": " + gai_strerror(e));
    int lasterr = 0;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd == -1) {
            lasterr = errno;
            continue;
        }
        int r = connect(fd, a->ai_addr, a->ai_addrlen);
        if (r == -1 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int n;
            while ((n = poll(&p, 1, CONNECTLIMITMS)) == -1 && errno == EINTR) {
            }
            int soerr = 0;
            socklen_t len = sizeof soerr;
            if (n == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0) {
                r = soerr == 0 ? 0 : -1;
                errno = soerr;
            } else {
                r = -1;
                errno = n == 0 ? ETIMEDOUT : errno;
            }
        }
        if (r == 0) {
            freeaddrinfo(found);
            return fd;
        }
        lasterr = errno;
        close(fd);
    }
    freeaddrinfo(found);
    fail(std::string("cannot connect to ") + host + " port " + port + ": " + strerror(lasterr));
}

// Writes all of bytes to fd, waiting while it is full. -1 on error.
int writeall(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (w == -1 && errno == ENOTSOCK) w = write(fd, bytes.data(), bytes.size());
        if (w > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(w));
        } else if (w == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, -1);
        } else if (w == -1 && errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

// One call in progress.
struct Call {
    int fd = -1;
    NoticeFilter notices;
    CallProgress progress;
    bool heardanything = false;  // a status, data or a notice came
    std::string tosend;          // standard input not yet sent
    bool inputended = false;
    bool leave = false;          // the person at the view asked to end the call
};

void showstatus(Call& call, unsigned char code) {
    call.heardanything = true;
    onstatus(call.progress, code);
    if (view != nullptr) viewstatus(*view, statuslabel(code));
    else if (!quiet) say("status: " + statuslabel(code));
}

// Passes ordinary bytes on: data to standard output, notices to standard
// error.
void takebytes(Call& call, std::string_view bytes, bool atend) {
    std::string data;
    std::vector<std::string> lines;
    feednotice(call.notices, bytes, data, lines);
    if (atend) endnotice(call.notices, data, lines);
    if (!lines.empty()) call.heardanything = true;
    for (const auto& l : lines) {
        if (view != nullptr) viewnotice(*view, l);
        else if (!quiet) say("notice: " + l);
    }
    if (!data.empty()) {
        call.heardanything = true;
        ondata(call.progress);
        if (view != nullptr) viewdata(*view, data);
        else if (writeall(1, data) == -1) fail(std::string("standard output: ") + strerror(errno));
    }
}

// Takes the urgent byte when the stream has reached it. Ordinary reads stop
// in front of the urgent mark, so the status comes in its place among the
// notices; a read that went past the mark first would lose it. Returns
// false when the urgent byte is announced but has not arrived yet.
bool takeurgent(Call& call) {
    if (sockatmark(call.fd) != 1) return true;
    unsigned char b;
    ssize_t r = recv(call.fd, &b, 1, MSG_OOB);
    if (r == 1) showstatus(call, b);
    else if (r == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // EINVAL: taken already; 0 or ENOTCONN: the connection ended first.
    return true;
}

enum class Drain { more, wait, ended };

// Reads what the connection holds now. The ordinary read takes no more than
// the bytes counted before the urgent test: a read that starts right at the
// urgent mark passes over the urgent byte and loses it, so a status byte that
// arrives after the test must lie beyond what the read may take.
Drain drainsocket(Call& call) {
    std::array<char, 4096> buf;
    for (;;) {
        int avail = 0;
        if (ioctl(call.fd, SIOCINQ, &avail) == -1) avail = 0;
        if (!takeurgent(call)) return Drain::wait;
        // The count stops at an urgent mark: standing at one whose byte is
        // taken, the read may pass it.
        if (avail == 0 && sockatmark(call.fd) == 1) avail = static_cast<int>(buf.size());
        std::size_t want = std::min(buf.size(), static_cast<std::size_t>(avail));
        // Nothing counted: peek (a peek never passes the mark) whether the
        // stream has ended or bytes came just now.
        ssize_t n = want > 0 ? recv(call.fd, buf.data(), want, 0) : recv(call.fd, buf.data(), 1, MSG_PEEK);
        if (want == 0 && n > 0) continue;
        if (n > 0) {
            takebytes(call, std::string_view(buf.data(), static_cast<std::size_t>(n)), false);
            continue;
        }
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Drain::more;
        if (n == -1 && errno != ECONNRESET)
            fail(std::string("connection: ") + strerror(errno));
        // The end: a status byte may still wait in front of it.
        int err = n == -1 ? errno : 0;
        takeurgent(call);
        takebytes(call, {}, true);
        if (err != 0 && !call.heardanything) fail(std::string("connection: ") + strerror(err));
        return Drain::ended;
    }
}

// Reads standard input into tosend; at its end, closes the sending half of
// the connection once everything is sent, so the daemon ends the call.
void readinput(Call& call) {
    std::array<char, 4096> buf;
    ssize_t n = read(0, buf.data(), buf.size());
    if (n > 0 && view != nullptr) {
        if (!viewkeys(*view, std::string_view(buf.data(), static_cast<std::size_t>(n)), call.tosend,
                      call.progress.connected))
            call.leave = true;
    } else if (n > 0) call.tosend.append(buf.data(), static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) call.inputended = true;
}

// Sends what it can of tosend. False when the daemon no longer takes data.
bool sendinput(Call& call) {
    while (!call.tosend.empty()) {
        ssize_t w = send(call.fd, call.tosend.data(), call.tosend.size(), MSG_NOSIGNAL);
        if (w > 0) {
            call.tosend.erase(0, static_cast<std::size_t>(w));
        } else if (w == -1 && errno == EINTR) {
            continue;
        } else if (w == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else {
            return false;
        }
    }
    return true;
}

int runcall(Call& call) {
    bool sending = true;
    bool halfclosed = false;
    for (;;) {
        // Standard input is read only once the call counts as connected:
        // before that the daemon throws client data away. The view reads
        // keys all along, so that the person can leave at any time.
        bool wantinput = sending && (call.progress.connected || view != nullptr) && !call.inputended &&
                         call.tosend.empty();
        std::array<pollfd, 2> p{};
        p[0] = {call.fd, static_cast<short>(POLLIN | POLLPRI | POLLRDHUP), 0};
        if (sending && !call.tosend.empty()) p[0].events |= POLLOUT;
        p[1] = {wantinput ? 0 : -1, POLLIN, 0};
        if (ppoll(p.data(), p.size(), nullptr, view != nullptr ? &view->waitmask : nullptr) == -1) {
            if (errno != EINTR) fail(std::string("poll: ") + strerror(errno));
            if (view != nullptr && viewsignalled(*view)) break;
            continue;
        }
        if (p[0].revents != 0) {
            if (drainsocket(call) == Drain::ended) break;
        }
        if (p[1].revents != 0) readinput(call);
        if (call.leave || (view != nullptr && call.inputended)) break;
        if (sending && !call.tosend.empty() && !sendinput(call)) {
            // The daemon has gone; what it sent last is still read.
            sending = false;
            call.tosend.clear();
        }
        if (sending && call.inputended && call.tosend.empty() && !halfclosed) {
            shutdown(call.fd, SHUT_WR);
            halfclosed = true;
        }
    }
    close(call.fd);
    if (view != nullptr) {
        viewend();
        for (const auto& l : view->notices)
            if (!quiet) say("notice: " + l);
    }
    int status = callexit(call.progress);
    if (status != 0) say(std::string(progname) + ": " + verdict(call.progress));
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string user;
    bool userset = false;
    bool viewing = false;
    int opt;
    opterr = 0;  // one line of usage says it all
    const option longopts[] = {{"view", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
    while ((opt = getopt_long(argc, argv, "+u:q", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'V':
            viewing = true;
            break;
        case 'u':
            user = optarg;
            userset = true;
            break;
        case 'q':
            quiet = true;
            break;
        default:
            usage();
        }
    }
    int operands = argc - optind;
    if (operands < 1 || operands > 2) usage();
    const char* host = argv[optind];
    const std::string defaultport = std::to_string(DEFAULTPORT);
    const char* port = operands == 2 ? argv[optind + 1] : defaultport.c_str();
    char* end = nullptr;
    errno = 0;
    long portnum = strtol(port, &end, 10);
    if (*port == '\0' || *end != '\0' || errno != 0 || portnum < 1 || portnum > 65535)
        fail(std::string("bad port: ") + port);
    if (!userset) user = loginname();
    if (user.empty()) fail("the user name is empty");
    if (user.size() > NAMEMAX)
        fail("the user name is longer than " + std::to_string(NAMEMAX) + " bytes");

    signal(SIGPIPE, SIG_IGN);
    View shown;
    if (viewing) {
        if (viewstart(shown) == -1) exit(EXITERROR);
        view = &shown;
    }
    Call call;
    call.fd = dial(host, port);
    // The name and its NUL go alone: the daemon reads them in one read and
    // drops whatever else that read brings.
    if (writeall(call.fd, std::string_view(user.c_str(), user.size() + 1)) == -1)
        fail(std::string("cannot send the user name: ") + strerror(errno));
    return runcall(call);
}
