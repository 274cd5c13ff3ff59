// The server: libwebsockets' own loop in one thread. HTTP requests are
// served from the page folder; each WebSocket session is a Session whose
// call is one connection to the daemon. The daemon sockets sit in one epoll
// set (watched for urgent data as well as for reading), and the epoll
// descriptor is handed to libwebsockets' loop as a file it polls: when any
// daemon socket has something, the loop calls back and the set is drained.
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <libwebsockets.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/client.h"
#include "protocol/protocol.h"
#include "web.h"

namespace web {

namespace {

enum class Phase { waiting, connecting, call, ended };

struct Message {
    bool text = true;
    std::string bytes;
};

// One WebSocket session and its call.
struct Session {
    lws* wsi = nullptr;
    Phase phase = Phase::waiting;
    int fd = -1;                 // the connection to the daemon
    std::string headername;      // the name the proxy's header gave
    std::string keys;            // keys the daemon has not taken yet
    std::string rx;              // a message from the page, its fragments so far
    std::size_t toolarge = 0;    // bytes of a message over FRAMEMAX read and dropped
    std::deque<Message> out;     // messages for the page
    std::size_t outbytes = 0;
    bool reading = true;         // the daemon socket is read (off while the page lags)
    bool closing = false;        // close the session once out is written
    ClientStream stream;
    CallProgress progress;
    time_t started = 0;          // when the call was asked for
    time_t lastkey = 0;          // the last key from the page
};

struct Slot {
    Session* session;
};

// The process's state: the settings, the daemon, the sessions.
struct Server {
    Settings settings;
    Target target;
    lws_context* context = nullptr;
    int epfd = -1;
    std::vector<Session*> sessions;
    lws_sorted_usec_list_t tick{};
};
Server server;

volatile sig_atomic_t stopping = 0;

// The daemon socket's events: urgent data (the status bytes) and the
// ordinary stream while the page keeps up, room for keys when they wait.
void watch(Session& s) {
    epoll_event ev{};
    ev.events = (s.reading ? unsigned{EPOLLIN | EPOLLPRI | EPOLLRDHUP} : 0u) |
                ((s.phase == Phase::connecting || !s.keys.empty()) ? unsigned{EPOLLOUT} : 0u);
    ev.data.ptr = &s;
    epoll_ctl(server.epfd, EPOLL_CTL_MOD, s.fd, &ev);
}

void logline(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logline(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    fprintf(stderr, "morvex-web: %s\n", buf);
}

void push(Session& s, bool text, std::string bytes) {
    s.outbytes += bytes.size();
    s.out.push_back({text, std::move(bytes)});
    if (s.reading && s.fd >= 0 && s.outbytes > PAGEBUFFER) {
        // The page is behind: leave what the daemon sends, status bytes
        // and all, in its socket until the page catches up.
        s.reading = false;
        watch(s);
    }
    lws_callback_on_writable(s.wsi);
}

// Ends the call (the session closes once the page has its messages).
void endcall(Session& s, const std::string& why) {
    if (s.phase == Phase::ended) return;
    if (s.fd >= 0) {
        epoll_ctl(server.epfd, EPOLL_CTL_DEL, s.fd, nullptr);
        close(s.fd);
        s.fd = -1;
    }
    s.phase = Phase::ended;
    s.closing = true;
    if (server.settings.debug) logline("session %p: %s", static_cast<void*>(&s), why.c_str());
    push(s, true, "end " + why);
}

void sendkeys(Session& s) {
    while (!s.keys.empty()) {
        ssize_t w = send(s.fd, s.keys.data(), s.keys.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            s.keys.erase(0, static_cast<std::size_t>(w));
            continue;
        }
        if (w == -1 && (errno == EAGAIN || errno == EINTR)) break;
        endcall(s, "the connection to the daemon broke");
        return;
    }
    watch(s);
}

// What the daemon has sent, through the client library: status bytes, data
// and notice lines in the order they came, at most READCHUNK bytes a step.
void readcall(Session& s) {
    std::vector<ClientEvent> events;
    int r = clientread(s.stream, s.fd, events, static_cast<long>(READCHUNK));
    for (auto& e : events) {
        onevent(s.progress, e);
        switch (e.kind) {
        case ClientEventKind::status: {
            const char* name = statusname(static_cast<StatusCode>(e.code));
            push(s, true, "status " + std::to_string(e.code) + " " + (*name != '\0' ? name : "unknown"));
            break;
        }
        case ClientEventKind::data:
            push(s, false, std::move(e.text));
            break;
        case ClientEventKind::notice:
            push(s, true, "notice " + e.text);
            break;
        }
    }
    if (r == 0) return;
    std::string why = verdict(s.progress);
    if (why.empty() && s.progress.laststatus == static_cast<int>(StatusCode::HANGUP))
        why = "the service hung up";
    if (why.empty()) why = r == 1 ? "the call has ended" : "the connection to the daemon broke";
    endcall(s, why);
}

void connected(Session& s) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        endcall(s, std::string("the daemon cannot be reached: ") + strerror(err));
        return;
    }
    s.phase = Phase::call;
    sendkeys(s);
}

// Everything the daemon sockets have.
void drain() {
    epoll_event evs[64];
    int n = epoll_wait(server.epfd, evs, 64, 0);
    for (int i = 0; i < n; ++i) {
        auto* s = static_cast<Session*>(evs[i].data.ptr);
        if (s->fd < 0) continue;
        if (s->phase == Phase::connecting) {
            if (evs[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) connected(*s);
            continue;
        }
        if (evs[i].events & EPOLLOUT) sendkeys(*s);
        if (s->fd >= 0 && s->reading &&
            (evs[i].events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLERR | EPOLLHUP)))
            readcall(*s);
    }
}

// "call NAME": the connection to the daemon, the name its first message.
void startcall(Session& s, std::string_view name) {
    if (s.phase != Phase::waiting) return;
    if (!server.settings.header.empty()) name = s.headername;  // a typed name counts for nothing
    std::string fault = namefault(name);
    if (!fault.empty()) {
        endcall(s, "refused name: " + fault);
        return;
    }
    s.fd = socket(server.target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd == -1) {
        endcall(s, std::string("no socket: ") + strerror(errno));
        return;
    }
    s.phase = Phase::connecting;
    s.started = s.lastkey = time(nullptr);
    s.keys = namemessage(name);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = &s;
    epoll_ctl(server.epfd, EPOLL_CTL_ADD, s.fd, &ev);
    if (connect(s.fd, reinterpret_cast<const sockaddr*>(&server.target.address),
                server.target.length) == -1 &&
        errno != EINPROGRESS) {
        endcall(s, std::string("the daemon cannot be reached: ") + strerror(errno));
        return;
    }
    if (server.settings.debug)
        logline("session %p: call for %.*s", static_cast<void*>(&s), static_cast<int>(name.size()),
                name.data());
}

// A whole message from the page.
void frompage(Session& s, bool binary) {
    std::string msg;
    msg.swap(s.rx);
    if (binary) {
        // Keys before the daemon has answered go nowhere: the name message
        // must reach it alone.
        if (s.phase != Phase::call || (s.progress.laststatus < 0 && !s.progress.connected)) return;
        if (s.keys.size() + msg.size() > KEYBUFFER) {
            endcall(s, "too many keys waiting for the line");
            return;
        }
        s.lastkey = time(nullptr);
        s.keys += msg;
        sendkeys(s);
        return;
    }
    if (msg.rfind("call ", 0) == 0 || msg == "call") {
        startcall(s, msg.size() > 5 ? std::string_view(msg).substr(5) : std::string_view());
    } else if (msg == "hangup") {
        endcall(s, "hung up");
    }
}

// The call and idle limits, checked every second.
void ontick(lws_sorted_usec_list_t* sul) {
    time_t now = time(nullptr);
    for (Session* s : server.sessions) {
        if (s->phase != Phase::connecting && s->phase != Phase::call) continue;
        if (now - s->started >= server.settings.calllimit)
            endcall(*s, "call time limit reached (" + std::to_string(server.settings.calllimit) + " s)");
        else if (now - s->lastkey >= server.settings.idlelimit)
            endcall(*s, "no key for " + std::to_string(server.settings.idlelimit) + " s: idle limit reached");
    }
    lws_sul_schedule(server.context, 0, sul, ontick, LWS_US_PER_SEC);
}

std::string header(lws* wsi, lws_token_indexes token) {
    char buf[256];
    int n = lws_hdr_copy(wsi, buf, sizeof buf, token);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The proxy's header, as its lower-case name with a colon; "" when absent.
bool proxyname(lws* wsi, std::string& name) {
    std::string key;
    for (char c : server.settings.header) key.push_back(static_cast<char>(tolower(c)));
    key += ':';
    char buf[NAMESIZE + 8];
    int n = lws_hdr_custom_copy(wsi, buf, sizeof buf, key.c_str(), static_cast<int>(key.size()));
    if (n <= 0) return false;
    name.assign(buf, static_cast<std::size_t>(n));
    return true;
}

int oncall(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    auto* slot = static_cast<Slot*>(user);
    switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
        std::string origin = header(wsi, WSI_TOKEN_ORIGIN);
        if (!originallowed(server.settings, origin)) {
            logline("refused a session from origin \"%s\"", origin.c_str());
            return 1;
        }
        if (!server.settings.header.empty()) {
            std::string name;
            if (!proxyname(wsi, name)) {
                logline("refused a session without the header %s", server.settings.header.c_str());
                return 1;
            }
        }
        return 0;
    }
    case LWS_CALLBACK_ESTABLISHED: {
        auto* s = new Session;
        s->wsi = wsi;
        slot->session = s;
        server.sessions.push_back(s);
        if (!server.settings.header.empty()) {
            proxyname(wsi, s->headername);
            push(*s, true, "mode header");
        }
        if (static_cast<int>(server.sessions.size()) > server.settings.sessions) {
            logline("refused a session: %d at once", server.settings.sessions);
            endcall(*s, "busy: " + std::to_string(server.settings.sessions) +
                            " sessions at once are the limit, try again later");
        }
        return 0;
    }
    case LWS_CALLBACK_RECEIVE: {
        Session* s = slot->session;
        if (s == nullptr) return -1;
        bool last = lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0;
        std::size_t whole = s->rx.size() + len + lws_remaining_packet_payload(wsi);
        if (s->toolarge == 0 && whole > FRAMEMAX) {
            logline("closed a session: a message of more than %zu bytes", FRAMEMAX);
            s->rx.clear();
            s->rx.shrink_to_fit();
        }
        if (s->toolarge > 0 || whole > FRAMEMAX) {
            // The rest of the message is read and dropped, so that the
            // close is an orderly one; a message that goes on and on ends
            // the connection at once.
            s->toolarge += len;
            if (last) lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
            return last || s->toolarge > DROPMAX ? -1 : 0;
        }
        s->rx.append(static_cast<const char*>(in), len);
        if (last) frompage(*s, lws_frame_is_binary(wsi) != 0);
        return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
        Session* s = slot->session;
        if (s == nullptr) return -1;
        if (!s->out.empty()) {
            Message m = std::move(s->out.front());
            s->out.pop_front();
            s->outbytes -= m.bytes.size();
            std::vector<unsigned char> buf(LWS_PRE + m.bytes.size());
            memcpy(buf.data() + LWS_PRE, m.bytes.data(), m.bytes.size());
            if (lws_write(wsi, buf.data() + LWS_PRE, m.bytes.size(),
                          m.text ? LWS_WRITE_TEXT : LWS_WRITE_BINARY) < static_cast<int>(m.bytes.size()))
                return -1;
            if (!s->reading && s->fd >= 0 && s->outbytes < PAGEBUFFER / 2) {
                s->reading = true;
                watch(*s);
            }
        }
        if (!s->out.empty()) {
            lws_callback_on_writable(wsi);
        } else if (s->closing) {
            lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
            return -1;
        }
        return 0;
    }
    case LWS_CALLBACK_CLOSED: {
        Session* s = slot->session;
        if (s == nullptr) return 0;
        if (s->fd >= 0) {
            epoll_ctl(server.epfd, EPOLL_CTL_DEL, s->fd, nullptr);
            close(s->fd);
        }
        std::erase(server.sessions, s);
        delete s;
        slot->session = nullptr;
        return 0;
    }
    default:
        return 0;
    }
}

