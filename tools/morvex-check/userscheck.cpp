// morvex-check's reading of a users file: the decision for one caller in
// words, and the entries that can never take effect. The pieces, the entry
// parser and the lookup are the daemon's own; only the words are made here.
#include "userscheck.h"

#include <cstdio>

#include "core/core.h"

namespace {

// Two places are the same piece only when both the line and the part within a long line agree.
bool sameplace(UsersPlace a, UsersPlace b) { return a.line == b.line && a.part == b.part; }

bool isprintable(char c) {
    // Going through unsigned char keeps bytes above 0x7f from turning negative, so they fall
    // outside the range as well.
    auto b = static_cast<unsigned char>(c);
    // The range leaves out the space and every control byte, so a name holding one counts as not
    // printable.
    return b >= 0x21 && b <= 0x7e;
}

bool allprintable(std::string_view s) {
    for (char c : s)
        if (!isprintable(c)) return false;
    return true;
}

// Only ASCII letters change case, with no locale involved, so the waiver test below behaves the
// same everywhere.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether the word begins with "UNSECURE" in any case.
bool lookslikewaiver(std::string_view word) {
    constexpr std::string_view waiver = "UNSECURE";
    // Only the first eight characters are compared, so "unsecured" or "UNSECURE2" also counts as
    // looking like the waiver, and checkwaiverword decides which case it is.
    if (word.size() < waiver.size()) return false;
    for (std::size_t i = 0; i < waiver.size(); ++i)
        if (upper(word[i]) != waiver[i]) return false;
    return true;
}

// The first word of a piece (what the administrator wrote as the entry).
std::string_view firstword(std::string_view text) {
    // The same six bytes that isspace accepts in the C locale, written out so the locale plays no
    // part.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    std::size_t a = 0;
    while (a < text.size() && blank(text[a])) ++a;
    std::size_t b = a;
    while (b < text.size() && !blank(text[b])) ++b;
    // With no word at all, a == b == size and an empty view comes back.
    return text.substr(a, b - a);
}

std::string quoted(std::string_view s) { return "'" + escapebytes(s, Escape::NAMED) + "'"; }

// A second word that is meant as the waiver but is not it.
void checkwaiverword(const UsersLine& e, std::string& out) {
    // Nothing is said when the entry already carries the waiver or the word looks nothing like it.
    if (e.unsecure || !lookslikewaiver(e.second)) return;
    std::string_view cut = e.second.substr(0, std::min<std::size_t>(e.second.size(), 10));
    // The cases in order: the wrong letter case ("Unsecure"); the right capitals with more than 10
    // characters, so "UNSECURE_OK1" shows as 'UNSECURE_O'; or 9 to 10 characters in capitals, such
    // as "UNSECURED".
    if (e.second.substr(0, 8) != "UNSECURE")
        out = quoted(e.second) + " is not the waiver: the word is UNSECURE, in capitals";
    else if (e.second.size() > 10)
        out = quoted(e.second) + " is read as " + quoted(cut) +
              " (a second word counts up to 10 characters): not the waiver";
    else
        out = quoted(e.second) + " is not the waiver: only the word UNSECURE is";
}

// A linear search; nullptr when no piece sits at that place, and the caller then prints the place
// alone.
const UsersPiece* pieceat(const std::vector<UsersPiece>& pieces, UsersPlace place) {
    for (const UsersPiece& p : pieces)
        if (sameplace(p.place, place)) return &p;
    return nullptr;
}

// "line 3: anna@pc7 UNSECURE" with the piece's text, trimmed.
std::string placewithtext(const std::vector<UsersPiece>& pieces, UsersPlace place) {
    std::string s = placetext(place);
    if (const UsersPiece* p = pieceat(pieces, place)) {
        std::string_view t = p->text;
        // Trailing line ends and blanks, then leading blanks, are cut so the quoted entry looks
        // the way it was written.
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t'))
            t.remove_suffix(1);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        s += ": " + escapebytes(t, Escape::NAMED);
    }
    return s;
}

}  // namespace

