// The modem simulator: a pty master driven by one thread that answers AT
// commands, dials with the configured answer, watches for the "+++" escape
// with its guard times, and hands data to a service while a call is up.
#include "modemsim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "serviceio.h"

namespace modemsim {

namespace {

// The escape's guard time, before the first '+' and after the last one.
constexpr long GUARDMS = 1000;
// While the daemon's side is closed the master reports a hang-up at once;
// the thread then looks for the reopen at this interval.
constexpr int CLOSEDPOLLMS = 20;
constexpr std::size_t COMMANDMAX = 256;

// A new pty master (non-blocking) and its slave's path, or -1.
int openpty(std::string& slave) {
    int fd = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) return -1;
    char name[128];
    if (grantpt(fd) == -1 || unlockpt(fd) == -1 || ptsname_r(fd, name, sizeof name) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    slave = name;
    return fd;
}

// Points link at target, replacing an earlier link in one step.
int pointlink(const std::string& link, const std::string& target) {
    std::string tmp = link + ".new" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) == -1) return -1;
    if (rename(tmp.c_str(), link.c_str()) == -1) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

}  // namespace

std::string printable(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

struct Sim::State {
    Config cfg;
    long t0 = 0;

    // Writes to the master, and replacing it, go under writemu; everything
    // else of the shared state under mu. Order: writemu before mu.
    std::mutex writemu;
    mutable std::mutex mu;
    mutable std::condition_variable cv;

    int master = -1;
    std::string slave;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::vector<std::thread> services;
    bool started = false;
    bool stopping = false;
    int hangupasked = 0;
    int hangupdone = 0;

    std::string recv;
    std::vector<Event> evts;
    Mode mode = Mode::COMMAND;
    int closes = 0;
    std::shared_ptr<ServiceIO::Impl> call;  // the service of the call that is up

    // Modem state: only the modem's thread touches these.
    bool echo = true;
    bool incall = false;  // a call is up (online, or escaped to command mode)
    std::string command;
    int pluses = 0;
    long lastbyte = 0;    // when the last byte from the daemon was read
    long plustime = -1;   // when the third '+' was read; -1 when no escape is pending
    long answerat = -1;   // when a delayed dial answer is due
    bool slaveclosed = false;
    FILE* log = nullptr;

    long now() const { return steadyms() - t0; }

    void note(const char* dir, std::string_view bytes) {
        if (log != nullptr) logline(log, now(), std::string(dir) + " " + printable(bytes));
    }

    void send(std::string_view bytes) {
        std::lock_guard<std::mutex> w(writemu);
        sendlocked(bytes);
    }

    // Writes bytes to the master; the daemon may be slow to read, so a full
    // queue is waited for, but never longer than a second in all. The count
    // written.
    std::size_t sendlocked(std::string_view bytes) {
        if (master == -1 || bytes.empty()) return 0;
        std::size_t done = 0;
        long deadline = steadyms() + 1000;
        while (done < bytes.size()) {
            ssize_t w = ::write(master, bytes.data() + done, bytes.size() - done);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
                continue;
            }
            if (w == -1 && errno != EAGAIN && errno != EINTR) break;
            long left = deadline - steadyms();
            if (left <= 0) break;
            pollfd p{master, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(std::min(left, 50L)));
        }
        if (done == 0) return 0;
        std::string_view sent = bytes.substr(0, done);
        {
            std::lock_guard<std::mutex> g(mu);
            evts.push_back(Event{now(), false, std::string(sent)});
        }
        note("->", sent);
        cv.notify_all();
        return done;
    }

    // A result line, and what goes with it in the same write.
    void result(std::string_view text, std::string_view with = {}) {
        std::string line = "\r\n";
        line += text;
        line += "\r\n";
        line += with;
        send(line);
    }

    // What a service writes during the call impl: paced when the line is,
    // dropped once the call has ended. Only the service's thread calls it.
    std::size_t servicesend(ServiceIO::Impl& impl, Pacer& pacer, std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            std::size_t n = bytes.size() - done;
            if (pacer.paced()) {
                long t = steadyms();
                std::size_t allow = pacer.allowance(t);
                if (allow == 0) {
                    std::unique_lock<std::mutex> g(mu);
                    cv.wait_for(g, std::chrono::milliseconds(pacer.nextms(t) - t),
                                [&] { return impl.ended; });
                    if (impl.ended) break;
                    continue;
                }
                n = std::min(n, allow);
            }
            std::lock_guard<std::mutex> w(writemu);
            {
                std::lock_guard<std::mutex> g(mu);
                if (impl.ended) break;
            }
            std::size_t sent = sendlocked(bytes.substr(done, n));
            pacer.spent(sent);
            done += sent;
            if (sent < n) break;
        }
        return done;
    }

    // Ends the service's view of the call (mu held).
    void endcall() {
        if (call) {
            call->ended = true;
            call.reset();
        }
        cv.notify_all();
    }

    void setmode(Mode m) {
        std::lock_guard<std::mutex> g(mu);
        mode = m;
        if (m != Mode::ONLINE) endcall();
        cv.notify_all();
    }

    // Online first, then the answer: whatever the daemon sends once it has
    // read CONNECT is data. The service starts after the answer is out; with
    // comes in the answer's own write.
    void goonline(std::string_view answer, std::string_view with = {}) {
        pluses = 0;
        plustime = -1;
        lastbyte = now();
        incall = true;
        std::shared_ptr<ServiceIO::Impl> impl;
        {
            std::lock_guard<std::mutex> g(mu);
            mode = Mode::ONLINE;
            endcall();
            if (cfg.service) {
                impl = std::make_shared<ServiceIO::Impl>();
                impl->mu = &mu;
                impl->cv = &cv;
                auto pacer = std::make_shared<Pacer>(Pacer{cfg.pace, cfg.pacetickms});
                pacer->start(steadyms());
                ServiceIO::Impl* raw = impl.get();
                impl->send = [this, raw, pacer](std::string_view bytes) {
                    return servicesend(*raw, *pacer, bytes);
                };
                call = impl;
            }
            cv.notify_all();
        }
        result(answer, with);
        if (impl) {
            auto fn = cfg.service;
            services.emplace_back([impl, fn] {
                ServiceIO io(impl.get());
                fn(io);
            });
        }
    }

    void answerdial() {
        const std::string& a = cfg.dialanswer;
        if (a.empty()) return;
        if (a.rfind("CONNECT", 0) == 0)
            goonline(a, cfg.withanswer);
        else
            result(a);
    }

    void reset() {
        echo = cfg.echo;
        incall = false;
        command.clear();
        answerat = -1;
        pluses = 0;
        plustime = -1;
    }

    // Carries out one command line ("AT..."); lines that do not begin with
    // AT are ignored, as a modem does.
    void execute(std::string line) {
        for (auto& c : line) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        std::size_t at = line.find("AT");
        if (at == std::string::npos) return;
        std::size_t i = at + 2;
        auto digits = [&] {
            std::size_t v = 0;
            bool any = false;
            while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) {
                v = v * 10 + static_cast<std::size_t>(line[i] - '0');
                ++i;
                any = true;
            }
            return any ? static_cast<long>(v) : -1L;
        };
        while (i < line.size()) {
            char c = line[i++];
            if (c == ' ') continue;
            switch (c) {
            case 'D':
                // The rest of the line is the number.
                if (cfg.dialdelayms > 0)
                    answerat = now() + cfg.dialdelayms;
                else
                    answerdial();
                return;
            case 'E':
                echo = digits() == 1;
                break;
            case 'H':
                digits();
                if (incall) {
                    incall = false;
                    setmode(Mode::COMMAND);
                }
                break;
            case 'O':
                digits();
                if (incall) {
                    goonline("CONNECT");
                    return;
                }
                result("NO CARRIER");
                return;
            case 'Z':
                digits();
                reset();
                setmode(Mode::COMMAND);
                break;
            case '&':
                if (i < line.size()) ++i;
                digits();
                break;
            case 'S':
                digits();
                if (i < line.size() && (line[i] == '=' || line[i] == '?')) {
                    ++i;
                    digits();
                }
                break;
            default:
                if (!isalpha(static_cast<unsigned char>(c))) {
                    result("ERROR");
                    return;
                }
                digits();
                break;
            }
        }
        result("OK");
    }

    void commandbytes(std::string_view bytes) {
        if (echo) send(bytes);
        for (char c : bytes) {
            if (c == '\r') {
                std::string line;
                line.swap(command);
                execute(line);
            } else if (c == '\n') {
                continue;
            } else if (c == '\b' || c == 0x7f) {
                if (!command.empty()) command.pop_back();
            } else if (command.size() < COMMANDMAX) {
                command += c;
            }
        }
    }

    // Data while online: the escape is three '+' with a guard time of silence
    // before the first, and after the last as measured from when it was read.
    void onlinebyte(char c, long t) {
        if (c == '+') {
            if (pluses == 0)
                pluses = t - lastbyte >= GUARDMS ? 1 : 0;
            else if (pluses < 3)
                ++pluses;
            else
                pluses = 0;
        } else {
            pluses = 0;
        }
        plustime = pluses == 3 ? t : -1;
        lastbyte = t;
    }

    void escape() {
        plustime = -1;
        pluses = 0;
        setmode(Mode::COMMAND);
        result("OK");
    }

    void received(std::string_view bytes, long t) {
        {
            std::lock_guard<std::mutex> g(mu);
            recv += bytes;
            evts.push_back(Event{t, true, std::string(bytes)});
            cv.notify_all();
        }
        note("<-", bytes);
        std::size_t i = 0;
        while (i < bytes.size()) {
            Mode m;
            {
                std::lock_guard<std::mutex> g(mu);
                m = mode;
            }
            if (m == Mode::COMMAND) {
                // Commands are taken a line at a time; a dial may switch
                // the modem online in the middle of a chunk.
                std::size_t end = bytes.find('\r', i);
                end = end == std::string_view::npos ? bytes.size() : end + 1;
                commandbytes(bytes.substr(i, end - i));
                i = end;
                continue;
            }
            std::size_t start = i;
            for (; i < bytes.size(); ++i) onlinebyte(bytes[i], t);
            std::lock_guard<std::mutex> g(mu);
            if (call) call->queue.append(bytes.substr(start));
            cv.notify_all();
        }
    }

    void closedslave() {
        slaveclosed = true;
        note("**", "line closed");
        reset();
        std::lock_guard<std::mutex> g(mu);
        ++closes;
        mode = Mode::COMMAND;
        endcall();
    }

    void carrierloss() {
        {
            std::lock_guard<std::mutex> w(writemu);
            if (master != -1) close(master);
            std::string slavename;
            master = openpty(slavename);
            if (master != -1) {
                pointlink(cfg.devicepath, slavename);
                std::lock_guard<std::mutex> g(mu);
                slave = slavename;
            }
        }
        note("**", "carrier lost");
        reset();
        slaveclosed = false;
        std::lock_guard<std::mutex> g(mu);
        mode = Mode::COMMAND;
        endcall();
        hangupdone = hangupasked;
        cv.notify_all();
    }

    int timeout() const {
        long t = now();
        long next = -1;
        if (plustime >= 0) next = plustime + GUARDMS;
        if (answerat >= 0 && (next < 0 || answerat < next)) next = answerat;
        if (next < 0) return -1;
        return static_cast<int>(std::max(0L, next - t));
    }

    void run() {
        char buf[4096];
        for (;;) {
            pollfd p[2] = {{wake[0], POLLIN, 0}, {master, POLLIN, 0}};
            int n = slaveclosed ? 1 : 2;
            int to = timeout();
            if (slaveclosed && (to < 0 || to > CLOSEDPOLLMS)) to = CLOSEDPOLLMS;
            int r = poll(p, static_cast<nfds_t>(n), to);
            if (r == -1 && errno != EINTR) break;
            if (p[0].revents & POLLIN) {
                while (::read(wake[0], buf, sizeof buf) > 0) {
                }
                bool stop;
                bool hang;
                {
                    std::lock_guard<std::mutex> g(mu);
                    stop = stopping;
                    hang = hangupdone < hangupasked;
                }
                if (stop) break;
                if (hang) {
                    carrierloss();
                    continue;
                }
            }
            long t = now();
            if (plustime >= 0 && t - plustime >= GUARDMS) escape();
            if (answerat >= 0 && t >= answerat) {
                answerat = -1;
                answerdial();
            }
            if (slaveclosed) {
                // Reopened when the master no longer reports the hang-up.
                pollfd q{master, POLLIN, 0};
                if (poll(&q, 1, 0) >= 0 && !(q.revents & POLLHUP)) {
                    slaveclosed = false;
                    note("**", "line opened");
                }
                continue;
            }
            if (n > 1 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t got = ::read(master, buf, sizeof buf);
                if (got > 0)
                    received(std::string_view(buf, static_cast<std::size_t>(got)), t);
                else if (got == -1 && errno == EIO)
                    closedslave();
                else if (got == -1 && errno != EAGAIN && errno != EINTR)
                    closedslave();
            }
        }
    }
};

