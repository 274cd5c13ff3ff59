// The server: libwebsockets' own loop in one thread. The listening sockets
// are this program's (listen.cpp): the loop polls them as files, and each
// connection accepted is handed to libwebsockets, which serves HTTP from the
// page folder (over TLS with a certificate) and carries the WebSocket
// sessions; each session is a Session whose call is one connection to the
// daemon. The daemon sockets sit in one epoll set (watched for urgent data
// as well as for reading), and the epoll descriptor is polled as a file
// too: when any daemon socket has something, the set is drained.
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
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/client.h"
#include "core/core.h"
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
    std::string source;          // who it counts against: the page's address, or the proxy's name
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
    time_t opened = 0;           // when the session opened
    time_t started = 0;          // when the call was asked for
    time_t lastkey = 0;          // the last key from the page
    time_t writing = 0;          // since when a write to the page waits (or last went)
};

struct Slot {
    Session* session;
};

// The process's state: the settings, the daemon, the sessions.
struct Server {
    Settings settings;
    Target target;
    std::vector<Listener> listeners;
    std::vector<lws*> listening;      // the listeners as the loop polls them
    bool acceptpaused = false;        // out of descriptors: accepting waits for the next tick
    lws_context* context = nullptr;
    lws_vhost* vhost = nullptr;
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

// True while something for the page waits to be written.
bool writepending(Session& s) { return !s.out.empty() || lws_partial_buffered(s.wsi) != 0; }

void push(Session& s, bool text, std::string bytes) {
    if (!writepending(s)) s.writing = time(nullptr);
    s.outbytes += bytes.size();
    s.out.push_back({text, std::move(bytes)});
    if (s.reading && s.fd >= 0 && s.outbytes > PAGEBUFFER) {
        // The page is behind: leave what the daemon sends, status bytes
        // and all, in its socket until the page catches up (they reach the
        // page later, in the order they came).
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
    push(s, true, "end " + pagetext(why));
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
            push(s, true, "notice " + pagetext(e.text));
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
        logline("session %p: call for %s", static_cast<void*>(&s), escapebytes(name).c_str());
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

void logclosed(const Session& s, const std::string& why) {
    logline("closed a session from %s: %s", escapebytes(s.source).c_str(), why.c_str());
}

// Ends a session at once, whatever it still has for the page.
void drop(Session& s, const std::string& why) {
    logclosed(s, why);
    lws_set_timeout(s.wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
}

// The limits, checked every second: a session must ask for its call and
// its page must take what is written to it within sessionwait(); a call
// ends at the call limit and the idle limit.
void ontick(lws_sorted_usec_list_t* sul) {
    const Settings& st = server.settings;
    const time_t now = time(nullptr);
    const std::string wait = std::to_string(st.sessionwait()) + " s";
    for (Session* s : server.sessions) {
        if (writepending(*s) && now - s->writing >= st.sessionwait()) {
            drop(*s, "the page took nothing for " + wait);
        } else if (s->phase == Phase::waiting && now - s->opened >= st.sessionwait()) {
            const std::string why = "no call asked for within " + wait;
            logclosed(*s, why);
            endcall(*s, why);
        } else if (s->phase != Phase::connecting && s->phase != Phase::call) {
            continue;
        } else if (now - s->started >= st.calllimit) {
            endcall(*s, "call time limit reached (" + std::to_string(st.calllimit) + " s)");
        } else if (now - s->lastkey >= st.idlelimit) {
            endcall(*s, "no key for " + std::to_string(st.idlelimit) + " s: idle limit reached");
        }
    }
    if (server.acceptpaused) {
        server.acceptpaused = false;
        for (lws* l : server.listening) lws_rx_flow_control(l, 1);
    }
    lws_sul_schedule(server.context, 0, sul, ontick, LWS_US_PER_SEC);
}

std::string header(lws* wsi, lws_token_indexes token) {
    char buf[256];
    int n = lws_hdr_copy(wsi, buf, sizeof buf, token);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The numeric address of the session's peer.
std::string peeraddress(lws* wsi) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char text[NI_MAXHOST] = "?";
    if (getpeername(lws_get_socket_fd(wsi), reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    return text;
}

// The proxy's header: false when absent.
bool proxyname(lws* wsi, std::string& name) {
    std::string key;
    for (char c : server.settings.header) key.push_back(static_cast<char>(tolower(c)));
    key += ':';
    char buf[NAMESIZE + 8];
    int n = lws_hdr_custom_copy(wsi, buf, sizeof buf, key.c_str(), static_cast<int>(key.size()));
    if (n < 0) return false;
    name.assign(buf, static_cast<std::size_t>(n));
    return true;
}

// Why a request that asks for a session is refused, or "".
std::string sessionfault(lws* wsi) {
    // A header given twice is read as its first; the Origin must be one.
    if (lws_hdr_fragment_length(wsi, WSI_TOKEN_ORIGIN, 1) > 0) return "with the header Origin twice";
    std::string origin = header(wsi, WSI_TOKEN_ORIGIN);
    if (!originallowed(server.settings, origin)) return "from origin \"" + escapebytes(origin) + "\"";
    if (server.settings.header.empty()) return "";
    std::string name;
    if (!proxyname(wsi, name)) return "without the header " + server.settings.header;
    // Only the first of two such headers is seen; a proxy that joins two
    // into one writes a comma between them.
    if (name.find(',') != std::string::npos)
        return "with the header " + server.settings.header + " holding a comma: \"" + escapebytes(name) + "\"";
    return "";
}

int oncall(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    auto* slot = static_cast<Slot*>(user);
    switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
        std::string fault = sessionfault(wsi);
        if (!fault.empty()) {
            logline("refused a session %s", fault.c_str());
            return 1;
        }
        return 0;
    }
    case LWS_CALLBACK_ESTABLISHED: {
        auto* s = new Session;
        s->wsi = wsi;
        s->opened = s->writing = time(nullptr);
        slot->session = s;
        const Settings& st = server.settings;
        if (!st.header.empty()) {
            proxyname(wsi, s->headername);
            s->source = st.header + ": " + s->headername;
            push(*s, true, "mode header");
        } else {
            s->source = peeraddress(wsi);
        }
        int fromsource = 0;
        for (const Session* o : server.sessions) fromsource += o->source == s->source;
        server.sessions.push_back(s);
        if (static_cast<int>(server.sessions.size()) > st.sessions) {
            logline("refused a session from %s: %d at once", escapebytes(s->source).c_str(), st.sessions);
            endcall(*s, "busy: " + std::to_string(st.sessions) + " sessions at once are the limit, try again later");
        } else if (fromsource >= st.persource) {
            logline("refused a session from %s: %d at once from it", escapebytes(s->source).c_str(), st.persource);
            endcall(*s, "busy: " + std::to_string(st.persource) + " sessions at once " +
                            (st.header.empty() ? "from one address" : "for one name") +
                            " are the limit, try again later");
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
            s->writing = time(nullptr);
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
        if (server.settings.debug) logline("session %p: closed", static_cast<void*>(s));
        delete s;
        slot->session = nullptr;
        return 0;
    }
    default:
        return 0;
    }
}

// Takes every connection waiting on a listening socket and hands it to
// libwebsockets.
void acceptall(lws* listener, int fd) {
    for (;;) {
        int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) {
            // On failure libwebsockets has closed it.
            if (lws_adopt_socket_vhost(server.vhost, c) == nullptr) logline("a connection ended as it was taken on");
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The socket stays readable: it is not polled until the next tick.
            logline("cannot accept a connection: %s", strerror(errno));
            server.acceptpaused = true;
            lws_rx_flow_control(listener, 0);
        }
        return;
    }
}

// A request to upgrade to anything but the page's protocol: refused.
int refuseupgrade(lws* wsi) {
    char name[64] = "";
    if (lws_hdr_copy(wsi, name, sizeof name, WSI_TOKEN_PROTOCOL) < 0) name[0] = '\0';
    logline("refused an upgrade to protocol \"%s\" from origin \"%s\"", escapebytes(name).c_str(),
            escapebytes(header(wsi, WSI_TOKEN_ORIGIN)).c_str());
    return 1;
}

// HTTP: the page folder, and nothing else.
int onhttp(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    if (reason == LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION) return refuseupgrade(wsi);
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}

// The descriptors the loop polls as files: the listening sockets and the
// daemon sockets' epoll set.
int onfile(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
        return refuseupgrade(wsi);
    case LWS_CALLBACK_RAW_RX_FILE: {
        int fd = lws_get_socket_fd(wsi);
        if (fd == server.epfd) drain();
        else acceptall(wsi, fd);
        return 0;
    }
    case LWS_CALLBACK_RAW_CLOSE_FILE:
        return 0;
    default:
        return lws_callback_http_dummy(wsi, reason, user, in, len);
    }
}

void onsignal(int) {
    stopping = 1;
    if (server.context != nullptr) lws_cancel_service(server.context);
}

void lwslog(int level, const char* line) {
    // A refusal of ours is logged with its reason already.
    if (strstr(line, "User code denied connection") != nullptr) return;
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
    if (checkcertificate(settings) == -1) return 1;
    if (openlisteners(server.settings, server.listeners) == -1) return 1;
    std::vector<std::string> bound;
    for (const auto& l : server.listeners) bound.push_back(l.address);
    // The origins of this server's own pages name the addresses bound and
    // the port (a free one once it is known).
    if (server.settings.origins.empty()) server.settings.origins = defaultorigins(server.settings, bound);
    server.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (server.epfd == -1) {
        fprintf(stderr, "morvex-web: epoll: %s\n", strerror(errno));
        return 1;
    }
    lws_set_log_level(LLL_ERR | LLL_WARN, lwslog);

    // A session may name only "morvex"; the others refuse every upgrade.
    static const lws_protocols protocols[] = {
        {"http", onhttp, 0, 0, 0, nullptr, 0},
        {"morvex", oncall, sizeof(Slot), FRAMEMAX, 0, nullptr, 0},
        {"morvex-files", onfile, 0, 0, 0, nullptr, 0},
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
    // No listener of libwebsockets' own: the connections come from ours.
    info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
    info.protocols = protocols;
    info.mounts = &mount;
    info.headers = &h1;
    info.options = LWS_SERVER_OPTION_VALIDATE_UTF8;
    // HTTP/1.1 alone, with or without TLS: one way of carrying a session.
    info.alpn = "http/1.1";
    if (settings.tls()) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        info.ssl_cert_filepath = server.settings.certificate.c_str();
        info.ssl_private_key_filepath = server.settings.key.c_str();
        info.ssl_options_set = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_COMPRESSION;
    }
    server.context = lws_create_context(&info);
    server.vhost = server.context != nullptr ? lws_get_vhost_by_name(server.context, "default") : nullptr;
    if (server.vhost == nullptr) {
        fprintf(stderr, "morvex-web: the server cannot start (libwebsockets said why above)\n");
        if (server.context != nullptr) lws_context_destroy(server.context);
        return 1;
    }
    lws_sock_file_fd_type fd{};
    fd.filefd = server.epfd;
    bool joined = lws_adopt_descriptor_vhost(server.vhost, LWS_ADOPT_RAW_FILE_DESC, fd, "morvex-files", nullptr) != nullptr;
    for (const auto& l : server.listeners) {
        fd.filefd = l.fd;
        lws* w = joined ? lws_adopt_descriptor_vhost(server.vhost, LWS_ADOPT_RAW_FILE_DESC, fd, "morvex-files", nullptr)
                        : nullptr;
        joined = w != nullptr;
        server.listening.push_back(w);
    }
    if (!joined) {
        fprintf(stderr, "morvex-web: the sockets cannot join the loop\n");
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

    const Settings& st = server.settings;
    std::string at;
    for (const auto& a : bound) at += (at.empty() ? "" : ", ") + a + " port " + std::to_string(st.port);
    fprintf(stderr, "morvex-web: listening on %s://%s:%d/ (bound to %s), calls go to %s port %d\n",
            st.tls() ? "https" : "http", hostpart(st.listen).c_str(), st.port, at.c_str(), st.daemon.c_str(),
            st.daemonport);
    while (stopping == 0)
        if (lws_service(server.context, 0) < 0) break;
    lws_context_destroy(server.context);
    server.context = nullptr;
    close(server.epfd);
    fprintf(stderr, "morvex-web: stopped\n");
    return 0;
}

}  // namespace web
