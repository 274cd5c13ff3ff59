// What a service loads into the decoder with US definitions: characters of
// its own (DRCS) with their compression codes, and colours (tables 2 and 3,
// the colours of four-colour DRCS).
#include "cept/internal.h"

namespace cept {

namespace {

using Definition = State::Definition;
using Block = State::Block;

int planes(const State::Drcsload& l) { return l.colours == 2 ? 1 : (l.colours == 4 ? 2 : 4); }

// The codes a character takes: 12 x 10 four-colour and 6 x 10
// sixteen-colour characters take two, all others one.
int codes(const State::Drcsload& l) {
    bool two = (l.width == 12 && l.height == 10 && l.colours == 4) ||
               (l.width == 6 && l.height == 10 && l.colours == 16);
    return two ? 2 : 1;
}

// Starts the character at l.code; false (and the rest skipped) past 0x7E.
bool begincharacter(State& d) {
    auto& l = d.drcsload;
    if (l.code < 0x21 || l.code > 0x7E) {
        l.block = Block::done;
        return false;
    }
    Drcs& c = d.screen->drcs[l.code - 0x21];
    c = Drcs{};
    c.width = l.width;
    c.height = l.height;
    c.colours = l.colours;
    l.seen = 0;
    return true;
}

bool nextcharacter(State& d) {
    auto& l = d.drcsload;
    l.code = static_cast<std::uint8_t>(l.code + codes(l));
    return begincharacter(d);
}

void startblock(State& d, int plane) {
    auto& l = d.drcsload;
    l.block = Block::in;
    l.plane = static_cast<std::uint8_t>(plane);
    l.seen = static_cast<std::uint8_t>(l.seen | (1u << plane));
    l.y = 0;
    l.part = 0;
    l.lastrow[plane] = {0, 0};
}

// Writes a row of the current block (six dots per byte, bit 5 leftmost).
// Plane 0x30 is the most significant bit of a dot's colour.
void putrow(State& d, const std::array<std::uint8_t, 2>& bytes) {
    auto& l = d.drcsload;
    if (l.y >= l.height) return;
    // Locals: the dots are bytes, which the compiler must take to alias
    // everything, the load state included.
    const int width = l.width;
    const auto bit = static_cast<std::uint8_t>(1u << (planes(l) - 1 - l.plane));
    const auto keep = static_cast<std::uint8_t>(~bit);
    std::uint8_t* dot = d.screen->drcs[l.code - 0x21].dots.data() + l.y * width;
    for (int part = 0; part < width / 6; ++part) {
        const std::uint8_t byte = bytes[part];
        for (int i = 0; i < 6; ++i, ++dot)
            *dot = static_cast<std::uint8_t>((*dot & keep) | (((byte >> (5 - i)) & 1) ? bit : 0));
    }
    l.lastrow[l.plane] = bytes;
    ++l.y;
}

// A row cut short (by a block, a compression code or the next definition):
// the rest of it is 0.
void endrow(State& d) {
    auto& l = d.drcsload;
    if (l.part == 0 || l.block != Block::in) return;
    std::array<std::uint8_t, 2> row = l.lastrow[l.plane];
    for (int p = l.part; p < 2; ++p) row[p] = 0;
    putrow(d, row);
    l.part = 0;
}

// The block after a full one: the character's next plane not yet given,
// or the next character.
bool nextblock(State& d) {
    auto& l = d.drcsload;
    for (int plane = 0; plane < planes(l); ++plane) {
        if (!(l.seen & (1u << plane))) {
            startblock(d, plane);
            return true;
        }
    }
    if (!nextcharacter(d)) return false;
    startblock(d, 0);
    return true;
}

void drcsbyte(State& d, std::uint8_t b) {
    auto& l = d.drcsload;
    if (l.width == 0 || l.block == Block::done) return;
    if (b < 0x40) endrow(d);
    if (b >= 0x30 && b <= 0x3F) {
        // A block starts. Planes come in any order; a plane the character
        // already has starts the next character.
        int plane = b - 0x30;
        if (plane >= planes(l)) {
            l.block = l.block == Block::before ? Block::before : Block::skipped;
            return;
        }
        if (l.block == Block::before) {
            if (!begincharacter(d)) return;
        } else if ((l.seen & (1u << plane)) && !nextcharacter(d)) {
            return;
        }
        startblock(d, plane);
        return;
    }
    if (l.block == Block::skipped) return;
    if (l.block == Block::before) {
        // Data before any block: the first block.
        if (!begincharacter(d)) return;
        startblock(d, 0);
    }
    if (l.y >= l.height && !nextblock(d)) return;
    if (b >= 0x40) {
        l.lastrow[l.plane][l.part] = b & 0x3F;
        if (++l.part == l.width / 6) {
            l.part = 0;
            putrow(d, l.lastrow[l.plane]);
        }
        return;
    }
    const std::array<std::uint8_t, 2> zeros{0, 0}, ones{0x3F, 0x3F};
    std::array<std::uint8_t, 2> last = l.lastrow[l.plane];
    if (b == 0x20) {
        while (l.y < l.height) putrow(d, zeros);
    } else if (b >= 0x21 && b <= 0x2A) {
        for (int i = 0; i < b - 0x20; ++i) putrow(d, last);
    } else if (b == 0x2C) {
        putrow(d, zeros);
    } else if (b == 0x2D) {
        putrow(d, ones);
    } else if (b == 0x2E) {
        while (l.y < l.height) putrow(d, last);
    } else if (b == 0x2F) {
        while (l.y < l.height) putrow(d, ones);
    }
}

// The DRCS header in d.seq: [0x28 0x20 0x40] p q.
void drcsheader(State& d) {
    const std::uint8_t* h = d.seq.data();
    int n = d.seqlen;
    int at = 0;
    if (n >= 1 && h[0] == 0x28) {
        if (n == 3 && h[1] == 0x20 && h[2] == 0x40)
            for (auto& c : d.screen->drcs) c = Drcs{};
        at = 3;
    }
    if (n != at + 2) return;
    auto& l = d.drcsload;
    std::uint8_t p = h[at], q = h[at + 1];
    l.width = l.height = l.colours = 0;
    switch (p) {
    case 0x46: l.width = 12; l.height = 12; break;
    case 0x47: l.width = 12; l.height = 10; break;
    case 0x4A: l.width = 6; l.height = 12; break;
    case 0x4B: l.width = 6; l.height = 10; break;
    case 0x4C: l.width = 6; l.height = 5; break;
    case 0x4F: l.width = 6; l.height = 6; break;
    default: break;
    }
    if (q == 0x41) l.colours = 2;
    else if (q == 0x42) l.colours = 4;
    else if (q == 0x44) l.colours = 16;
    if (l.colours == 0) l.width = 0;
}

// A colour from its two bytes: 01 R3 G3 B3 R2 G2 B2, 01 R1 G1 B1 R0 G0 B0.
Rgb colourof(std::uint8_t a, std::uint8_t b) {
    auto comp = [a, b](int shift) {
        return static_cast<std::uint8_t>(((a >> (shift + 3)) & 1) << 3 | ((a >> shift) & 1) << 2 |
                                         ((b >> (shift + 3)) & 1) << 1 | ((b >> shift) & 1));
    };
    Rgb c;
    c.r = comp(2);
    c.g = comp(1);
    c.b = comp(0);
    return c;
}

void colourbyte(State& d, std::uint8_t b) {
    if (b < 0x40 || d.colournumber > 31) return;
    if (!d.havefirst) {
        d.colourfirst = b;
        d.havefirst = true;
        return;
    }
    // Tables 0 and 1 are fixed: only colours 16-31 change.
    if (d.colournumber >= 16) d.screen->palette[d.colournumber] = colourof(d.colourfirst, b);
    ++d.colournumber;
    d.havefirst = false;
}

}  // namespace

void startdefinition(State& d, std::uint8_t b) {
    d.definition = b == 0x23 ? Definition::drcs : (b == 0x26 ? Definition::colour : Definition::skipped);
    d.seqlen = 0;
}

void definitionbyte(State& d, std::uint8_t b) {
    switch (d.definition) {
    case Definition::skipped:
        break;
    case Definition::drcs:
        if (b == 0x20) {
            d.definition = Definition::drcsheader;
        } else if (b >= 0x21 && b <= 0x7E) {
            endrow(d);
            d.drcsload.code = b;
            d.drcsload.block = Block::before;
            d.drcsload.part = 0;
            d.definition = Definition::drcsdata;
        } else {
            d.definition = Definition::skipped;
        }
        break;
    case Definition::drcsheader:
        if (d.seqlen < d.seq.size()) {
            d.seq[d.seqlen++] = b;
            drcsheader(d);
        }
        break;
    case Definition::drcsdata:
        drcsbyte(d, b);
        break;
    case Definition::colour:
        d.havefirst = false;
        if (b == 0x20) {
            d.colourdrcs = false;
            d.definition = Definition::colourheader;
        } else if (b == 0x21) {
            for (int n = 16; n < 32; ++n) d.screen->palette[n] = defaultcolour(n);
            d.definition = Definition::skipped;
        } else if (b >= 0x30 && b <= 0x39 && d.colourdrcs) {
            d.colournumber = static_cast<std::uint8_t>(b - 0x30);
            d.definition = Definition::drcscolours;
        } else if (b >= 0x30 && b <= 0x39) {
            d.colournumber = static_cast<std::uint8_t>((b - 0x30) * 10);
            d.definition = Definition::colournumber;
        } else {
            d.definition = Definition::skipped;
        }
        break;
    case Definition::colourheader:
        if (d.seqlen < 4) d.seq[d.seqlen++] = b;
        if (d.seqlen == 4 && d.seq[0] == 0x22 && d.seq[1] == 0x20 && d.seq[2] == 0x35 && d.seq[3] == 0x40)
            d.colourdrcs = true;
        break;
    case Definition::colournumber:
        d.definition = Definition::colours;
        if (b >= 0x30 && b <= 0x39) d.colournumber = static_cast<std::uint8_t>(d.colournumber + (b - 0x30));
        else colourbyte(d, b);
        break;
    case Definition::colours:
        colourbyte(d, b);
        break;
    case Definition::drcscolours:
        if (b >= 0x40 && d.colournumber < 4)
            d.screen->drcscolours[d.colournumber++] = static_cast<std::uint8_t>(((b >> 3) & 3) * 8 + (b & 7));
        break;
    }
}

}  // namespace cept
