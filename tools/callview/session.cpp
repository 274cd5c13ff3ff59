// The loop of one call: see session.h.
#include "session.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sends what it can of tosend. False when the other side no longer takes
// data.
bool sendinput(Session& s) {
    // Loops until tosend is empty or the socket takes no more; EAGAIN counts as still open, and
    // what is left is sent on a later POLLOUT.
    while (!s.tosend.empty()) {
        ssize_t w = send(s.fd, s.tosend.data(), s.tosend.size(), MSG_NOSIGNAL);
        if (w > 0) s.tosend.erase(0, static_cast<std::size_t>(w));
        else if (w == -1 && errno == EINTR) continue;
        else return w == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// Reads standard input once. False when the person asked to leave.
bool readinput(Session& s, const Output& out) {
    std::array<char, 4096> buf;
    ssize_t n = read(0, buf.data(), buf.size());
    if (n > 0) return out.input(std::string_view(buf.data(), static_cast<std::size_t>(n)), s.tosend,
                                s.progress.connected);
    // End of file and read errors other than EINTR and EAGAIN mark the input as ended, which leads
    // to the half-close below.
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) s.inputended = true;
    return true;
}

// Takes what the connection holds to the output. 0 more may come, 1 the
// stream ended, -1 it broke.
int takestream(Session& s, const Output& out) {
    std::vector<ClientEvent> events;
    int r = clientread(s.stream, s.fd, events);
    // errno is saved across the output callbacks, so the caller sees clientread's error and not
    // one left by the output.
    int e = errno;
    for (const ClientEvent& ev : events) {
        s.heardanything = true;
        onevent(s.progress, ev);
        out.event(ev);
    }
    errno = e;
    return r;
}

}  // namespace

Ending runsession(Session& s, const Output& out) {
    bool sending = true;
    bool halfclosed = false;
    for (;;) {
        // Non-interactive input is read only once the call counts as
        // connected: before that the daemon throws client data away.
        bool wantinput = sending && (s.progress.connected || out.interactive) && !s.inputended &&
                         s.tosend.empty();
        std::array<pollfd, 2> p{};
        p[0] = {s.fd, CLIENTPOLL, 0};
        if (sending && !s.tosend.empty()) p[0].events |= POLLOUT;
        // A negative fd makes ppoll skip standard input; since input is wanted only once tosend is
        // empty, a new chunk is read only after the last one has been sent.
        p[1] = {wantinput ? 0 : -1, POLLIN, 0};
        int wait = out.timeout != nullptr ? out.timeout() : -1;
        // For example, 1500 ms becomes 1 s and 500000000 ns; a negative wait passes null, which
        // waits without a limit.
        timespec limit{wait / 1000, (wait % 1000) * 1000000L};
        // waitmask is the signal mask in force only during the wait, so a signal can interrupt it
        // with EINTR.
        int ready = ppoll(p.data(), p.size(), wait >= 0 ? &limit : nullptr, out.waitmask());
        if (ready == 0) {
            out.timer();
            continue;
        }
        if (ready == -1) {
            if (errno != EINTR) {
                s.error = errno;
                s.ending = Ending::broken;
                break;
            }
            if ((s.signal = out.signalled()) != 0) {
                s.ending = Ending::signalled;
                break;
            }
            continue;
        }
        if (p[0].revents != 0) {
            int r = takestream(s, out);
            if (r == 1) {
                s.ending = Ending::closed;
                break;
            }
            if (r == -1) {
                s.error = errno;
                // A reset counts as the other side closing, and s.error keeps it so that
                // endingtext can say so.
                s.ending = errno == ECONNRESET ? Ending::closed : Ending::broken;
                break;
            }
        }
        if (p[1].revents != 0 && !readinput(s, out)) {
            s.ending = Ending::left;
            break;
        }
        if (out.interactive && s.inputended) {
            s.ending = Ending::inputended;
            break;
        }
        if (sending && !s.tosend.empty() && !sendinput(s)) {
            // The other side has gone; what it sent last is still read.
            sending = false;
            s.tosend.clear();
        }
        // Once every byte of input has been sent, the write side is shut down once, so the other
        // end sees end of stream while its replies are still read.
        if (sending && s.inputended && s.tosend.empty() && !halfclosed) {
            shutdown(s.fd, SHUT_WR);
            halfclosed = true;
        }
    }
    close(s.fd);
    s.fd = -1;
    return s.ending;
}

std::string endingtext(const Session& s) {
    switch (s.ending) {
    case Ending::closed:
        // A hang-up status from the daemon is reported before any error.
        if (s.progress.laststatus == static_cast<int>(StatusCode::HANGUP))
            return "the line was hung up (" + statuslabel(s.progress.laststatus) + ")";
        if (s.error != 0) return std::string("the other side reset the connection (") + strerror(s.error) + ")";
        return "the other side closed the connection";
    case Ending::broken:
        return std::string("the connection broke: ") + strerror(s.error);
    case Ending::left:
        return "you left the call";
    case Ending::signalled:
        return std::string("ended by signal SIG") + (sigabbrev_np(s.signal) ? sigabbrev_np(s.signal) : "?");
    case Ending::inputended:
        return "the terminal's input ended";
    }
    return "";
}
