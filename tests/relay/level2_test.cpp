// The level-2 machine driven from memory: line bytes in, replies on the line,
// payloads and loose data bytes for the client out. Every case runs with the
// input handed over whole and in small pieces, so state that is lost between
// two reads from the line shows up.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/core.h"
#include "relay/internal.h"
#include "support/harness.h"
#include "support/session.h"

namespace {

using Bytes = std::string;

constexpr char SOH = 0x01, STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06,
               BEL = 0x07, DLE = 0x10, NAK = 0x15, ETB = 0x17;

const Bytes ACK1{DLE, '1'};
const Bytes ACK0{DLE, '0'};
const Bytes NAKS{NAK};
const Bytes ENQANSWER{SOH, '@', '5', ETX};

Bytes checkbytes(const Bytes& covered) {
    auto crc = crc16(reinterpret_cast<const unsigned char*>(covered.data()), covered.size());
    return Bytes{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
}

// A normal block: STX, payload, end byte, check bytes.
Bytes block(const Bytes& payload, char end = ETX) {
    return Bytes(1, STX) + payload + end + checkbytes(payload + end);
}

// The same without its STX (a resend that does not start afresh).
Bytes blockbody(const Bytes& payload, char end = ETX) {
    return payload + end + checkbytes(payload + end);
}

// A transparent block: DLE STX, payload with each DLE doubled, DLE end byte.
Bytes tblock(const Bytes& payload, char end = ETX) {
    Bytes out{DLE, STX};
    for (char c : payload) {
        if (c == DLE) out += DLE;
        out += c;
    }
    return out + DLE + end + checkbytes(payload + end);
}

Bytes badcheck(Bytes b) {
    b.back() = static_cast<char>(b.back() ^ 0x5A);
    return b;
}

struct Outcome {
    Bytes line;                     // what was sent on the line
    Bytes loose;                    // data bytes outside blocks
    std::vector<Bytes> payloads;    // one entry per payload write
    int result = 0;
    RelayCounts counts;             // what the machine counted
    bool inblock = false;           // the input ended inside a block sequence
    LineKind kind = LineKind::ONTRIAL;
    Bytes plain;                    // after PLAINDATA: the line's bytes the machine left
};

struct Feed {
    Bytes input;
    std::size_t pos = 0;
    std::size_t chunk = 0;
    Outcome run;
    int failpayloadat = -1;  // payload number that fails
    bool failclient = false;
};

int refill(Level2Io& io) {
    auto& f = *static_cast<Feed*>(io.user);
    if (f.pos >= f.input.size()) return -1;
    std::size_t n = std::min(f.chunk, f.input.size() - f.pos);
    auto* p = reinterpret_cast<const unsigned char*>(f.input.data()) + f.pos;
    f.pos += n;
    io.next = p + 1;
    io.end = p + n;
    return p[0];
}

Outcome drive(const Bytes& input, std::size_t chunk, int failpayloadat = -1, bool failclient = false) {
    Feed f;
    f.input = input;
    f.chunk = chunk == 0 ? std::max<std::size_t>(input.size(), 1) : chunk;
    f.failpayloadat = failpayloadat;
    f.failclient = failclient;
    Level2Io io;
    io.user = &f;
    io.refill = refill;
    io.toline = [](Level2Io& i, const unsigned char* b, std::size_t n) {
        static_cast<Feed*>(i.user)->run.line.append(reinterpret_cast<const char*>(b), n);
        return 1;
    };
    io.toclient = [](Level2Io& i, unsigned char c) {
        auto& ff = *static_cast<Feed*>(i.user);
        ff.run.loose += static_cast<char>(c);
        return ff.failclient ? -1 : 0;
    };
    io.payload = [](Level2Io& i, const unsigned char* b, std::size_t n) {
        auto& ff = *static_cast<Feed*>(i.user);
        if (static_cast<int>(ff.run.payloads.size()) == ff.failpayloadat) return -1;
        ff.run.payloads.emplace_back(reinterpret_cast<const char*>(b), n);
        return 0;
    };
    f.run.result = runlevel2(io);
    f.run.counts = io.counts;
    f.run.inblock = io.inblock;
    f.run.kind = io.kind;
    if (f.run.result == PLAINDATA)
        f.run.plain = Bytes(reinterpret_cast<const char*>(io.next), static_cast<std::size_t>(io.end - io.next)) +
                      f.input.substr(f.pos);
    return f.run;
}

struct Case {
    const char* name;
    Bytes input;
    Bytes line;
    std::vector<Bytes> payloads;
    Bytes loose;
    unsigned long long overflowed = 0;  // block bytes dropped past the buffer
};

// A payload whose first check byte is DLE.
Bytes findpayloadwithdlecheck() {
    for (int i = 0; i < 65536; ++i) {
        Bytes p{static_cast<char>(0x20 + i % 0x50), static_cast<char>(0x20 + i / 0x50 % 0x50)};
        Bytes c = checkbytes(p + ETX);
        if (c[0] == DLE) return p;
    }
    return {};
}

std::vector<Case> cases() {
    const Bytes abc = "abc";
    static const Bytes dlecheck = findpayloadwithdlecheck();
    return {
        {"good block is delivered and answered DLE 1",
         Bytes{STX} + "abc" + ETX + "\xD6\xD3", ACK1, {abc}, ""},
        {"acknowledgements alternate", block(abc) + block("de") + block("f"), ACK1 + ACK0 + ACK1,
         {abc, "de", "f"}, ""},
        {"ETB ends a block like ETX", block(abc, ETB) + block("x", ETB), ACK1 + ACK0, {abc, "x"}, ""},
        {"wrong check byte is refused, its resend with STX accepted without moving the toggle",
         badcheck(block(abc)) + block(abc), NAKS + ACK1, {abc}, ""},
        {"after a refusal a block end without a fresh STX is refused despite a right CRC",
         badcheck(block(abc)) + blockbody("de") + block("f"), NAKS + NAKS + ACK1, {"f"}, ""},
        {"STX inside a block starts it again and clears the refusal",
         badcheck(block(abc)) + "junk" + block("g"), NAKS + ACK1, {"g"}, ""},
        {"BEL is answered ACK and leaves the toggle alone", block(abc, BEL) + block("de"),
         Bytes{ACK} + ACK1, {abc, "de"}, ""},
        {"bytes after a good block are gathered as the next block",
         block(abc) + blockbody("de"), ACK1 + ACK0, {abc, "de"}, ""},
        {"transparent block with a doubled DLE",
         Bytes{DLE, STX, 0x61, DLE, DLE, 0x62, DLE, ETX, 0x77, 0x58}, ACK1,
         {Bytes{0x61, DLE, 0x62}}, ""},
        {"control bytes without DLE are data in a transparent block",
         tblock(Bytes{ETX, ETB, EOT, ENQ, STX, 0x00, '\xff'}), ACK1,
         {Bytes{ETX, ETB, EOT, ENQ, STX, 0x00, '\xff'}}, ""},
        {"each transparent block needs its own DLE STX", tblock("a") + tblock("b"), ACK1 + ACK0,
         {"a", "b"}, ""},
        {"DLE STX inside a normal block switches to transparent data",
         Bytes{STX} + "zz" + tblock(Bytes{ETX, 'q'}), ACK1, {Bytes{ETX, 'q'}}, ""},
        {"empty block is acknowledged with an empty write", Bytes{STX, ETX, 0x40, 0x01}, ACK1,
         {""}, ""},
        {"enquiries", Bytes{SOH, ENQ, SOH, '@', ENQ, SOH, 'x', ENQ, DLE, ENQ},
         ENQANSWER + ENQANSWER + ACK0, {}, ""},
        {"SOH followed by a data byte swallows it", Bytes{SOH, 'A', 'B'}, "", {}, "B"},
        {"ENQ inside a block gets NAK and counts in the CRC",
         Bytes{STX} + blockbody(Bytes{'a', ENQ, 'b'}), NAKS + ACK1, {"ab"}, ""},
        {"DLE ENQ inside transparent data gets NAK and counts in the CRC",
         Bytes{DLE, STX, 'a', DLE, ENQ, 'b', DLE, ETX} + checkbytes(Bytes{'a', ENQ, 'b', ETX}),
         NAKS + ACK1, {"ab"}, ""},
        {"data in Idle goes to the client, control bytes are dropped",
         Bytes{0x41, 0x00, 0x0C, ETX, ACK, NAK, 0x16, 0x1B, ENQ, EOT, ETB, BEL, '\xff'}, "", {},
         Bytes{0x41, 0x0C, 0x1B, '\xff'}},
        {"EOT inside a block discards it silently and the next sequence starts at DLE 1",
         block(abc) + Bytes{STX} + "xy" + EOT + block("de"), ACK1 + ACK1, {abc, "de"}, ""},
        {"DLE EOT ends a transparent sequence", tblock("a") + Bytes{DLE, STX, 'b', DLE, EOT} + block("c"),
         ACK1 + ACK1, {"a", "c"}, ""},
        {"unstored control bytes in a normal block still count in the CRC",
         Bytes{STX} + blockbody(Bytes{'a', 0x00, SOH, ACK, NAK, 0x16, 'b'}), ACK1, {"ab"}, ""},
        {"a lone DLE counts in the CRC, the byte after it is dropped unchecked",
         Bytes{STX, 'a', DLE, 'Z', 'b', ETX} + checkbytes(Bytes{'a', DLE, 'b', ETX}), ACK1, {"ab"}, ""},
        {"DLE and another byte in transparent data: the byte counts, nothing is stored",
         Bytes{DLE, STX, 'a', DLE, 'Z', 'b', DLE, ETX} + checkbytes(Bytes{'a', 'Z', 'b', ETX}), ACK1,
         {"ab"}, ""},
        {"check bytes are taken raw even when one is DLE", tblock(dlecheck), ACK1, {dlecheck}, ""},
    };
}

TEST(Level2, StateTables) {
    for (const auto& c : cases()) {
        for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            Outcome r = drive(c.input, chunk);
            EXPECT_EQ(r.result, -1);  // the end of the input is a failed wait
            EXPECT_EQ(r.line, c.line);
            EXPECT_EQ(r.payloads, c.payloads);
            EXPECT_EQ(r.loose, c.loose);
        }
    }
}

TEST(Level2, CheckBytesAreNotUnescaped) {
    // The table row above is only meaningful when its block really carries a
    // DLE as a check byte.
    Bytes p = findpayloadwithdlecheck();
    ASSERT_EQ(p.size(), 2u);
    Bytes t = tblock(p);
    EXPECT_EQ(t[t.size() - 2], DLE);
}

TEST(Level2, InputEndingInsideABlockEndsTheRelay) {
    // Whatever state the machine is in, a line that stops yields -1 and no
    // more replies than the complete blocks earned.
    Bytes full = block("hello") + tblock(Bytes{DLE, 'x'}) + Bytes{SOH, '@'};
    for (std::size_t cut = 0; cut <= full.size(); ++cut) {
        Outcome r = drive(full.substr(0, cut), 1);
        EXPECT_EQ(r.result, -1) << cut;
        EXPECT_LE(r.line.size(), 4u) << cut;
    }
    // A block cut right after its end byte: the missing check bytes count as
    // 0xFF and the block is refused, never delivered.
    Outcome r = drive(Bytes{STX, 'a', ETX}, 0);
    EXPECT_EQ(r.line, NAKS);
    EXPECT_TRUE(r.payloads.empty());
}

TEST(Level2, ClientFailuresEndTheMachineWithoutAcknowledging) {
    Outcome r = drive(block("a") + block("b") + block("c"), 0, 1);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.payloads, std::vector<Bytes>{"a"});
    EXPECT_EQ(r.line, ACK1);  // the failed block "b" is not acknowledged

