// What a service loads into the decoder with US definitions: characters of
// its own (DRCS) with their compression codes, and colours (tables 2 and 3,
// the colours of four-colour DRCS).
#include "internal.h"

namespace cept {

namespace {

// d.seq[0] is the kind of the definition (the byte after 0x1F), d.seq[1]
// its first byte (0 once the rest is to be skipped), header bytes after.
constexpr std::uint8_t DRCSDEF = 0x23;
constexpr std::uint8_t COLOURDEF = 0x26;

int planes(const Decoder::Drcsload& l) { return l.colours == 2 ? 1 : (l.colours == 4 ? 2 : 4); }

// Starts the character at l.code; false (and loading stopped) past 0x7E.
bool begincharacter(Decoder& d) {
    auto& l = d.drcsload;
    if (l.code < 0x21 || l.code > 0x7E) {
        l.code = -1;
        return false;
    }
    Drcs& c = d.screen.drcs[l.code - 0x21];
    c = Drcs{};
    c.width = l.width;
    c.height = l.height;
    c.colours = l.colours;
    return true;
}

// The character after this one: the colour formats 12 dots wide take two
// codes each.
bool nextcharacter(Decoder& d) {
    auto& l = d.drcsload;
    l.code += (l.width == 12 && l.colours > 2) ? 2 : 1;
    return begincharacter(d);
}

void startblock(Decoder& d, int plane) {
    auto& l = d.drcsload;
    l.plane = plane;
    l.y = 0;
    l.part = 0;
    l.lastrow[plane] = {0, 0};
}

// Writes a row of the current block (six dots per byte, bit 5 leftmost).
void putrow(Decoder& d, const std::array<std::uint8_t, 2>& bytes) {
    auto& l = d.drcsload;
    if (l.y >= l.height) return;
    Drcs& c = d.screen.drcs[l.code - 0x21];
    auto bit = static_cast<std::uint8_t>(1u << (planes(l) - 1 - l.plane));
    for (int part = 0; part < l.width / 6; ++part) {
        for (int i = 0; i < 6; ++i) {
            std::uint8_t& dot = c.dots[l.y * l.width + part * 6 + i];
            if (bytes[part] & (0x20 >> i)) dot |= bit;
            else dot &= static_cast<std::uint8_t>(~bit);
        }
    }
    l.lastrow[l.plane] = bytes;
    ++l.y;
}

// A row cut short (by a block, a compression code or the next definition):
// the rest of it is 0.
void endrow(Decoder& d) {
    auto& l = d.drcsload;
    if (l.part == 0 || l.plane < 0) return;
    std::array<std::uint8_t, 2> row = l.lastrow[l.plane];
    for (int p = l.part; p < 2; ++p) row[p] = 0;
    putrow(d, row);
    l.part = 0;
}

void drcsbyte(Decoder& d, std::uint8_t b) {
    auto& l = d.drcsload;
    if (l.width == 0 || l.code < 0) return;
    if (b < 0x40) endrow(d);
    if (b >= 0x30 && b <= 0x3F) {
        int plane = b - 0x30;
        if (plane >= planes(l)) {
            l.plane = -2;  // a block this format does not have: skipped
            return;
        }
        if (l.plane == -1 && !begincharacter(d)) return;
        if (l.plane != -1 && plane <= l.plane && !nextcharacter(d)) return;
        startblock(d, plane);
        return;
    }
    if (l.plane == -2) return;
    if (l.plane == -1) {
        // Data before any block: the first block.
        if (!begincharacter(d)) return;
        startblock(d, 0);
    }
    if (l.y >= l.height) {
        // A full block and more data: the next block, or the next character.
        if (l.plane + 1 < planes(l)) {
            startblock(d, l.plane + 1);
        } else {
            if (!nextcharacter(d)) return;
            startblock(d, 0);
        }
    }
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

// The DRCS header: [0x28 0x20 0x40] p q.
void drcsheader(Decoder& d) {
    const std::uint8_t* h = d.seq.data() + 2;
    int n = d.seqlen - 2;
    int at = 0;
    if (n >= 1 && h[0] == 0x28) {
        if (n == 3 && h[1] == 0x20 && h[2] == 0x40)
            for (auto& c : d.screen.drcs) c = Drcs{};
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

void colourbyte(Decoder& d, std::uint8_t b) {
    if (d.seqlen == 2 && !d.colourdrcs && b >= 0x30 && b <= 0x39) {
        // The second digit of the colour number.
        d.colournumber = d.colournumber + (b - 0x30);
        d.seqlen = 3;
        return;
    }
    d.seqlen = 3;
    if (b < 0x40 || d.colournumber < 0) return;
    if (d.colourdrcs) {
        if (d.colournumber < 4)
            d.screen.drcscolours[d.colournumber++] =
                static_cast<std::uint8_t>(((b >> 3) & 3) * 8 + (b & 7));
        return;
    }
    if (d.colourbyte == 0) {
        d.colourbyte = b;
        return;
    }
    // Tables 0 and 1 are fixed: only colours 16-31 change.
    if (d.colournumber >= 16 && d.colournumber <= 31)
        d.screen.palette[d.colournumber] = colourof(d.colourbyte, b);
    ++d.colournumber;
    d.colourbyte = 0;
}

}  // namespace

void startdefinition(Decoder& d, std::uint8_t b) {
    d.seq[0] = b;
    d.seqlen = 1;
}

void definitionbyte(Decoder& d, std::uint8_t b) {
    std::uint8_t kind = d.seq[0];
    if (d.seqlen == 1) {
        d.seq[1] = b;
        d.seqlen = 2;
        if (kind == DRCSDEF) {
            if (b >= 0x21 && b <= 0x7E) {
                if (d.drcsload.code >= 0) endrow(d);
                d.drcsload.code = b;
                d.drcsload.plane = -1;
                d.drcsload.part = 0;
            } else if (b != 0x20) {
                d.seq[1] = 0;
            }
        } else if (kind == COLOURDEF) {
            d.colourbyte = 0;
            if (b == 0x20) {
                d.colourdrcs = false;
                d.colournumber = -1;
            } else if (b == 0x21) {
                for (int n = 16; n < 32; ++n) d.screen.palette[n] = defaultcolour(n);
                d.seq[1] = 0;
            } else if (b >= 0x30 && b <= 0x39) {
                d.colournumber = d.colourdrcs ? b - 0x30 : (b - 0x30) * 10;
                if (d.colourdrcs) d.seqlen = 3;
            } else {
                d.seq[1] = 0;
            }
        }
        return;
    }
    if (d.seq[1] == 0) return;
    if (kind == DRCSDEF && d.seq[1] == 0x20) {
        if (d.seqlen < d.seq.size()) {
            d.seq[d.seqlen++] = b;
            drcsheader(d);
        }
    } else if (kind == DRCSDEF) {
        drcsbyte(d, b);
    } else if (kind == COLOURDEF && d.seq[1] == 0x20) {
        if (d.seqlen < 6) d.seq[d.seqlen++] = b;
        if (d.seqlen == 6 && d.seq[2] == 0x22 && d.seq[3] == 0x20 && d.seq[4] == 0x35 &&
            d.seq[5] == 0x40)
            d.colourdrcs = true;
    } else if (kind == COLOURDEF) {
        colourbyte(d, b);
    }
}

}  // namespace cept