std::string placetext(UsersPlace place) {
    std::string s = "line " + std::to_string(place.line);
    // Parts count from 0, so part p starts at character p*USERSPIECE+1, counting from 1; part 0
    // needs no character position.
    if (place.part > 0)
        s += " (from character " + std::to_string(place.part * static_cast<int>(USERSPIECE) + 1) + ")";
    return s;
}

std::vector<UsersWarning> userswarnings(std::string_view filetext) {
    std::vector<UsersWarning> warnings;
    // Each piece is parsed by the daemon's own parser, so a warning matches how the daemon reads
    // that very piece.
    std::vector<UsersPiece> pieces = userspieces(filetext);
    auto warn = [&](UsersPlace place, std::string text) { warnings.push_back({place, std::move(text)}); };

    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const UsersPiece& p = pieces[i];
        UsersLine e = parseusersline(p.text);
        std::string_view word = firstword(p.text);
        // A later piece of a long line that still holds a word is taken as a line of its own; a
        // blank one says nothing.
        if (p.place.part > 0 && !word.empty())
            warn(p.place, "the line is longer than " + std::to_string(USERSPIECE) +
                              " characters: from here on it is read as a line of its own" +
                              (e.kind == UsersEntry::NONE ? std::string(" (a comment)")
                                                          : ", the entry " + quoted(word)));
        std::string waiverword;
        switch (e.kind) {
            case UsersEntry::NONE: break;
            case UsersEntry::USER:
                // An empty user with a word in front means the parser stopped at the first byte; a
                // shorter one means it stopped partway through.
                if (e.user.empty())
                    warn(p.place, quoted(word) + " lists nobody: it begins with a byte outside the printable range");
                else if (e.user.size() < word.size())
                    warn(p.place, quoted(word) + " is read as the user entry " + quoted(e.user) +
                                      ": a name ends at the first byte outside the printable range");
                // The second word is cut to 10 characters here to match the limit named in
                // checkwaiverword's message.
                if (lookslikewaiver(e.second.substr(0, std::min<std::size_t>(e.second.size(), 10))))
                    warn(p.place, quoted(e.second) +
                                      " on a user entry has no effect: only a host entry (@host) or a "
                                      "pair entry (user@host) waives the identd check");
                break;
            case UsersEntry::HOST: {
                if (e.host.empty())
                    warn(p.place, "'@' alone names no host: it matches no caller");
                else if (!allprintable(e.host))
                    warn(p.place, "the host name " + quoted(e.host) +
                                      " holds a byte outside the printable range: it matches no caller");
                checkwaiverword(e, waiverword);
                if (!waiverword.empty()) warn(p.place, waiverword);
                // An empty host matches nobody, so no search for an earlier duplicate is made.
                if (e.host.empty()) break;
                // The first host entry that names the host sets host found;
                // a later one for the same host is never read for it.
                for (std::size_t j = 0; j < i; ++j) {
                    // Earlier pieces are parsed again for every host entry, which makes the work
                    // grow with the square of the number of host entries.
                    UsersLine earlier = parseusersline(pieces[j].text);
                    if (earlier.kind == UsersEntry::HOST && earlier.host == e.host) {
                        warn(p.place, quoted(word) + " never takes effect: " + placetext(pieces[j].place) +
                                          " names the same host and decides for it");
                        break;
                    }
                }
                break;
            }
            case UsersEntry::PAIR: {
                if (e.host.empty()) {
                    warn(p.place, quoted(word) + " names no host: it matches no caller");
                    break;
                }
                // The parsed host is compared with everything in the word after "user@"; a shorter
                // host shows the parse stopped at a byte that is not printable.
                std::string_view afterat = word.substr(e.user.size() + 1);
                if (e.host.size() < afterat.size())
                    warn(p.place, quoted(word) + " is read with the host part " + quoted(e.host) +
                                      ": a name ends at the first byte outside the printable range");
                // For "a@b@c" the user is 'a' and the host 'b@c', a name no real caller can have.
                if (e.host.find('@') != std::string_view::npos)
                    warn(p.place, quoted(word) + " has the user part " + quoted(e.user) +
                                      " and the host part " + quoted(e.host) + ", which no host is called");
                checkwaiverword(e, waiverword);
                if (!waiverword.empty()) warn(p.place, waiverword);
                // Whether the lookup for this very caller ever reaches the
                // entry: it stops as soon as the user and the host are found.
                UsersTrace trace;
                std::string user(e.user), host(e.host);
                // The real lookup for this entry's own user and host: if both the user and the
                // host were found here, the entry takes effect and no warning is given.
                explainusertext(filetext, user, host, trace);
                if (sameplace(trace.user, p.place) && sameplace(trace.host, p.place)) break;
                std::string who = escapebytes(user, Escape::NAMED) + " from " + escapebytes(host, Escape::NAMED);
                // Both found at one other place means an earlier pair entry decided for this
                // caller; otherwise separate user and host entries ended the search first.
                if (sameplace(trace.user, trace.host))
                    warn(p.place, quoted(word) + " never takes effect: the pair entry on " +
                                      placetext(trace.user) + " decides for " + who + " first");
                else
                    warn(p.place, quoted(word) + " never takes effect: for " + who +
                                      " the search stops at " + placetext(trace.stop) +
                                      " (the user is listed on " + placetext(trace.user) + ", the host on " +
                                      placetext(trace.host) + ")");
                break;
            }
        }
    }
    return warnings;
}

