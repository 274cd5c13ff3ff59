// The keys a person types, as a decoder sends them to the service.
#include "cept/cept.h"

#include "cept/internal.h"

namespace cept {

namespace {

constexpr char INI = 0x13, TER = 0x1C, SS2 = 0x19;
constexpr char APB = 0x08, APF = 0x09, APD = 0x0A, APU = 0x0B;
constexpr std::size_t PENDINGMAX = 16;

// The code point of a whole UTF-8 character at the start of s, its length
// in n; 0 when s holds only the start of one, -1 when it is not UTF-8.
long decodeutf8(std::string_view s, std::size_t& n) {
    auto b = static_cast<unsigned char>(s[0]);
    n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || b >= 0xF8) return -1;
    if (s.size() < n) return 0;
    long c = b & (0x3F >> (n - 1));
    for (std::size_t i = 1; i < n; ++i) {
        auto t = static_cast<unsigned char>(s[i]);
        if ((t & 0xC0) != 0x80) return -1;
        c = (c << 6) | (t & 0x3F);
    }
    return c;
}

// A character typed that is not ASCII: a letter with a mark as the mark and
// the letter, a sign of the supplementary set as its code, both after SS2.
void nonascii(long c, std::string& out) {
    for (const Composed& k : COMPOSED) {
        if (static_cast<long>(k.letter) == c) {
            out += {SS2, static_cast<char>(k.mark), k.base};
            return;
        }
    }
    for (std::size_t code = 0x21; code < 0x80; ++code) {
        if (code >= 0x40 && code <= 0x4F) continue;  // the marks
        if (static_cast<long>(SUPPLEMENTARY[code - 0x20]) == c) {
            out += {SS2, static_cast<char>(code)};
            return;
        }
    }
}

}  // namespace

Keys readkeys(KeyReader& reader, std::string_view typed) {
    Keys keys;
    std::string in = reader.pending;
    in.append(typed);
    reader.pending.clear();
    std::string_view s = in;
    while (!s.empty()) {
        auto b = static_cast<unsigned char>(s[0]);
        std::size_t used = 1;
        if (b == 0x03 || b == 0x1D) {
            keys.leave = true;
            return keys;
        } else if (b == 0x12) {
            ++keys.reveals;
        } else if (b == '*') {
            keys.tosend.push_back(INI);
        } else if (b == '#' || b == '\r' || b == '\n') {
            keys.tosend.push_back(TER);
        } else if (b == 0x7F || b == 0x08) {
            keys.tosend.push_back(APB);
        } else if (b == 0x1B) {
            // A cursor key (ESC [ A or ESC O A); other sequences are dropped,
            // a lone ESC too.
            if (s.size() == 1) break;
            if (s[1] != '[' && s[1] != 'O') {
                s.remove_prefix(1);
                continue;
            }
            std::size_t end = 2;
            while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x40) ++end;
            if (end == s.size()) break;
            used = end + 1;
            switch (s[end]) {
            case 'A': keys.tosend.push_back(APU); break;
            case 'B': keys.tosend.push_back(APD); break;
            case 'C': keys.tosend.push_back(APF); break;
            case 'D': keys.tosend.push_back(APB); break;
            default: break;
            }
        } else if (b >= 0x20 && b < 0x7F) {
            keys.tosend.push_back(static_cast<char>(b));
        } else if (b >= 0x80) {
            std::size_t n = 0;
            long c = decodeutf8(s, n);
            if (c == 0) break;
            if (c > 0) {
                used = n;
                nonascii(c, keys.tosend);
            }
        }
        s.remove_prefix(used);
    }
    // What is left is the start of a key still to come.
    if (s.size() <= PENDINGMAX) reader.pending = s;
    return keys;
}

}  // namespace cept
