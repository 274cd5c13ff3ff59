// The TCP service: one poll loop over the listener, a wake pipe and every
// connection. Plain pages are queued by the loop itself; a level-2
// connection's service thread queues its blocks through its ServiceIO. The
// loop writes what is queued, no faster than the connection's pacer allows.
#include "tcpservice.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "answer.h"
#include "serviceio.h"

namespace modemsim {

namespace {

// Largest chunk taken by one recv: serve reads one chunk per poll wake-up and leaves the rest for
// the next poll, while end drains in chunks of this size.
constexpr std::size_t READMAX = 4096;

// The address of a socket's peer as text; an IPv4-mapped address as IPv4.
std::string addresstext(const sockaddr_storage& ss) {
    // The host starts as "?", so a family other than AF_INET6 or AF_INET gives "?:0".
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (ss.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
        port = ntohs(a6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
            inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], host, sizeof host);
            return std::string(host) + ":" + std::to_string(port);
        }
        // The brackets keep the port's colon apart from the address's colons, as in "[::1]:41234".
        inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    if (ss.ss_family == AF_INET) {
        const auto& a4 = reinterpret_cast<const sockaddr_in&>(ss);
        inet_ntop(AF_INET, &a4.sin_addr, host, sizeof host);
        port = ntohs(a4.sin_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

// A listening socket for config (non-blocking), or -1 with errno set.
int listenon(const TcpConfig& config) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET6;
    if (config.bind.empty()) {
        // Every address: IPv6 with IPv4 mapped in, or IPv4 alone where the
        // system has no IPv6.
        auto& a6 = reinterpret_cast<sockaddr_in6&>(ss);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
        a6.sin6_port = htons(static_cast<uint16_t>(config.port));
        len = sizeof a6;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* res = nullptr;
        std::string port = std::to_string(config.port);
        // Only the first result is used. getaddrinfo's error codes are not errno values, so every
        // lookup failure is reported as EADDRNOTAVAIL.
        if (getaddrinfo(config.bind.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
            errno = EADDRNOTAVAIL;
            return -1;
        }
        memcpy(&ss, res->ai_addr, res->ai_addrlen);
        len = res->ai_addrlen;
        family = res->ai_family;
        freeaddrinfo(res);
    }
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Falls back only for the wildcard bind, and only when the system refuses IPv6 sockets; an
    // explicit bind address never falls back.
    if (fd == -1 && config.bind.empty() && errno == EAFNOSUPPORT) {
        auto& a4 = reinterpret_cast<sockaddr_in&>(ss);
        // ss is cleared before it is reused as a sockaddr_in, so no IPv6 bytes remain behind the
        // IPv4 fields.
        ss = {};
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_ANY);
        a4.sin_port = htons(static_cast<uint16_t>(config.port));
        len = sizeof a4;
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (fd == -1) return -1;
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Only the wildcard IPv6 socket clears IPV6_V6ONLY, so that IPv4 callers arrive on it as
    // mapped addresses whatever the system default is.
    if (config.bind.empty() && ss.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == -1 || listen(fd, config.backlog) == -1) {
        // errno is saved across close, so the caller sees the bind or listen error rather than
        // anything close sets.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

const char* endingname(Ending e) {
    switch (e) {
    case Ending::OPEN: return "open";
    case Ending::PEERCLOSED: return "closed by the caller";
    case Ending::PEERRESET: return "reset by the caller";
    case Ending::CLOSED: return "closed by the service";
    case Ending::STOPPED: return "service stopped";
    }
    // Reached only for a value outside the enum.
    return "?";
}

// One connection. The loop's thread owns fd; everything else is guarded by
// State::mu, which the loop holds whenever it is not polling.
struct Conn {
    // The connection's number: its position in conns plus one, the same n that the public
    // accessors take.
    int n = 0;
    int fd = -1;
    std::string peer;
    long startat = 0;   // when the first byte may go
    long closeat = -1;  // when the service closes it; -1 never
    // Set once serve reaches startat; only then does flush write.
    bool started = false;
    Pacer pacer;
    std::string out;    // bytes queued for the caller, from outpos on
    std::size_t outpos = 0;
    // Index into cfg.pages of the next page that refill queues.
    std::size_t nextpage = 0;
    std::string received;
    KeyAnswer keys;     // PLAIN: what the answers to keys stand at
    std::size_t sent = 0;
    Ending ending = Ending::OPEN;
    // Shared with the service thread's lambda, so the Impl lives as long as either side holds it.
    std::shared_ptr<ServiceIO::Impl> io;  // LEVEL2: the service thread's end
    std::shared_ptr<Level2Log> l2log;
    std::thread thread;
    // Atomic because the service thread sets it without mu; run joins the thread once it is set.
    std::atomic<bool> threaddone{false};
};

struct TcpService::State {
    TcpConfig cfg;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    int listener = -1;
    // The port actually bound, which differs from cfg.port when that is 0.
    int boundport = 0;
    // wake[1] is written by wakeloop; wake[0] is polled as fds[0] to cut a poll short.
    int wake[2] = {-1, -1};
    std::thread loop;
    bool started = false;
    bool stopping = false;
    int closedcount = 0;
    // Connections are only ever appended, so conns[n - 1] stays connection n. The unique_ptr keeps
    // each Conn at a fixed address for the send lambda's raw pointer.
    std::vector<std::unique_ptr<Conn>> conns;
    FILE* log = nullptr;
    long t0 = 0;

    // A log line (mu held).
    void note(int n, const char* dir, std::string_view text) {
        if (log == nullptr) return;
        // n 0 marks a service-wide line, which has no "#n" prefix.
        std::string line = n > 0 ? "#" + std::to_string(n) + " " : "";
        logline(log, steadyms() - t0, line.append(dir).append(" ").append(text));
    }

    void wakeloop() {
        char b = 1;
        // The pipe is non-blocking. If it is full the write fails, but the bytes already in it
        // will wake the loop anyway.
        ssize_t w = ::write(wake[1], &b, 1);
        (void)w;
    }

    Conn* conn(int n) const {
        return n >= 1 && static_cast<std::size_t>(n) <= conns.size() ? conns[n - 1].get() : nullptr;
    }

    // Ends connection c (mu held): the pending input is read first, so that
    // an orderly close stays orderly.
    void end(Conn& c, Ending how) {
        // A second end is ignored, so closedcount and the log count each connection once.
        if (c.ending != Ending::OPEN) return;
        char buf[READMAX];
        // Closing a socket with unread received data makes TCP send a reset. Draining first keeps
        // a plain close a FIN, and it keeps those last bytes in received.
        for (ssize_t r; (r = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            c.received.append(buf, static_cast<std::size_t>(r));
        if (how == Ending::CLOSED && cfg.reset) {
            // Linger on with a zero timeout makes close send RST instead of FIN.
            linger l{1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(c.fd);
        c.fd = -1;
        c.ending = how;
        ++closedcount;
        // Tells the level-2 service thread that its connection is gone. Its send then returns 0.
        if (c.io) c.io->ended = true;
        std::string why = std::string(endingname(how)) + ", " + std::to_string(c.sent) +
                          " bytes sent, " + std::to_string(c.received.size()) + " received";
        if (how == Ending::CLOSED && cfg.reset) why += " (reset)";
        note(c.n, "**", why);
        cv.notify_all();
    }

    // The next plain page when the queue is empty (mu held).
    void refill(Conn& c) {
        // Refills only when the queue is empty. With two pages and repeat off, nextpage stops at 2
        // and nothing more is queued; with repeat on it wraps to 0.
        if (c.outpos < c.out.size() || cfg.pages.empty()) return;
        if (c.nextpage >= cfg.pages.size()) {
            if (!cfg.repeat) return;
            c.nextpage = 0;
        }
        c.out = cfg.pages[c.nextpage++];
        c.outpos = 0;
        note(c.n, "->", "page " + std::to_string(c.nextpage) + " (" +
                            std::to_string(c.out.size()) + " bytes)");
    }

    // Writes what is queued and allowed (mu held).
    void flush(Conn& c, long now) {
        for (;;) {
            if (cfg.encoding == Encoding::PLAIN) refill(c);
            if (c.outpos >= c.out.size()) break;
            // The send is capped by the pacer. For example, with 300 bytes queued and an allowance
            // of 24, only 24 go now and the rest wait for later ticks.
            std::size_t n = std::min(c.out.size() - c.outpos, c.pacer.allowance(now));
            if (n == 0) break;
            ssize_t w = send(c.fd, c.out.data() + c.outpos, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                c.outpos += static_cast<std::size_t>(w);
                c.sent += static_cast<std::size_t>(w);
                c.pacer.spent(static_cast<std::size_t>(w));
                // A short write means the socket buffer is full. interest asks for POLLOUT again,
                // and the loop resumes from there.
                if (static_cast<std::size_t>(w) < n) break;
                continue;
            }
            // Would-block and interrupted sends just wait for the next round. Any other failure,
            // such as a reset peer, ends the connection as PEERRESET.
            if (w == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            end(c, Ending::PEERRESET);
            return;
        }
        // A fully written queue is emptied, so out does not grow without bound and refill sees it
        // as empty.
        if (c.outpos == c.out.size()) {
            c.out.clear();
            c.outpos = 0;
        }
    }

    // Takes every waiting connection (mu held).
    void acceptall(long now) {
        for (;;) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            int fd = accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            // The listener is non-blocking, so accept4 fails once no connection is waiting, and
            // the loop stops there.
            if (fd == -1) return;
            int one = 1;
            // Disables Nagle, so the small paced writes leave at once instead of being held back
            // to merge.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Conn>();
            // Numbered before push_back, so the first connection is 1.
            c->n = static_cast<int>(conns.size()) + 1;
            c->fd = fd;
            c->peer = addresstext(ss);
            bool level2 = cfg.encoding == Encoding::LEVEL2;
            // A level-2 service keeps its own start delay.
            c->startat = now + (level2 ? 0 : cfg.startdelayms);
            c->closeat = cfg.closeafterms > 0 ? now + cfg.closeafterms : -1;
            c->pacer = Pacer{cfg.pace, cfg.pacetickms};
            c->pacer.start(now);
            note(c->n, "**", "accepted from " + c->peer);
            // Started while c is still in its unique_ptr; the Conn does not move when it joins
            // conns.
            if (level2) startlevel2(*c);
            conns.push_back(std::move(c));
            cv.notify_all();
        }
    }

    void startlevel2(Conn& c) {
        c.io = std::make_shared<ServiceIO::Impl>();
        // The service thread shares the loop's mutex and condition variable. It therefore waits on
        // the same cv that serve notifies when bytes arrive in io->queue.
        c.io->mu = &mu;
        c.io->cv = &cv;
        Conn* cp = &c;
        // The lambda takes mu itself, so it must not be called with mu held. Waking the loop lets
        // interest see the new bytes and ask for POLLOUT.
        c.io->send = [this, cp](std::string_view bytes) -> std::size_t {
            std::lock_guard<std::mutex> g(mu);
            if (cp->ending != Ending::OPEN) return 0;
            cp->out.append(bytes);
            note(cp->n, "->", printable(bytes));
            wakeloop();
            return bytes.size();
        };
        c.l2log = std::make_shared<Level2Log>();
        // A copy of cfg.level2 whose pages, start delay and answer flag are overridden from the
        // TcpConfig.
        Level2Options options = cfg.level2;
        options.pages = cfg.pages;
        options.startdelayms = cfg.startdelayms;
        options.answer = cfg.answer;
        auto fn = level2service(options, c.l2log);
        auto io = c.io;
        c.thread = std::thread([cp, io, fn] {
            ServiceIO sio(io.get());
            fn(sio);
            // Set only after fn returns, so run joins the thread only when joining cannot block on
            // it.
            cp->threaddone = true;
        });
    }

    // Reads, starts, closes and writes connection c as its time and events
    // say (mu held).
    void serve(Conn& c, short revents, long now) {
        // POLLERR and POLLHUP also lead to a recv, so that its result (0 or an error) decides
        // between PEERCLOSED and PEERRESET.
        if (revents & (POLLIN | POLLERR | POLLHUP)) {
            char buf[READMAX];
            ssize_t r = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) {
                std::string_view got(buf, static_cast<std::size_t>(r));
                c.received.append(got);
                // A level-2 connection's input goes to its service thread's queue; the notify_all
                // below wakes that thread.
                if (c.io) c.io->queue.append(got);
                note(c.n, "<-", printable(got));
                // For a plain connection, the answer is queued in out and leaves through flush at
                // the pace, and only once the connection has started.
                if (cfg.answer && !c.io) {
                    std::string reply = answerkeys(c.keys, got, cfg.pages);
                    if (!reply.empty()) note(c.n, "->", "answer (" + std::to_string(reply.size()) + " bytes)");
                    c.out.append(reply);
                }
                cv.notify_all();
            } else if (r == 0) {
                end(c, Ending::PEERCLOSED);
                return;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                end(c, Ending::PEERRESET);
                return;
            }
        }
        // The close time is checked after the read, so bytes that arrived before it are still
        // kept.
        if (c.closeat >= 0 && now >= c.closeat) {
            end(c, Ending::CLOSED);
            return;
        }
        if (!c.started && now >= c.startat) {
            c.started = true;
            // The pacer is started again at the first byte's time, after the start delay.
            c.pacer.start(now);
        }
        if (c.started) flush(c, now);
    }

    // The events to poll connection c for, and when it next needs the loop
    // without one (-1: not before an event); mu held.
    short interest(Conn& c, long now, long& due) {
        // Input is always watched, so reads and closes are noticed even while nothing is to be
        // written.
        short ev = POLLIN;
        due = -1;
        if (!c.started) {
            due = c.startat;
        } else {
            // A plain page is queued here too, so a connection with a page still to send asks for
            // POLLOUT instead of sleeping.
            if (cfg.encoding == Encoding::PLAIN) refill(c);
            if (c.outpos < c.out.size()) {
                // POLLOUT only when the pacer allows bytes now; otherwise the loop wakes at the
                // pacer's next tick.
                if (c.pacer.allowance(now) > 0)
                    ev |= POLLOUT;
                else
                    due = c.pacer.nextms(now);
            }
        }
        // The close time wins whenever it is earlier than any other due time.
        if (c.closeat >= 0 && (due < 0 || c.closeat < due)) due = c.closeat;
        return ev;
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<Conn*> polled;
        for (;;) {
            fds.clear();
            polled.clear();
            // The order of fds is fixed: wake pipe, listener, then one entry per polled
            // connection. That is why polled[i] matches fds[i + 2].
            fds.push_back({wake[0], POLLIN, 0});
            fds.push_back({listener, POLLIN, 0});
            long now = steadyms();
            long next = -1;
            {
                std::lock_guard<std::mutex> g(mu);
                if (stopping) break;
                for (auto& c : conns) {
                    // Finished level-2 threads are joined here, under mu, on the loop's own
                    // thread.
                    if (c->threaddone && c->thread.joinable()) c->thread.join();
                    if (c->ending != Ending::OPEN) continue;
                    long due;
                    short ev = interest(*c, now, due);
                    if (due >= 0 && (next < 0 || due < next)) next = due;
                    fds.push_back({c->fd, ev, 0});
                    polled.push_back(c.get());
                }
            }
            // For example, now 1000 and next 1020 give a 20 ms timeout; a time already past gives
            // 0; no due time means wait for an event.
            int timeout = next < 0 ? -1 : static_cast<int>(std::max(0L, next - now));
            // Any poll failure other than EINTR leaves the loop, and every connection then ends as
            // STOPPED.
            if (poll(fds.data(), fds.size(), timeout) == -1 && errno != EINTR) break;
            now = steadyms();
            std::lock_guard<std::mutex> g(mu);
            if (fds[0].revents & POLLIN) {
                char buf[64];
                // The whole pipe is drained, so bytes from several wakeloop calls cause one
                // wake-up, not several.
                while (::read(wake[0], buf, sizeof buf) > 0) {
                }
            }
            if (stopping) break;
            // Connections accepted here are not in polled; they are first served in the next
            // round.
            if (fds[1].revents & POLLIN) acceptall(now);
            for (std::size_t i = 0; i < polled.size(); ++i)
                if (polled[i]->ending == Ending::OPEN) serve(*polled[i], fds[i + 2].revents, now);
        }
        std::lock_guard<std::mutex> g(mu);
        // end ignores connections that have already ended, so only those still open are marked
        // STOPPED.
        for (auto& c : conns) end(*c, Ending::STOPPED);
    }
};

TcpService::TcpService() : s_(std::make_unique<State>()) {}

TcpService::~TcpService() { stop(); }

int TcpService::start(const TcpConfig& config) {
    State& st = *s_;
    // A second start without a stop fails with EBUSY.
    if (st.started) {
        errno = EBUSY;
        return -1;
    }
    st.cfg = config;
    st.listener = listenon(config);
    if (st.listener == -1) return -1;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // getsockname reports the port the system chose when config.port is 0.
    getsockname(st.listener, reinterpret_cast<sockaddr*>(&ss), &len);
    st.boundport = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
    // Both ends are non-blocking: the loop drains the pipe without blocking, and wakeloop never
    // stalls a caller.
    if (pipe2(st.wake, O_NONBLOCK | O_CLOEXEC) == -1) {
        int e = errno;
        close(st.listener);
        st.listener = -1;
        errno = e;
        return -1;
    }
    st.log = openlog(st.cfg.logpath);
    st.t0 = steadyms();
    // These are reset for a start after stop. No loop thread is running yet, so no other thread
    // touches them.
    st.stopping = false;
    st.closedcount = 0;
    st.conns.clear();
    {
        std::lock_guard<std::mutex> g(st.mu);
        std::string what = "listening on " + addresstext(ss);
        if (config.encoding == Encoding::LEVEL2)
            what += config.level2.transparent ? ", level-2 blocks (transparent)" : ", level-2 blocks";
        else
            what += ", plain pages";
        if (config.pace > 0) what += ", paced at " + std::to_string(config.pace) + " bit/s";
        st.note(0, "**", what);
    }
    st.started = true;
    // The thread holds st by reference; the destructor calls stop, which joins it before State
    // goes away.
    st.loop = std::thread([&st] { st.run(); });
    return 0;
}

int TcpService::port() const { return s_->boundport; }

int TcpService::accepted() const {
    std::lock_guard<std::mutex> g(s_->mu);
    // Connections are never removed, so the size of conns is the count of every accepted
    // connection.
    return static_cast<int>(s_->conns.size());
}

int TcpService::closed() const {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->closedcount;
}

bool TcpService::waitaccepted(int count, int timeoutms) const {
    std::unique_lock<std::mutex> g(s_->mu);
    // wait_for returns the predicate's last value: false when the time ran out first.
    return s_->cv.wait_for(g, std::chrono::milliseconds(timeoutms),
                           [&] { return static_cast<int>(s_->conns.size()) >= count; });
}

bool TcpService::waitclosed(int count, int timeoutms) const {
    std::unique_lock<std::mutex> g(s_->mu);
    return s_->cv.wait_for(g, std::chrono::milliseconds(timeoutms),
                           [&] { return s_->closedcount >= count; });
}

std::string TcpService::received(int n) const {
    std::lock_guard<std::mutex> g(s_->mu);
    Conn* c = s_->conn(n);
    return c != nullptr ? c->received : "";
}

bool TcpService::waitfor(int n, std::string_view text, int timeoutms) const {
    std::unique_lock<std::mutex> g(s_->mu);
    // Connection n may not exist yet; the predicate is checked again on every notify.
    return s_->cv.wait_for(g, std::chrono::milliseconds(timeoutms), [&] {
        Conn* c = s_->conn(n);
        return c != nullptr && c->received.find(text) != std::string::npos;
    });
}

std::size_t TcpService::sent(int n) const {
    std::lock_guard<std::mutex> g(s_->mu);
    Conn* c = s_->conn(n);
    return c != nullptr ? c->sent : 0;
}

Ending TcpService::ending(int n) const {
    std::lock_guard<std::mutex> g(s_->mu);
    Conn* c = s_->conn(n);
    // A number not yet given reads as OPEN.
    return c != nullptr ? c->ending : Ending::OPEN;
}

std::string TcpService::peer(int n) const {
    std::lock_guard<std::mutex> g(s_->mu);
    Conn* c = s_->conn(n);
    return c != nullptr ? c->peer : "";
}

std::shared_ptr<Level2Log> TcpService::level2log(int n) const {
    std::lock_guard<std::mutex> g(s_->mu);
    Conn* c = s_->conn(n);
    return c != nullptr ? c->l2log : nullptr;
}

void TcpService::stop() {
    State& st = *s_;
    // Does nothing when not started, so the destructor may call it after an explicit stop.
    if (!st.started) return;
    {
        std::lock_guard<std::mutex> g(st.mu);
        // stopping is set under mu, and the wake byte makes a blocked poll return promptly.
        st.stopping = true;
    }
    st.wakeloop();
    if (st.loop.joinable()) st.loop.join();
    // When the loop has ended, every connection has ended and io->ended is set, so each level-2
    // thread is joined here.
    for (auto& c : st.conns)
        if (c->thread.joinable()) c->thread.join();
    // The descriptors are closed only after the loop has been joined, so it never polls a closed
    // descriptor.
    close(st.listener);
    close(st.wake[0]);
    close(st.wake[1]);
    st.listener = st.wake[0] = st.wake[1] = -1;
    {
        std::lock_guard<std::mutex> g(st.mu);
        st.note(0, "**", "stopped");
    }
    closelog(st.log);
    // Clearing started lets start be called again.
    st.started = false;
}

}  // namespace modemsim
