// Feeds arbitrary users files to the lookup: the verdict is always one of
// the three, a piece's views stay inside the piece, and the reading of the
// file cannot run past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "admission/admission.h"
#include "admission/internal.h"
#include "core/core.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first bytes, up to a NUL, name the caller's user; the rest is the file.
    std::size_t nul = text.find('\0');
    std::string_view user = nul == std::string_view::npos ? std::string_view{} : text.substr(0, nul);
    std::string_view file = nul == std::string_view::npos ? text : text.substr(nul + 1);

    int r = lookupusertext(file, user, "pc7");
    if (r < -1 || r > 1) abort();

    std::string_view piece = file.substr(0, USERSPIECE);
    UsersLine e = parseusersline(piece);
    auto inside = [&](std::string_view v) {
        return v.empty() || (v.data() >= piece.data() && v.data() + v.size() <= piece.data() + piece.size());
    };
    if (!inside(e.user) || !inside(e.host)) abort();
    if (e.kind == UsersEntry::USER && e.unsecure) abort();
    return 0;
}
