// Notices in the ordinary stream: the frame the daemon writes them in, told
// apart from page data byte by byte.
#include "client.h"

namespace {

// The daemon writes a notice's text part in one write of at most 255 bytes:
// the three frame bytes, the text and its line ends.
constexpr std::size_t TEXTPARTMAX = 255;

enum class Shape { partial, notice, data };

// Bytes a notice's text may hold: printable ASCII and the upper half of
// Latin-1. Control bytes (the stuff of videotex pages) end the candidate.
bool istext(unsigned char c) { return (c >= 0x20 && c <= 0x7e) || c >= 0xa0; }

// What h is: the start of a notice (partial), a whole notice, or data.
// lines receives the text lines; textdone tells whether a partial notice
// has a complete text part (at least one line, the closing part not yet
// all there).
Shape shape(std::string_view h, std::vector<std::string>& lines, bool& textdone) {
    lines.clear();
    textdone = false;
    if (h.size() <= NOTICESTART.size())
        return NOTICESTART.substr(0, h.size()) == h ? Shape::partial : Shape::data;
    if (h.substr(0, NOTICESTART.size()) != NOTICESTART) return Shape::data;
    std::size_t i = NOTICESTART.size();
    std::string line;
    for (;;) {
        if (i == h.size()) {
            textdone = !lines.empty() && line.empty();
            return Shape::partial;
        }
        if (i > TEXTPARTMAX) return Shape::data;
        unsigned char c = static_cast<unsigned char>(h[i]);
        if (c == 0x1f && line.empty() && !lines.empty()) {
            std::string_view rest = h.substr(i);
            if (rest.size() < NOTICECLOSE.size()) {
                if (NOTICECLOSE.substr(0, rest.size()) != rest) return Shape::data;
                textdone = true;
                return Shape::partial;
            }
            return rest == NOTICECLOSE ? Shape::notice : Shape::data;
        }
        if (c == '\r') {
            if (i + 1 == h.size()) return Shape::partial;
            if (h[i + 1] != '\n') return Shape::data;
            lines.push_back(line);
            line.clear();
            i += 2;
            continue;
        }
        if (!istext(c)) return Shape::data;
        line.push_back(static_cast<char>(c));
        ++i;
    }
}

void adddata(std::vector<ClientEvent>& events, char b) {
    if (events.empty() || events.back().kind != ClientEventKind::data)
        events.push_back({ClientEventKind::data, -1, {}});
    events.back().text.push_back(b);
}

void addlines(std::vector<ClientEvent>& events, const std::vector<std::string>& found) {
    for (const auto& l : found)
        if (!l.empty()) events.push_back({ClientEventKind::notice, -1, l});
}

}  // namespace

void feednotice(NoticeFilter& filter, std::string_view bytes, std::vector<ClientEvent>& events) {
    // A rejected candidate gives back all its bytes but the first, which
    // are looked at again ahead of the rest of the input.
    std::string pending;
    std::vector<std::string> found;
    bool textdone = false;
    while (!bytes.empty() || !pending.empty()) {
        char b;
        if (!pending.empty()) {
            b = pending.front();
            pending.erase(0, 1);
        } else {
            b = bytes.front();
            bytes.remove_prefix(1);
        }
        if (filter.held.empty() && b != NOTICESTART[0]) {
            adddata(events, b);
            continue;
        }
        filter.held.push_back(b);
        switch (shape(filter.held, found, textdone)) {
        case Shape::partial:
            break;
        case Shape::notice:
            addlines(events, found);
            filter.held.clear();
            break;
        case Shape::data:
            adddata(events, filter.held.front());
            pending.insert(0, filter.held, 1);
            filter.held.clear();
            break;
        }
    }
}

void endnotice(NoticeFilter& filter, std::vector<ClientEvent>& events) {
    if (filter.held.empty()) return;
    std::vector<std::string> found;
    bool textdone = false;
    if (shape(filter.held, found, textdone) == Shape::partial && textdone) {
        addlines(events, found);
        filter.held.clear();
        return;
    }
    // Not a notice: what is held is data, but it may still hold the start
    // of a notice after its first byte.
    std::string held;
    held.swap(filter.held);
    adddata(events, held.front());
    feednotice(filter, std::string_view(held).substr(1), events);
    endnotice(filter, events);
}