std::string explaindecision(std::string_view filetext, std::string_view user, std::string_view host,
                            int result, const UsersTrace& trace) {
    std::vector<UsersPiece> pieces = userspieces(filetext);
    std::string u = escapebytes(user, Escape::NAMED), h = escapebytes(host, Escape::NAMED);
    std::string out = u + " from " + h + ": ";
    // The lookup result comes in three ways: 1 admits without identd, 0 admits once identd agrees,
    // and anything negative refuses.
    if (result == 1)
        out += "admitted without identd";
    else if (result == 0)
        out += "admitted after identd confirms the user name";
    else
        out += "refused";
    out += " (lookup result " + std::to_string(result) + ")\n";

    out += "  user " + u + ": ";
    out += trace.user.line != 0 ? "listed on " + placewithtext(pieces, trace.user) : std::string("not listed");
    out += "\n  host " + h + ": ";
    out += trace.host.line != 0 ? "listed on " + placewithtext(pieces, trace.host) : std::string("not listed");
    out += "\n";
    // The waiver line is reported only for an admission, since a refusal never reaches the identd
    // question.
    if (result >= 0) {
        if (result == 1)
            out += "  identd: waived by UNSECURE on " + placetext(trace.waiver) + "\n";
        else
            out += "  identd: required (" + placetext(trace.waiver) + " does not say UNSECURE)\n";
    }
    // A stop place is printed only when the trace recorded one, that is, when its line is not 0.
    if (trace.stop.line != 0) out += "  the search stopped after " + placetext(trace.stop) + "\n";
    return out;
}

std::string explainaddress(const SocketEnd& end, const HostName& host) {
    std::string out = "address " + addresstext(end) + ": ";
    std::string name = quoted(host.name);
    const std::string refused = "refused as \"error getting callers name !\"";
    switch (host.check) {
        // Only a name whose forward lookup gives the address back counts; the three other cases
        // share the daemon's refusal text.
        case HostCheck::NAMED: return out + "named " + name + " (its forward lookup gives the address back)\n";
        case HostCheck::NONAME: return out + refused + ": the reverse lookup finds no name\n";
        case HostCheck::MISMATCH:
            return out + refused + ": it claims the host name " + name +
                   ", whose forward lookup does not give it back\n";
        case HostCheck::FAILED:
            return out + refused + ": it claims the host name " + name + ", whose forward lookup failed: " +
                   host.error + "\n";
    }
    // Reached only if host.check holds a value none of the cases name; the address is printed with
    // nothing after it.
    return out + "\n";
}
