// morvex-call: places a call through a morvex daemon from the command line.
// It sends the user name, shows the daemon's status bytes (TCP urgent data)
// and notices on standard error, and relays the call between its standard
// input and output; with --view it shows the call in the terminal instead.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <getopt.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "client/client.h"
#include "session.h"
#include "view.h"

namespace {

constexpr int EXITERROR = 3;          // no call: usage, host, connection
constexpr int CONNECTLIMITMS = 30000; // a host that never answers is given up

const char* progname = "morvex-call";
bool quiet = false;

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

// Writes all of bytes to fd, waiting while it is full. -1 on error.
int writeall(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = write(fd, bytes.data(), bytes.size());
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

// The raw output: page bytes to standard output, statuses and notices to
// standard error.
int rawstart() {
    if (isatty(1)) {
        say(std::string(progname) +
            ": standard output is a terminal: the page bytes would garble it; use --view to see the "
            "call, or redirect standard output to a file or a program");
        return -1;
    }
    return 0;
}

void rawevent(const ClientEvent& e) {
    switch (e.kind) {
    case ClientEventKind::status:
        if (!quiet) say("status: " + statuslabel(e.code));
        break;
    case ClientEventKind::notice:
        if (!quiet) say("notice: " + e.text);
        break;
    case ClientEventKind::data:
        if (writeall(1, e.text) == -1) fail(std::string("standard output: ") + strerror(errno));
        break;
    }
}

bool rawinput(std::string_view typed, std::string& tosend, bool) {
    tosend.append(typed);
    return true;
}

int rawsignalled() { return 0; }
const sigset_t* rawwaitmask() { return nullptr; }

const Output RAWOUTPUT{rawstart, rawevent, rawinput, rawsignalled, rawwaitmask, false};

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
    if (const char* fault = namefault(user); fault != nullptr) fail(fault);

    signal(SIGPIPE, SIG_IGN);
    const Output output = viewing ? viewoutput(ViewOptions{.progname = progname}) : RAWOUTPUT;
    if (output.start() == -1) exit(EXITERROR);
    Session call;
    std::string why;
    call.fd = clientconnect(host, port, CONNECTLIMITMS, why);
    if (call.fd == -1) fail(why);
    if (writeall(call.fd, namemessage(user)) == -1)
        fail(std::string("cannot send the user name: ") + strerror(errno));
    runsession(call, output);
    if (viewing) viewreport(call, quiet);
    // A connection that broke before the daemon said anything is no call.
    if ((call.ending == Ending::broken || call.error != 0) && !call.heardanything)
        fail(std::string("connection: ") + strerror(call.error));
    int status = callexit(call.progress);
    if (status != 0) say(std::string(progname) + ": " + verdict(call.progress));
    return status;
}