int ondaemons(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    if (reason == LWS_CALLBACK_RAW_RX_FILE) drain();
    if (reason == LWS_CALLBACK_RAW_CLOSE_FILE) return 0;
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}

void onsignal(int) {
    stopping = 1;
    if (server.context != nullptr) lws_cancel_service(server.context);
}

void lwslog(int level, const char* line) {
    if (level & (LLL_ERR | LLL_WARN)) fprintf(stderr, "morvex-web: libwebsockets: %s", line);
}

}  // namespace

int serve(const Settings& settings, const Target& target) {
    server.settings = settings;
    server.target = target;
    std::string index = settings.root + "/index.html";
    struct stat sb {};
    if (stat(index.c_str(), &sb) == -1) {
        fprintf(stderr, "morvex-web: %s: %s\n", index.c_str(), strerror(errno));
        return 1;
    }
    server.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (server.epfd == -1) {
        fprintf(stderr, "morvex-web: epoll: %s\n", strerror(errno));
        return 1;
    }
    lws_set_log_level(LLL_ERR | LLL_WARN, lwslog);

    static const lws_protocols protocols[] = {
        {"http", lws_callback_http_dummy, 0, 0, 0, nullptr, 0},
        {"morvex", oncall, sizeof(Slot), FRAMEMAX, 0, nullptr, 0},
        {"morvex-daemons", ondaemons, 0, 0, 0, nullptr, 0},
        {nullptr, nullptr, 0, 0, 0, nullptr, 0},
    };
    static const lws_protocol_vhost_options wasm = {nullptr, nullptr, ".wasm", "application/wasm"};
    static lws_http_mount mount{};
    mount.mountpoint = "/";
    mount.origin = server.settings.root.c_str();
    mount.def = "index.html";
    mount.origin_protocol = LWSMPRO_FILE;
    mount.mountpoint_len = 1;
    mount.extra_mimetypes = &wasm;
    // Every answer: no framing by other sites (a call starts on a click),
    // scripts and connections from this server only.
    static const lws_protocol_vhost_options h4 = {nullptr, nullptr, "referrer-policy:", "no-referrer"};
    static const lws_protocol_vhost_options h3 = {&h4, nullptr, "x-content-type-options:", "nosniff"};
    static const lws_protocol_vhost_options h2 = {&h3, nullptr, "x-frame-options:", "DENY"};
    static const lws_protocol_vhost_options h1 = {
        &h2, nullptr, "content-security-policy:",
        "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self'; "
        "img-src 'self' data:; frame-ancestors 'none'"};

    lws_context_creation_info info{};
    info.port = settings.port;
    info.iface = server.settings.listen.c_str();
    info.protocols = protocols;
    info.mounts = &mount;
    info.headers = &h1;
    info.options = LWS_SERVER_OPTION_VALIDATE_UTF8;
    server.context = lws_create_context(&info);
    if (server.context == nullptr) {
        fprintf(stderr, "morvex-web: cannot listen on %s port %d\n", settings.listen.c_str(), settings.port);
        return 1;
    }
    lws_vhost* vhost = lws_get_vhost_by_name(server.context, "default");
    int port = vhost != nullptr ? lws_get_vhost_listen_port(vhost) : settings.port;
    server.settings.port = port;  // the origins of a free port's own pages name it
    lws_sock_file_fd_type fd{};
    fd.filefd = server.epfd;
    if (lws_adopt_descriptor_vhost(vhost, LWS_ADOPT_RAW_FILE_DESC, fd, "morvex-daemons", nullptr) == nullptr) {
        fprintf(stderr, "morvex-web: the daemon sockets cannot join the loop\n");
        lws_context_destroy(server.context);
        return 1;
    }
    lws_sul_schedule(server.context, 0, &server.tick, ontick, LWS_US_PER_SEC);

    struct sigaction sa {};
    sa.sa_handler = onsignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string host = settings.listen.find(':') != std::string::npos ? "[" + settings.listen + "]" : settings.listen;
    fprintf(stderr, "morvex-web: listening on http://%s:%d/, calls go to %s port %d\n", host.c_str(), port,
            settings.daemon.c_str(), settings.daemonport);
    while (stopping == 0)
        if (lws_service(server.context, 0) < 0) break;
    lws_context_destroy(server.context);
    server.context = nullptr;
    close(server.epfd);
    fprintf(stderr, "morvex-web: stopped\n");
    return 0;
}

}  // namespace web
