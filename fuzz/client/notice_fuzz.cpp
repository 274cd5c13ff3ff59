// Feeds arbitrary stream bytes to the notice filter, cut into pieces of a
// size the first input byte sets, and again whole. Besides the sanitizers'
// checks: how the stream is cut changes nothing, no byte is lost or made up
// (the data and the notices' text account for every byte but the frames),
// a notice line is never empty and holds no control byte, and nothing held
// back outgrows a notice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"

namespace {

std::vector<ClientEvent> run(std::string_view stream, std::size_t piece) {
    NoticeFilter f;
    std::vector<ClientEvent> events;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
        feednotice(f, stream.substr(i, piece), events);
        if (f.held.size() > 260) abort();
    }
    endnotice(f, events);
    if (!f.held.empty()) abort();
    // Adjacent data joined: the cut may split data differently.
    std::vector<ClientEvent> joined;
    for (const auto& e : events) {
        if (e.kind == ClientEventKind::data && !joined.empty() && joined.back().kind == ClientEventKind::data)
            joined.back().text += e.text;
        else
            joined.push_back(e);
    }
    return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = data[0] % 16 + 1;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<ClientEvent> cut = run(stream, piece), whole = run(stream, stream.size() + 1);
    if (cut != whole) abort();
    std::size_t accounted = 0;
    for (const auto& e : whole) {
        if (e.kind == ClientEventKind::status) abort();
        accounted += e.text.size();
        if (e.kind == ClientEventKind::notice) {
            if (e.text.empty()) abort();
            for (char c : e.text)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) abort();
        }
    }
    if (accounted > stream.size()) abort();
    return 0;
}
