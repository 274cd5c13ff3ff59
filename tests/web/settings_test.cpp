// morvex-web's checks without a browser: the names it sends, the origins it
// lets in and its command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web.h"

using namespace std::string_literals;

namespace {

// Checks morvex-web's pure helpers with no network or browser: which user names namefault refuses,
// how parseargs fills Settings from a command line and which command lines it turns down, which
// Origin values originallowed admits, what defaultorigins builds from the listen name, port, bound
// addresses and certificate, and how pagetext turns notice bytes into UTF-8. The parse helper
// gives parseargs an argv shaped as main would receive it. Each table-driven case tags its failure
// message with the input, so a failing run names the case that broke.
TEST(WebNames, PrintableWithoutBlanksAndNoLongerThanTheMessageAllows) {
    struct Case {
        std::string name;
        bool ok;
    };
    // Each case pairs a name with whether namefault should find no fault, that is, return an empty
    // string.
    const Case cases[] = {
        {"demo", true},
        {"a", true},
        {std::string(39, 'x'), true},
        {std::string(40, 'x'), false},  // no room for the NUL in 40 bytes
        {"", false},
        {"two words", false},
        {"tab\there", false},
        {"nul\0in"s, false},
        {"caf\xc3\xa9", false},  // not ASCII
        {"del\x7f", false},
        {"anna@pc7", true},      // the users file decides what such a name means
    };
    // namefault is called a second time only so that a failure also shows the reason it gave.
    for (const auto& c : cases)
        EXPECT_EQ(web::namefault(c.name).empty(), c.ok) << "\"" << c.name << "\": " << web::namefault(c.name);
}

// args is taken by value, so the pointers pushed into argv point into this local copy and stay
// valid until parseargs returns; the program name goes first and a null pointer after the last
// word, as in main's argv.
int parse(std::vector<std::string> args, web::Settings& s) {
    args.insert(args.begin(), "morvex-web");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return web::parseargs(static_cast<int>(args.size()), argv.data(), s);
}

TEST(WebSettings, CommandLine) {
    web::Settings s;
    // Every option at once: -p 0 is accepted here while 65536 is refused below, and -d takes no
    // value.
    ASSERT_EQ(parse({"-l", "::1", "-p", "0", "-c", "gw.example:2001", "-o", "https://videotex.example",
                     "-o", "https://b.example:8443", "-H", "X-Remote-User", "-s", "5", "-S", "3", "-t", "60", "-i",
                     "30", "-r", "/srv/page", "-C", "/etc/cert.pem", "-K", "/etc/key.pem", "-d"},
                    s),
              0);
    EXPECT_EQ(s.listen, "::1");
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.daemon, "gw.example");
    EXPECT_EQ(s.daemonport, 2001);
    EXPECT_EQ(s.origins, (std::vector<std::string>{"https://videotex.example", "https://b.example:8443"}));
    EXPECT_EQ(s.header, "X-Remote-User");
    EXPECT_EQ(s.sessions, 5);
    EXPECT_EQ(s.persource, 3);
    EXPECT_EQ(s.certificate, "/etc/cert.pem");
    EXPECT_EQ(s.key, "/etc/key.pem");
    // tls() reports true once both a certificate and a key are set; no option here asks for it
    // directly.
    EXPECT_TRUE(s.tls());
    EXPECT_EQ(s.calllimit, 60);
    EXPECT_EQ(s.idlelimit, 30);
    EXPECT_EQ(s.root, "/srv/page");
    EXPECT_TRUE(s.debug);

    // The daemon's address in its forms; the port stays the default without one.
    const std::vector<std::pair<std::string, std::pair<std::string, int>>> daemons = {
        {"localhost", {"localhost", 20005}},
        {"[::1]:2001", {"::1", 2001}},
        {"::1", {"::1", 20005}},
        {"10.0.0.7:20005", {"10.0.0.7", 20005}},
    };
    // Each form is parsed into fresh default settings: an IPv6 address needs brackets to carry a
    // port, so a bare ::1 is taken whole as the host and keeps port 20005.
    for (const auto& [arg, want] : daemons) {
        web::Settings d;
        ASSERT_EQ(parse({"-c", arg}, d), 0) << arg;
        EXPECT_EQ(d.daemon, want.first) << arg;
        EXPECT_EQ(d.daemonport, want.second) << arg;
    }