    r = drive(Bytes{'x', 'y'} + block("a"), 0, -1, true);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.loose, "x");  // the machine stopped at the first refused byte
    EXPECT_TRUE(r.line.empty());
}

// Runs fn with standard error going to a file and debug logging on; returns
// what was logged.
template <typename Fn>
std::string capturelog(Fn fn) {
    morvextest::TempDir dir;
    std::string path = dir.file("log");
    FILE* f = fopen(path.c_str(), "w");
    int saved = dup(2);
    dup2(fileno(f), 2);
    int olddebug = settings.debug;
    settings.debug = 1;
    initlogging("morvex");
    fn();
    settings.debug = olddebug;
    dup2(saved, 2);
    close(saved);
    fclose(f);
    return morvextest::readfile(path);
}

int countof(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(Level2, OverlongBlockKeepsItsFirst2047Bytes) {
    Bytes payload;
    for (int i = 0; i < 2100; ++i) payload += static_cast<char>('A' + i % 26);
    Outcome r;
    std::string log = capturelog([&] { r = drive(block(payload), 0); });
    EXPECT_EQ(countof(log, "Blockbuffer overflow"), 1) << log;
    EXPECT_EQ(countof(log, "Blockbuffer overflow ! 53 bytes dropped\n"), 1) << log;
    EXPECT_EQ(r.line, ACK1);
    ASSERT_EQ(r.payloads.size(), 1u);
    EXPECT_EQ(r.payloads[0], payload.substr(0, 2047));

    // Transparent data overflows the same way; a bad CRC still refuses.
    log = capturelog([&] { r = drive(badcheck(tblock(payload)), 7); });
    EXPECT_EQ(countof(log, "Blockbuffer overflow"), 1) << log;
    EXPECT_EQ(countof(log, "Blockbuffer overflow ! 53 bytes dropped\n"), 1) << log;
    EXPECT_EQ(countof(log, "CRC checksum error!\n"), 1);
    EXPECT_EQ(r.line, NAKS);
    EXPECT_TRUE(r.payloads.empty());
}

TEST(Level2, GarbageFloodKeepsBoundsAndAnswersOnlyWhatItMust) {
    // Pseudo-random bytes: the machine must never overrun its buffer (the
    // sanitizer build watches), and every payload it delivers is at most
    // 2047 bytes and carried a valid CRC.
    Bytes noise;
    unsigned x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245u + 12345u;
        noise += static_cast<char>(x >> 16);
    }
    Outcome r;
    capturelog([&] { r = drive(noise, 1000); });
    EXPECT_EQ(r.result, -1);
    for (const auto& p : r.payloads) EXPECT_LE(p.size(), 2047u);
    // Replies are only NAK, ACK, DLE 0/1 and the enquiry answer.
    for (std::size_t i = 0; i < r.line.size(); ++i) {
        char c = r.line[i];
        if (c == DLE) {
            ASSERT_LT(i + 1, r.line.size());
            EXPECT_TRUE(r.line[i + 1] == '0' || r.line[i + 1] == '1');
            ++i;
        } else if (c == SOH) {
            EXPECT_EQ(r.line.substr(i, 4), ENQANSWER);
            i += 3;
        } else {
            EXPECT_TRUE(c == NAK || c == ACK) << static_cast<int>(c);
        }
    }
}