Sim::Sim() : s_(std::make_unique<State>()) {}

Sim::~Sim() { stop(); }

int Sim::start(const Config& config) {
    if (s_->started) {
        errno = EBUSY;
        return -1;
    }
    State& st = *s_;
    st.cfg = config;
    if (st.cfg.devicepath.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Never replace a real file: only an earlier link of ours.
    struct stat sb {};
    if (lstat(st.cfg.devicepath.c_str(), &sb) == 0 && !S_ISLNK(sb.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    if (pipe2(st.wake, O_NONBLOCK | O_CLOEXEC) == -1) return -1;
    st.master = openpty(st.slave);
    if (st.master == -1 || pointlink(st.cfg.devicepath, st.slave) == -1) {
        int e = errno;
        if (st.master != -1) close(st.master);
        close(st.wake[0]);
        close(st.wake[1]);
        st.master = st.wake[0] = st.wake[1] = -1;
        errno = e;
        return -1;
    }
    st.log = openlog(st.cfg.logpath);
    st.t0 = steadyms();
    st.reset();
    st.note("**", "modem on " + st.cfg.devicepath + " -> " + st.slave);
    st.started = true;
    st.thread = std::thread([&st] { st.run(); });
    return 0;
}

const std::string& Sim::device() const { return s_->cfg.devicepath; }

std::string Sim::slavepath() const {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->slave;
}

void Sim::hangup() {
    State& st = *s_;
    if (!st.started) return;
    std::unique_lock<std::mutex> g(st.mu);
    int want = ++st.hangupasked;
    char b = 1;
    ssize_t w = ::write(st.wake[1], &b, 1);
    (void)w;
    st.cv.wait_for(g, std::chrono::seconds(5), [&] { return st.hangupdone >= want; });
}

void Sim::inject(std::string_view bytes) { s_->send(bytes); }

std::string Sim::received() const {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->recv;
}

bool Sim::waitfor(std::string_view text, int timeoutms) const {
    std::unique_lock<std::mutex> g(s_->mu);
    return s_->cv.wait_for(g, std::chrono::milliseconds(timeoutms),
                           [&] { return s_->recv.find(text) != std::string::npos; });
}

std::vector<Event> Sim::events() const {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->evts;
}

Mode Sim::mode() const {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->mode;
}

bool Sim::waitmode(Mode m, int timeoutms) const {
    std::unique_lock<std::mutex> g(s_->mu);
    return s_->cv.wait_for(g, std::chrono::milliseconds(timeoutms), [&] { return s_->mode == m; });
}

int Sim::closes() const {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->closes;
}

bool Sim::waitcloses(int count, int timeoutms) const {
    std::unique_lock<std::mutex> g(s_->mu);
    return s_->cv.wait_for(g, std::chrono::milliseconds(timeoutms),
                           [&] { return s_->closes >= count; });
}

void Sim::stop() {
    State& st = *s_;
    if (!st.started) return;
    {
        std::lock_guard<std::mutex> g(st.mu);
        st.stopping = true;
        st.endcall();
    }
    char b = 1;
    ssize_t w = ::write(st.wake[1], &b, 1);
    (void)w;
    if (st.thread.joinable()) st.thread.join();
    for (auto& t : st.services)
        if (t.joinable()) t.join();
    st.services.clear();
    {
        std::lock_guard<std::mutex> wl(st.writemu);
        if (st.master != -1) close(st.master);
        st.master = -1;
    }
    struct stat sb {};
    if (lstat(st.cfg.devicepath.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode))
        unlink(st.cfg.devicepath.c_str());
    close(st.wake[0]);
    close(st.wake[1]);
    st.wake[0] = st.wake[1] = -1;
    st.note("**", "modem off");
    closelog(st.log);
    st.started = false;
}

}  // namespace modemsim
