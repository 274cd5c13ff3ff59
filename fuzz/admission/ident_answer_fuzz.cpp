// Feeds arbitrary identd answers to the line finder and the parser: the
// line stays within the first 255 bytes, the user id within 80 characters
// and inside the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "admission/admission.h"
#include "admission/internal.h"
#include "core/core.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view received(reinterpret_cast<const char*>(data), size);
    std::string_view line = received;
    if (identanswerline(received, line) == 0) {
        if (line.size() > 255 || line.data() != received.data()) abort();
        if (line.find_first_of("\r\n") != std::string_view::npos) abort();
    }
    std::string userid;
    if (parseidentanswer(line, userid) == 0) {
        if (userid.size() > 80) abort();
        if (line.find(userid) == std::string_view::npos) abort();
        if (line.find("USERID") == std::string_view::npos) abort();
    }
    std::string safe = escapebytes(received);
    for (char c : safe)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) abort();
    return 0;
}
