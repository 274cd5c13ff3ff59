// The service's answers to keys.
#include "answer.h"

namespace modemsim {

namespace {

constexpr char SS2 = 0x19;
constexpr char APB = 0x08, APF = 0x09, APD = 0x0a, APU = 0x0b;

bool echoed(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u <= 0x7e) || c == APB || c == APF || c == APD || c == APU;
}

// The page a command's digits name, or null.
const std::string* named(const std::string& number, const std::vector<std::string>& pages) {
    if (number.empty()) return nullptr;
    std::size_t n = std::stoul(number);
    return n >= 1 && n <= pages.size() ? &pages[n - 1] : nullptr;
}

}  // namespace

std::string answerkeys(KeyAnswer& state, std::string_view typed,
                       const std::vector<std::string>& pages) {
    std::string out;
    for (char c : typed) {
        if (!state.partial.empty()) {
            state.partial.push_back(c);
            // SS2, a mark, then the letter: three bytes; SS2 and a sign: two.
            unsigned char mark = static_cast<unsigned char>(state.partial[1]);
            std::size_t whole = (mark >= 0x41 && mark <= 0x4f) ? 3 : 2;
            if (state.partial.size() == whole) {
                out += state.partial;
                state.partial.clear();
            }
            continue;
        }
        if (c == INI) {
            state.incommand = true;
            state.number.clear();
            out += '*';
        } else if (c == TER) {
            const std::string* page = state.incommand ? named(state.number, pages) : nullptr;
            out += page != nullptr ? *page : std::string("\r\n");
            state.incommand = false;
            state.number.clear();
        } else if (state.incommand && c >= '0' && c <= '9') {
            if (state.number.size() < COMMANDDIGITS) state.number.push_back(c);
            out += c;
        } else if (c == SS2) {
            state.partial.push_back(c);
        } else if (echoed(c)) {
            // Anything but a digit ends a command: *12a# is no page.
            state.incommand = false;
            state.number.clear();
            out += c;
        }
    }
    return out;
}

}  // namespace modemsim