// A line set up in level-2 mode that carries plain CEPT: 4096 bytes without
// a block end, and the relay goes transparent. Whatever the STX of a page's
// character data opened is held, past the block buffer too, and goes to the
// client first, so the client loses only the bytes the protocol dropped on
// trial (SOH and the byte after it, ACK, the STX). Logged once; nothing is
// sent on the line.
TEST(Level2, PlainDataIsFoundAfter4096BytesWithoutABlockEnd) {
    const std::string warning = std::string(modewarningtext(ModeWarning::NOBLOCKEND, false)) + "\n";
    struct Row {
        const char* name;
        Bytes input;
        std::vector<std::size_t> dropped;  // positions in input the protocol dropped
    };
    std::vector<Row> rows;
    {
        Bytes pages;
        for (const auto& p : morvextest::sessionpages(8, -1)) pages += p;
        rows.push_back({"plain pages", pages, {}});
    }
    for (int at : {0, 1, 3}) {
        // The STX page first, second or fourth: its STX opens a block that
        // holds the rest of the trial, more than the block buffer takes.
        auto pages = morvextest::sessionpages(8, at);
        Bytes input;
        for (int i = 0; i < at; ++i) input += pages[static_cast<std::size_t>(i)];
        morvextest::StxPage p = morvextest::stxpage(at);
        std::size_t base = input.size();
        input += p.bytes;
        for (std::size_t i = static_cast<std::size_t>(at) + 1; i < pages.size(); ++i) input += pages[i];
        ASSERT_LT(base + p.stx, 4096u);
        rows.push_back({at == 0 ? "the STX page first" : at == 1 ? "the STX page second" : "the STX page fourth",
                        input, {base + p.soh, base + p.soh + 1, base + p.ack, base + p.stx}});
    }
    {
        // The STX page after the trial: nothing of it is touched.
        auto pages = morvextest::sessionpages(12, 10);
        Bytes input;
        for (const auto& p : pages) input += p;
        rows.push_back({"the STX page after 4096 bytes", input, {}});
    }
    {
        // Transparent data opened and never ended: its DLE pairs are held
        // as one DLE each.
        Bytes t{DLE, STX};
        std::vector<std::size_t> dropped{0, 1};
        for (int i = 0; t.size() < 5000; ++i) {
            if (i % 50 == 0) {
                t += DLE;
                dropped.push_back(t.size());
                t += DLE;
            } else {
                t += static_cast<char>(0x20 + i % 90);
            }
        }
        std::vector<std::size_t> ontrial;
        for (std::size_t d : dropped)
            if (d < 4096) ontrial.push_back(d);
        rows.push_back({"transparent data left open", t, ontrial});
        // The byte after SOH as the first byte after the trial goes through.
        Bytes soh = Bytes(4095, 'p') + Bytes{SOH, 'q'} + "rest";
        rows.push_back({"SOH as the trial's last byte", soh, {4095}});
    }
    for (const Row& row : rows) {
        for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1024}}) {
            SCOPED_TRACE(std::string(row.name) + ", chunk " + std::to_string(chunk));
            Bytes want;
            for (std::size_t i = 0; i < row.input.size(); ++i)
                if (std::find(row.dropped.begin(), row.dropped.end(), i) == row.dropped.end()) want += row.input[i];
            Outcome r;
            std::string log = capturelog([&] { r = drive(row.input, chunk); });
            ASSERT_EQ(r.result, PLAINDATA);
            EXPECT_EQ(r.kind, LineKind::PLAIN);
            // The trial took 4096 bytes: what it left is the rest of the line.
            EXPECT_EQ(r.plain, row.input.substr(4096));
            EXPECT_TRUE(r.loose + r.plain == want) << "client got " << (r.loose + r.plain).size() << " of "
                                                   << want.size();
            EXPECT_EQ(r.line, "");
            EXPECT_TRUE(r.payloads.empty());
            EXPECT_FALSE(r.inblock);
            EXPECT_EQ(r.counts.overflowed, 0u);
            EXPECT_EQ(r.counts.modewarnings, 1u);
            EXPECT_EQ(countof(log, warning), 1) << log.substr(0, 500);
            EXPECT_EQ(countof(log, "Blockbuffer overflow"), 0) << log.substr(0, 500);
        }
    }
    // Short of 4096 bytes the line is still on trial: nothing is decided.
    Outcome r = drive(Bytes(4095, 'p'), 0);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.kind, LineKind::ONTRIAL);
    EXPECT_EQ(r.counts.modewarnings, 0u);
}

