// The identd query (RFC 1413): asks the identification server on the
// caller's host which user owns the client's end of the connection. The
// query leaves from the local address the client called, and the whole
// exchange has a time limit, so a silent or endless identd only refuses the
// caller.
#include "admission/admission.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "admission/internal.h"
#include "core/core.h"

int identwaitms = 30000;

namespace {

constexpr std::size_t ANSWERSIZE = 256;
constexpr std::size_t USERIDSIZE = 80;

bool isspacetab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int identanswerline(std::string_view received, std::string_view& line) {
    // At most 255 bytes count: a full buffer's last byte stands for a CR, so
    // a line of exactly 255 bytes is taken, and a longer one is cut there.
    bool full = received.size() >= ANSWERSIZE;
    if (full) received = received.substr(0, ANSWERSIZE - 1);
    std::size_t end = received.find_first_of("\r\n");
    if (end == std::string_view::npos) {
        if (!full) return -1;
        end = received.size();
    }
    line = received.substr(0, end);
    return 0;
}

int parseidentanswer(std::string_view line, std::string& userid) {
    // "<ports> : USERID : <system>[ , <charset>] : <user id>"
    std::size_t p = line.find(':');
    if (p == std::string_view::npos) return -1;
    ++p;
    bool blank = false;
    while (p < line.size() && isspacetab(line[p])) ++p, blank = true;
    if (blank && p == line.size()) return -1;
    if (line.substr(p, 6) != "USERID") return -1;
    p = line.find(':', p);  // end of the USERID field
    if (p == std::string_view::npos) return -1;
    p = line.find(':', p + 1);  // end of the system field and its charset
    if (p == std::string_view::npos) return -1;
    ++p;
    blank = false;
    while (p < line.size() && isspacetab(line[p])) ++p, blank = true;
    if (blank && p == line.size()) return -1;
    userid.assign(line.substr(p, USERIDSIZE));
    return 0;
}

namespace {

// One identd query: the socket to identd, the two ports it asks about, the
// caller's host for the messages and the deadline the whole exchange keeps.
struct IdentQuery {
    Fd sock;
    int rport = 0, lport = 0;
    std::string host;
    long deadline = 0;
};

// Connects to identd on the caller's host from the local address the client
// called, IPv4 or IPv6 as the client came. 0, or -1 with the cause logged.
// may end the call
int identconnect(int clientfd, const std::string& hostname, IdentQuery& q) {
    sockaddr_storage local{}, remote{};
    socklen_t locallen = sizeof local, remotelen = sizeof remote;
    SocketEnd l, r;
    if (getsockname(clientfd, reinterpret_cast<sockaddr*>(&local), &locallen) == -1 ||
        getpeername(clientfd, reinterpret_cast<sockaddr*>(&remote), &remotelen) == -1 ||
        socketend(local, l) == -1 || socketend(remote, r) == -1 || l.family != r.family)
        return -1;
    q.lport = l.port;
    q.rport = r.port;
    q.host = escapebytes(hostname);
    const char* host = q.host.c_str();

    logmsg(LOG_DEBUG, "remote machine: '%s'", host);
    logmsg(LOG_DEBUG, "remote address: %s", addresstext(r).c_str());
    logmsg(LOG_DEBUG, "remote port: %d", q.rport);
    logmsg(LOG_DEBUG, "local address: %s", addresstext(l).c_str());
    logmsg(LOG_DEBUG, "local port: %d", q.lport);

    servent* se = getservbyname("ident", "tcp");
    if (se == nullptr) {
        logmsg(LOG_ERR, "Unable to get service -- ident, tcp -- by name!");
        return -1;
    }
    int identport = ntohs(static_cast<std::uint16_t>(se->s_port));

    q.sock = Fd{socket(l.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)};
    if (!q.sock.valid()) {
        logmsg(LOG_ERR, "Unable to create socket!\n");
        return -1;
    }
    int s = q.sock.get();
    sockaddr_storage from{};
    socklen_t fromlen = socketaddress(l, 0, from);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), fromlen) == -1) {
        logmsg(LOG_ERR, "Unable to connect to identd(8) on %s (bind failed)", host);
        return -1;
    }

    // The connection and the answer share one time limit.
    q.deadline = nowms() + identwaitms;
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    sockaddr_storage to{};
    socklen_t tolen = socketaddress(r, identport, to);
    int connected = connect(s, reinterpret_cast<sockaddr*>(&to), tolen);
    if (connected == -1 && (errno == EINPROGRESS || errno == EINTR)) {
        if (waitready(s, POLLOUT, q.deadline) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                connected = 0;
            } else {
                errno = err;
            }
        } else {
            errno = ETIMEDOUT;
        }
    }
    if (connected == -1) {
        logmsg(LOG_ERR, "Unable to connect to identd(8) on %s", host);
        return -1;
    }
    return 0;
}

// Sends the query and takes identd's answer line (logged). 0 and the line,
// or -1.
// may end the call
int identexchange(IdentQuery& q, std::string& answerline) {
    int s = q.sock.get();
    std::array<char, 32> query;
    int qlen = snprintf(query.data(), query.size(), "%d , %d\r\n", q.rport, q.lport);
    if (write(s, query.data(), qlen) != qlen) return -1;

    // RFC 1413 answers end with CR LF. The answer is taken as it comes until
    // its line end is in, the buffer is full, identd closes or the time is up.
    std::array<char, ANSWERSIZE> answer;
    std::size_t got = 0;
    std::string_view line;
    bool haveline = false;
    while (got < answer.size()) {
        if (waitready(s, POLLIN, q.deadline) != 1) break;
        ssize_t r = read(s, answer.data() + got, answer.size() - got);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
        if (identanswerline(std::string_view(answer.data(), got), line) == 0) {
            haveline = true;
            break;
        }
    }
    shutdown(s, SHUT_RDWR);
    if (!haveline) {
        if (got > 0)
            logmsg(LOG_INFO, "identd reported: =%s=",
                   escapebytes(std::string_view(answer.data(), std::min<std::size_t>(got, ANSWERSIZE - 1)))
                       .c_str());
        return -1;
    }
    logmsg(LOG_INFO, "identd reported: =%s=", escapebytes(line).c_str());
    answerline.assign(line);
    return 0;
}

}  // namespace

int identquery(int clientfd, const std::string& host, std::string& userid) {
    IdentQuery q;
    std::string line;
    if (identconnect(clientfd, host, q) == -1 || identexchange(q, line) == -1) {
        logmsg(LOG_ERR, "Unable to get user identity from identd(8)");
        return -1;
    }
    return parseidentanswer(line, userid);
}
