// Plain CEPT pages for the tests, made up from the shapes of a real session.
#include "support/session.h"

#include <string>

namespace morvextest {

namespace {

const char* const WORDS[] = {"Bildschirmtext", "Seite", "Inhalt", "Mitteilungen", "Gast",
                             "weiter", "Anbieter", "Nachrichten", "Wetter", "Kurse", "Uebersicht"};

// A small generator, the same on every run.
struct Rand {
    unsigned x;
    unsigned next(unsigned n) {
        x = x * 1103515245u + 12345u;
        return (x >> 16) % n;
    }
};

// Reset, clear, a DRCS set of a few characters and a colour table.
std::string pagehead(Rand& r) {
    std::string s = "\x14\x1f\x2f\x43\x0c";
    s += "\x1f\x23\x20\x28\x20\x40\x47\x41";  // DRCS: delete the set, 12 x 10, two colours
    for (int ch = 0; ch < 3; ++ch) {
        s += "\x1f\x23";
        s += static_cast<char>(0x21 + ch);
        s += '\x30';
        for (int i = 0; i < 20; ++i) s += static_cast<char>(0x40 + r.next(64));
    }
    s += "\x1f\x26\x20\x1f\x26\x31\x36";  // colours from 16 on
    for (int i = 0; i < 8; ++i) s += static_cast<char>(0x40 + r.next(64));
    return s;
}

// One row of text at row, with colours, a repeat and an 8-bit sign.
std::string pagerow(Rand& r, int row) {
    std::string s = "\x1f";
    s += static_cast<char>(0x41 + row % 24);
    s += '\x41';
    s += static_cast<char>(0x80 + r.next(8));  // a foreground colour
    s += "\x9d";                               // its background
    for (int w = 0; w < 4; ++w) {
        s += WORDS[r.next(sizeof WORDS / sizeof WORDS[0])];
        s += ' ';
    }
    s += "\x19\x48u";  // a diaeresis sign
    s += "\x12";       // repeat the last character
    s += static_cast<char>(0x40 + r.next(20));
    return s;
}

}  // namespace

std::string ceptpage(int seed, std::size_t size) {
    Rand r{static_cast<unsigned>(seed) * 7919u + 1u};
    std::string s = pagehead(r);
    for (int row = 1; s.size() < size; ++row) s += pagerow(r, row);
    return s;
}

StxPage stxpage(int seed) {
    Rand r{static_cast<unsigned>(seed) * 104729u + 3u};
    StxPage p;
    p.bytes = pagehead(r);
    for (int row = 1; p.bytes.size() < 330; ++row) p.bytes += pagerow(r, row);
    // The service's characters in use: designated, then drawn with bytes of
    // both halves, the protocol's control bytes among them.
    p.bytes += "\x1b\x28\x20\x40";
    auto eightbit = [&](int n) {
        for (int i = 0; i < n; ++i) p.bytes += static_cast<char>(0x80 + r.next(0x80));
    };
    eightbit(3);
    p.soh = p.bytes.size();
    p.bytes += '\x01';
    eightbit(4);
    p.ack = p.bytes.size();
    p.bytes += '\x06';
    eightbit(6);
    p.stx = p.bytes.size();
    p.bytes += '\x02';
    eightbit(40);
    p.bytes += "\x1b\x28\x40";
    for (int row = 12; p.bytes.size() < 1100; ++row) p.bytes += pagerow(r, row);
    return p;
}

std::vector<std::string> sessionpages(int count, int stxat) {
    std::vector<std::string> pages;
    for (int i = 0; i < count; ++i) {
        if (i == stxat)
            pages.push_back(stxpage(i).bytes);
        else
            pages.push_back(ceptpage(i, 600 + static_cast<std::size_t>(i * 389 % 1200)));
    }
    return pages;
}

}  // namespace morvextest