// A block end shows level-2 blocks, whether its check holds or not: the line
// is never found plain after it, however much comes without blocks, and
// every rule of the protocol holds, a block held past the buffer on trial
// included (its first 2047 bytes delivered, the rest dropped).
TEST(Level2, ABlockEndShowsLevel2ForGood) {
    const Bytes plain = morvextest::ceptpage(1, 9000);
    Bytes overlong;
    for (int i = 0; i < 3000; ++i) overlong += static_cast<char>('A' + i % 26);
    const Case rows[] = {
        {"a good first block", block("abc") + Bytes{EOT} + plain, ACK1, {"abc"}, plain, 0},
        {"a block with a bad check and nothing good after it", badcheck(block("abc")) + Bytes{EOT} + plain, NAKS,
         {}, plain, 0},
        {"a first block with a bad check, then sent again",
         badcheck(block("abc")) + block("abc") + Bytes{EOT} + plain, NAKS + ACK1, {"abc"}, plain, 0},
        {"a few plain bytes before the blocks", Bytes("\x0c\x1f\x41\x41") + block("abc") + tblock("d") +
         Bytes{EOT} + plain, ACK1 + ACK0, {"abc", "d"}, Bytes("\x0c\x1f\x41\x41") + plain, 0},
        {"a block of 3000 bytes with a good check", block(overlong) + Bytes{EOT} + plain, ACK1,
         {overlong.substr(0, 2047)}, plain, 953},
        {"a block end as the 4096th byte",
         Bytes(100, 'p') + Bytes{STX} + Bytes(3994, 'b') + Bytes{ETX, 'x', 'y', EOT} + plain, NAKS, {},
         Bytes(100, 'p') + plain, 3994 - 2047},
    };
    for (const Case& row : rows) {
        for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1024}}) {
            SCOPED_TRACE(std::string(row.name) + ", chunk " + std::to_string(chunk));
            Outcome r;
            std::string log = capturelog([&] { r = drive(row.input, chunk); });
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.kind, LineKind::BLOCKS);
            EXPECT_EQ(r.line, row.line);
            EXPECT_EQ(r.payloads, row.payloads);
            EXPECT_TRUE(r.loose == row.loose) << r.loose.size() << " loose bytes of " << row.loose.size();
            EXPECT_EQ(r.counts.overflowed, row.overflowed);
            EXPECT_EQ(countof(log, "Blockbuffer overflow"), row.overflowed > 0 ? 1 : 0) << log.substr(0, 500);
            EXPECT_EQ(r.counts.modewarnings, 0u);
        }
    }
}

TEST(Crc, ArcTable) {
    CrcTable t{};
    initcrctable(t);
    EXPECT_EQ(t, crctable);
    EXPECT_EQ(t[0], 0x0000);
    EXPECT_EQ(t[1], 0xC0C1);
    EXPECT_EQ(t[128], 0xA001);
    EXPECT_EQ(t[255], 0x4040);
    const unsigned char check[] = "123456789";
    EXPECT_EQ(crc16(check, 9), 0xBB3D);  // the standard check value of CRC-16/ARC
    const unsigned char abcetx[] = {'a', 'b', 'c', 0x03};
    EXPECT_EQ(crc16(abcetx, 4), 0xD3D6);
}

}  // namespace
