// Test input written readably: hexadecimal bytes and 'quoted text'
// separated by blanks, as in bytes("1F 41 41 87 'Hello'").
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace cepttest {

inline std::string bytes(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
        } else if (text[i] == '\'') {
            std::size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos) abort();
            out.append(text.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            out.push_back(static_cast<char>(std::strtoul(std::string(text.substr(i, 2)).c_str(), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

}  // namespace cepttest
