// The users file: who may call, from which host, and whether identd must
// confirm the name. The file is read from the top for every caller, so an
// edit applies to the next caller without a restart.
#include "admission/admission.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "admission/internal.h"
#include "core/core.h"

namespace {

bool isblank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isprintable(char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7e;
}

// The next word of text from pos on (leading white space skipped); empty
// when none is left. pos ends behind the word.
std::string_view nextword(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && isblank(text[pos])) ++pos;
    std::size_t start = pos;
    while (pos < text.size() && !isblank(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

// A name taken from the file ends at its first byte outside the printable range.
std::string_view printablepart(std::string_view word) {
    std::size_t n = 0;
    while (n < word.size() && isprintable(word[n])) ++n;
    return word.substr(0, n);
}

// A name from the file that came out empty ("@" alone, "anna@", a word that
// starts with a byte outside the printable range) lists nobody.
bool samename(std::string_view listed, std::string_view caller) { return !listed.empty() && listed == caller; }

// The lookup's three flags and its stop rule, and where each flag was last
// set when a trace is asked for.
struct Lookup {
    bool userfound = false;
    bool hostfound = false;
    bool waiver = false;
    bool stop = false;
    UsersTrace* trace = nullptr;
};

void consider(Lookup& l, std::string_view piece, UsersPlace at, std::string_view user,
              std::string_view host) {
    UsersLine e = parseusersline(piece);
    switch (e.kind) {
        case UsersEntry::NONE: break;
        case UsersEntry::HOST:
            if (l.hostfound) break;
            l.hostfound = samename(e.host, host);
            l.waiver = e.unsecure;
            if (l.trace != nullptr) {
                l.trace->waiver = at;
                if (l.hostfound) l.trace->host = at;
            }
            break;
        case UsersEntry::PAIR:
            if (samename(e.user, user) && samename(e.host, host)) {
                l.userfound = l.hostfound = true;
                l.waiver = e.unsecure;
                l.stop = true;
                if (l.trace != nullptr) l.trace->user = l.trace->host = l.trace->waiver = at;
            }
            break;
        case UsersEntry::USER:
            if (l.userfound) break;
            l.userfound = samename(e.user, user);
            if (l.trace != nullptr && l.userfound) l.trace->user = at;
            break;
    }
}

int verdict(const Lookup& l) {
    if (l.userfound && l.hostfound) return l.waiver ? 1 : 0;
    return -1;
}

// Cuts a byte source into pieces the way the file is read: up to and
// including a newline, at most USERSPIECE characters at a time. fill(buf, n)
// returns the count of bytes it put in buf, 0 at the end, -1 on error (which
// ends the reading like the end of the file).
template <typename Fill>
struct PieceReader {
    Fill fill;
    std::array<char, 4096> buf{};
    std::size_t have = 0, at = 0;
    bool ended = false;
    std::array<char, USERSPIECE> piece{};
    UsersPlace next{1, 0};

    explicit PieceReader(Fill f) : fill(f) {}

    // The next piece and its place; false at the end of the source.
    bool read(std::string_view& text, UsersPlace& place) {
        std::size_t n = 0;
        bool lineend = false;
        while (n < piece.size()) {
            if (at == have) {
                if (ended) break;
                long got = fill(buf.data(), buf.size());
                if (got <= 0) {
                    ended = true;
                    break;
                }
                have = static_cast<std::size_t>(got);
                at = 0;
            }
            char c = buf[at++];
            piece[n++] = c;
            if (c == '\n') {
                lineend = true;
                break;
            }
        }
        if (n == 0) return false;
        place = next;
        next = lineend ? UsersPlace{next.line + 1, 0} : UsersPlace{next.line, next.part + 1};
        text = std::string_view(piece.data(), n);
        // The line is handled as a C string: a NUL ends what counts of it.
        std::size_t nul = text.find('\0');
        if (nul != std::string_view::npos) text = text.substr(0, nul);
        return true;
    }
};

// The lookup itself, for lookupuser and its explaining variants alike.
template <typename Fill>
int decide(Fill fill, std::string_view user, std::string_view host, UsersTrace* trace) {
    Lookup l;
    l.trace = trace;
    if (trace != nullptr) *trace = UsersTrace{};
    PieceReader<Fill> reader(fill);
    std::string_view text;
    UsersPlace place;
    for (;;) {
        if (l.userfound && l.hostfound) break;
        if (!reader.read(text, place)) break;
        consider(l, text, place, user, host);
        if (l.stop) break;
    }
    if (trace != nullptr && l.userfound && l.hostfound) trace->stop = place;
    return verdict(l);
}

// Reads a descriptor from offset 0 by explicit offsets, never moving (or
// depending on) a file position that other processes share.
int decidefromfd(int fd, std::string_view user, std::string_view host, UsersTrace* trace) {
    off_t offset = 0;
    auto fill = [&](char* b, std::size_t n) -> long {
        for (;;) {
            ssize_t r = pread(fd, b, n, offset);
            if (r > 0) offset += r;
            if (r >= 0) return r;
            if (errno != EINTR) return -1;
            checkpending();
        }
    };
    return decide(fill, user, host, trace);
}

// A fill over text held in memory.
auto textfill(std::string_view filetext) {
    return [filetext, at = std::size_t{0}](char* b, std::size_t n) mutable -> long {
        std::size_t k = std::min(n, filetext.size() - at);
        memcpy(b, filetext.data() + at, k);
        at += k;
        return static_cast<long>(k);
    };
}

int lookup(const char* usersfile, FILE* usersstream, std::string_view user, std::string_view host,
           UsersTrace* trace) {
    if (trace != nullptr) *trace = UsersTrace{};
    if (usersstream == nullptr) return -1;
    // A fresh descriptor sees the file now at the path, also when an editor
    // wrote a new file and renamed it over the old one. Only a regular file
    // is taken, so a path that became a FIFO cannot block the lookup.
    if (usersfile != nullptr && usersfile[0] != '\0') {
        Fd fd{open(usersfile, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        struct stat st {};
        if (fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
            return decidefromfd(fd.get(), user, host, trace);
    }
    return decidefromfd(fileno(usersstream), user, host, trace);
}

}  // namespace

UsersLine parseusersline(std::string_view piece) {
    UsersLine e;
    std::size_t pos = 0;
    std::string_view first = nextword(piece, pos);
    std::string_view second = nextword(piece, pos);
    if (first.empty() || first[0] == '#') return e;
    e.second = second;
    if (second.size() > 10) second = second.substr(0, 10);
    e.unsecure = (second == "UNSECURE");

    if (first[0] == '@') {
        e.kind = UsersEntry::HOST;
        e.host = first.substr(1);
        return e;
    }
    std::size_t n = 0;
    while (n < first.size() && isprintable(first[n]) && first[n] != '@') ++n;
    if (n < first.size() && first[n] == '@') {
        e.kind = UsersEntry::PAIR;
        e.user = first.substr(0, n);
        e.host = printablepart(first.substr(n + 1));
    } else {
        e.kind = UsersEntry::USER;
        e.user = first.substr(0, n);
        e.unsecure = false;  // a waiver on a user entry has no effect
    }
    return e;
}

int lookupusertext(std::string_view filetext, std::string_view user, std::string_view host) {
    return decide(textfill(filetext), user, host, nullptr);
}

int explainusertext(std::string_view filetext, std::string_view user, std::string_view host,
                    UsersTrace& trace) {
    return decide(textfill(filetext), user, host, &trace);
}

int lookupuser(const char* usersfile, FILE* usersstream, std::string_view user, std::string_view host) {
    return lookup(usersfile, usersstream, user, host, nullptr);
}

int explainuser(const char* usersfile, FILE* usersstream, std::string_view user, std::string_view host,
                UsersTrace& trace) {
    return lookup(usersfile, usersstream, user, host, &trace);
}

bool admitsnobody(std::string_view filetext) {
    bool users = false, hosts = false;
    for (const UsersPiece& piece : userspieces(filetext)) {
        UsersLine e = parseusersline(piece.text);
        bool user = !e.user.empty(), host = !e.host.empty();
        if (e.kind == UsersEntry::PAIR && user && host) return false;
        if (e.kind == UsersEntry::USER) users = users || user;
        if (e.kind == UsersEntry::HOST) hosts = hosts || host;
    }
    return !(users && hosts);
}

void warnifadmitsnobody(const char* usersfile, FILE* usersstream) {
    if (usersstream == nullptr) return;
    // The file's start is enough to find an entry; a file that big without
    // one is not worth the warning's certainty.
    constexpr std::size_t MOSTREAD = 1 << 20;
    std::string text;
    std::array<char, 4096> buf;
    int fd = fileno(usersstream);
    for (off_t at = 0; text.size() < MOSTREAD;) {
        ssize_t n = pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf.data(), static_cast<std::size_t>(n));
        at += n;
    }
    if (text.size() < MOSTREAD && admitsnobody(text))
        logmsg(LOG_NOTICE, "users file %s admits nobody: every caller is refused until it lists who may call",
               usersfile);
}

std::vector<UsersPiece> userspieces(std::string_view filetext) {
    std::vector<UsersPiece> pieces;
    PieceReader reader(textfill(filetext));
    std::string_view text;
    UsersPlace place;
    while (reader.read(text, place)) pieces.push_back(UsersPiece{std::string(text), place});
    return pieces;
}