    // Each of these must give -1: a port out of range or not a number, a daemon port of 0 or an
    // empty host, zero limits, a negative or non-numeric time, a header name with a colon, a
    // wildcard origin or one with a path, a stray word, an unknown option, an empty listen
    // address, and a certificate without a key or a key without a certificate.
    const std::vector<std::vector<std::string>> wrong = {
        {"-p", "65536"}, {"-p", "http"},       {"-c", "host:0"}, {"-c", ":20005"},
        {"-s", "0"},     {"-t", "-1"},         {"-i", "x"},      {"-H", "X-User:"},
        {"-o", "*"},     {"-o", "https://a/"}, {"extra"},        {"-q"},
        {"-S", "0"},     {"-l", ""},           {"-C", "c.pem"},  {"-K", "k.pem"},
    };
    for (const auto& args : wrong) {
        web::Settings w;
        EXPECT_EQ(parse(args, w), -1) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
}

TEST(WebOrigins, OnlyTheConfiguredOriginsOrTheServersOwn) {
    web::Settings s;
    s.port = 8020;
    for (const char* o : {"http://localhost:8020", "http://127.0.0.1:8020", "http://[::1]:8020"})
        EXPECT_TRUE(web::originallowed(s, o)) << o;
    // The whole origin must match: the wrong port, https without a certificate, a longer host that
    // starts with localhost:8020, and a missing port are all refused.
    for (const char* o : {"", "null", "http://localhost:8021", "http://evil.example", "https://localhost:8020",
                          "http://localhost:8020.evil.example", "http://localhost"})
        EXPECT_FALSE(web::originallowed(s, o)) << o;

    // With a listen address that is not loopback, only that address at the port is a default
    // origin, and localhost no longer passes.
    s.listen = "192.0.2.10";
    EXPECT_TRUE(web::originallowed(s, "http://192.0.2.10:8020"));
    EXPECT_FALSE(web::originallowed(s, "http://localhost:8020"));

    // Given origins replace the defaults (the public address behind a proxy).
    s.origins = {"https://videotex.example"};
    EXPECT_TRUE(web::originallowed(s, "https://videotex.example"));
    EXPECT_FALSE(web::originallowed(s, "http://192.0.2.10:8020"));
    // Matching is on the exact text, so spelling out the default port 443 does not match the
    // configured origin.
    EXPECT_FALSE(web::originallowed(s, "https://videotex.example:443"));
}

TEST(WebOrigins, TheServersOwnNamesTheAddressesBoundAndTheScheme) {
    web::Settings s;
    s.port = 8020;
    s.listen = "videotex.test";
    // The listen name comes first, then each bound address in the order given, with IPv6 addresses
    // in brackets.
    EXPECT_EQ(web::defaultorigins(s, {"192.0.2.10", "2001:db8::10"}),
              (std::vector<std::string>{"http://videotex.test:8020", "http://192.0.2.10:8020",
                                        "http://[2001:db8::10]:8020"}));
    // Any loopback address brings the loopback names.
    s.listen = "127.0.0.2";
    EXPECT_EQ(web::defaultorigins(s),
              (std::vector<std::string>{"http://127.0.0.2:8020", "http://localhost:8020", "http://127.0.0.1:8020",
                                        "http://[::1]:8020"}));
    // With a certificate the pages come over https, and only https.
    s.listen = "localhost";
    s.certificate = "cert.pem";
    s.key = "key.pem";
    // Each origin appears once, although the listen name and the bound addresses cover the
    // loopback names twice.
    EXPECT_EQ(web::defaultorigins(s, {"127.0.0.1", "::1"}),
              (std::vector<std::string>{"https://localhost:8020", "https://127.0.0.1:8020", "https://[::1]:8020"}));
    EXPECT_FALSE(web::originallowed(s, "http://localhost:8020"));
}

TEST(WebText, NoticeBytesBecomeUtf8) {
    // Every byte value: ASCII as it is, the upper half of Latin-1 as its
    // two-byte form, control bytes (C0, DEL, C1) as '?'.
    for (int c = 0; c < 256; ++c) {
        std::string got = web::pagetext(std::string(1, static_cast<char>(c)));
        std::string want;
        // Worked case for the two-byte form: 0xfc gives 0xc0 | (0xfc >> 6) = 0xc3, then 0x80 |
        // 0x3c = 0xbc.
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) want = "?";
        else if (c < 0x80) want = std::string(1, static_cast<char>(c));
        else want = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
        EXPECT_EQ(got, want) << "byte " << c;
    }
    // The literal is split after \xdf because the e that follows would otherwise be read as
    // another hex digit.
    EXPECT_EQ(web::pagetext("Gr\xfc\xdf" "e aus K\xf6" "ln"), "Grüße aus Köln");
    // Each byte is converted on its own: 0xc3 becomes c3 83 and 0xa9 becomes c2 a9.
    EXPECT_EQ(web::pagetext("caf\xc3\xa9"), "caf\xc3\x83\xc2\xa9");  // bytes, never taken as UTF-8
}

}  // namespace
