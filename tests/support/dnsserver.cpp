// The test's DNS responder: see dnsserver.h.
#include "support/dnsserver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/netns.h"

namespace morvextest {

namespace {

constexpr std::uint16_t CLASSIN = 1;
constexpr int NXDOMAIN = 3;

// Names compare case-insensitively and with or without one final dot: "Host.Example." and
// "host.example" both give "host.example".
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

void put16(std::string& out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

// Reads a big-endian 16-bit field at byte at; the caller ensures at + 1 lies within b.
unsigned get16(std::string_view b, std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(b[at])) << 8 |
           static_cast<unsigned char>(b[at + 1]);
}

// A name in wire form ("\3www\7example\0"); false when a label is empty or
// too long.
bool putname(std::string& out, std::string_view name) {
    // An empty name writes only the terminating zero byte. A leading dot or "a..b" yields an empty
    // label and fails; one trailing dot ends the loop normally.
    while (!name.empty()) {
        std::size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63) return false;
        out += static_cast<char>(label.size());
        out.append(label);
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    }
    out += '\0';
    return true;
}

std::string typetext(unsigned type) {
    switch (type) {
    case 1: return "A";
    case 12: return "PTR";
    case 28: return "AAAA";
    }
    // Types not listed show as TYPE and the number: 65 gives TYPE65.
    return "TYPE" + std::to_string(type);
}

}  // namespace

DnsTable& DnsTable::address(const std::string& name, const std::string& addr) {
    in6_addr a6{};
    // Any text that does not parse as IPv6 is filed as A, even text that is no address; dnsanswer
    // later skips such a record.
    DnsType type = inet_pton(AF_INET6, addr.c_str(), &a6) == 1 ? DnsType::AAAA : DnsType::A;
    records.push_back({name, type, addr});
    return *this;
}

DnsTable& DnsTable::pointer(const std::string& addr, const std::string& name) {
    records.push_back({reversename(addr), DnsType::PTR, name});
    return *this;
}

std::string reversename(const std::string& addr) {
    unsigned char b[16];
    std::string out;
    if (inet_pton(AF_INET, addr.c_str(), b) == 1) {
        for (int i = 3; i >= 0; --i) out += std::to_string(b[i]) + ".";
        return out + "in-addr.arpa";
    }
    if (inet_pton(AF_INET6, addr.c_str(), b) == 1) {
        const char* hex = "0123456789abcdef";
        // Nibbles are written low first, starting from the last byte: a final byte 0x1f adds
        // "f.1." first, and 32 nibbles precede ip6.arpa.
        for (int i = 15; i >= 0; --i) {
            out += hex[b[i] & 0xf];
            out += '.';
            out += hex[b[i] >> 4];
            out += '.';
        }
        return out + "ip6.arpa";
    }
    return "";
}

std::string dnsanswer(const DnsTable& table, std::string_view query, std::string* seen) {
    // Header: id, flags, one question, no answers of its own.
    if (query.size() < 12 || (query[2] & 0x80) != 0 || (query[2] & 0x78) != 0 ||
        get16(query, 4) != 1)
        return "";
    std::string name;
    std::size_t at = 12;
    // Labels are read up to the zero length byte. A length above 63 (as a compression pointer
    // would be), a label running past the end, or a name over 253 characters leaves the datagram
    // unanswered.
    for (;;) {
        if (at >= query.size()) return "";
        auto len = static_cast<unsigned char>(query[at]);
        if (len == 0) break;
        if (len > 63 || at + 1 + len > query.size() || name.size() + len > 253) return "";
        if (!name.empty()) name += '.';
        name.append(query.substr(at + 1, len));
        at += 1 + len;
    }
    // Steps past the zero byte; the type and class follow as two 16-bit fields.
    ++at;
    if (at + 4 > query.size()) return "";
    unsigned qtype = get16(query, at);
    unsigned qclass = get16(query, at + 2);
    std::size_t questionend = at + 4;
    // seen is filled before the silent check, so ignored names are still recorded, and the server
    // logs them as unanswered.
    if (seen != nullptr) *seen = typetext(qtype) + " " + lower(name);
    std::string key = lower(name);
    for (const auto& s : table.silent)
        if (lower(s) == key) return "";

    std::vector<const DnsRecord*> answers;
    bool known = false;
    // Any record with the name sets known, whatever its type. So a known name asked for a type it
    // lacks, or in another class, gets no error and no answers; only unknown names get NXDOMAIN.
    for (const auto& r : table.records) {
        if (lower(r.name) != key) continue;
        known = true;
        if (qclass == CLASSIN && static_cast<unsigned>(r.type) == qtype) answers.push_back(&r);
    }
    // The reply starts with the query's id so the resolver can match it.
    std::string out(query.substr(0, 2));
    // A response, authoritative, recursion as asked and available.
    out += static_cast<char>(0x84 | (query[2] & 0x01));
    // The fourth byte carries recursion available, plus response code NXDOMAIN only when no record
    // has the name.
    out += static_cast<char>(0x80 | (known ? 0 : NXDOMAIN));
    put16(out, 1);
    // The answer count is written as 0 here and patched at countat once it is known which records
    // encode.
    std::size_t countat = out.size();
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // The question is echoed as it came, from byte 12 through its class.
    out.append(query.substr(12, questionend - 12));
    unsigned count = 0;
    for (const DnsRecord* r : answers) {
        std::string rdata;
        if (r->type == DnsType::A || r->type == DnsType::AAAA) {
            unsigned char b[16];
            int family = r->type == DnsType::A ? AF_INET : AF_INET6;
            // Records whose value does not parse for their type, and PTR names that putname
            // rejects, are skipped and not counted: three matches with one bad address give a
            // count of 2.
            if (inet_pton(family, r->value.c_str(), b) != 1) continue;
            rdata.assign(reinterpret_cast<char*>(b), family == AF_INET ? 4 : 16);
        } else if (!putname(rdata, lower(r->value))) {
            continue;
        }
        // 0xc00c is a pointer to offset 12, where the echoed question's name begins, so the name
        // is not written again.
        put16(out, 0xc00c);  // the question's name
        put16(out, static_cast<unsigned>(r->type));
        put16(out, CLASSIN);
        // The 32-bit TTL is written as two halves, 0 then 60, giving 60 seconds.
        put16(out, 0);
        put16(out, 60);  // TTL
        put16(out, static_cast<unsigned>(rdata.size()));
        out += rdata;
        ++count;
    }
    out[countat] = static_cast<char>(count >> 8);
    out[countat + 1] = static_cast<char>(count & 0xff);
    return out;
}

struct DnsServer::State {
    DnsTable table;
    int sock = -1;
    int wake[2] = {-1, -1};
    std::string logpath;
    std::thread thread;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> seen;

    // Runs until the wake pipe has a byte. table is read without the lock because start sets it
    // before the thread exists and nothing changes it while the thread runs.
    void run() {
        char buf[1500];
        for (;;) {
            pollfd p[2] = {{wake[0], POLLIN, 0}, {sock, POLLIN, 0}};
            if (poll(p, 2, -1) == -1 && errno != EINTR) return;
            // Any event on the wake pipe ends the loop, even with a query waiting.
            if (p[0].revents != 0) return;
            if (!(p[1].revents & POLLIN)) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            // At most 1500 bytes are read. from keeps the sender so the reply goes back to it.
            ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            std::string query;
            std::string reply =
                dnsanswer(table, std::string_view(buf, static_cast<std::size_t>(n)), &query);
            if (!query.empty()) {
                // The log file is opened and closed for each query, so a reader sees every line as
                // soon as it is written.
                if (!logpath.empty()) {
                    if (FILE* f = fopen(logpath.c_str(), "a")) {
                        fprintf(f, "%s%s\n", query.c_str(), reply.empty() ? " (unanswered)" : "");
                        fclose(f);
                    }
                }
                // The query is recorded and waiters are woken before the reply is sent, so
                // waitquery can return before the client has its answer.
                std::lock_guard<std::mutex> g(mu);
                seen.push_back(query);
                cv.notify_all();
            }
            if (!reply.empty())
                sendto(sock, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
};

DnsServer::DnsServer() : s_(std::make_unique<State>()) {}

DnsServer::~DnsServer() { stop(); }

int DnsServer::start(const DnsTable& table, const std::string& address, int port,
                     const std::string& logpath) {
    State& st = *s_;
    // Fails with EBUSY while running. stop sets sock back to -1, so a stopped server can be
    // started again.
    if (st.sock != -1) {
        errno = EBUSY;
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!numericaddress(address, port, ss, len)) {
        errno = EINVAL;
        return -1;
    }
    st.sock = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (st.sock == -1) return -1;
    // On a failed bind or pipe the socket is closed, and errno is kept from the failing call.
    if (bind(st.sock, reinterpret_cast<sockaddr*>(&ss), len) == -1 ||
        pipe2(st.wake, O_CLOEXEC) == -1) {
        int e = errno;
        close(st.sock);
        st.sock = -1;
        errno = e;
        return -1;
    }
    st.table = table;
    st.logpath = logpath;
    // The thread holds a reference to State, which lives behind s_ and so keeps one address for
    // the server's lifetime.
    st.thread = std::thread([&st] { st.run(); });
    return 0;
}

std::vector<std::string> DnsServer::queries() const {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->seen;
}

int DnsServer::count(const std::string& query) const {
    std::lock_guard<std::mutex> g(s_->mu);
    // Counts exact matches only: "A host" counts neither "AAAA host" nor "A host.example".
    return static_cast<int>(std::count(s_->seen.begin(), s_->seen.end(), query));
}

bool DnsServer::waitquery(const std::string& query, int timeoutms) const {
    std::unique_lock<std::mutex> g(s_->mu);
    // The predicate is checked before waiting, so a query already seen returns true at once.
    // Returns false once timeoutms passes without it.
    return s_->cv.wait_for(g, std::chrono::milliseconds(timeoutms), [&] {
        return std::find(s_->seen.begin(), s_->seen.end(), query) != s_->seen.end();
    });
}

void DnsServer::stop() {
    State& st = *s_;
    // Does nothing when not started, so the destructor after an explicit stop, or a second stop,
    // changes nothing.
    if (st.sock == -1) return;
    char b = 1;
    // One byte on the wake pipe ends the thread's poll. The thread is joined before the
    // descriptors close, so it never polls a closed one.
    ssize_t w = write(st.wake[1], &b, 1);
    (void)w;
    if (st.thread.joinable()) st.thread.join();
    close(st.sock);
    close(st.wake[0]);
    close(st.wake[1]);
    st.sock = st.wake[0] = st.wake[1] = -1;
}

}  // namespace morvextest
