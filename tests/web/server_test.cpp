// morvex-web as visitors and a hostile network meet it, without a browser:
// who may open a session, how long a silent one or one whose page takes
// nothing may last, how many come from one address or one proxy name, the
// text a page gets of a notice, what the log shows of a request, HTTPS with
// the certificates it refuses, and the service unit's address families.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "support/harness.h"
#include "support/netns.h"
#include "webtest.h"

using namespace morvextest;

namespace {

std::string ownorigin(const Web& web) { return "http://127.0.0.1:" + std::to_string(web.port); }

// A session opened as the page opens it (from the address from, when
// given); true once upgraded.
bool opensession(WsClient& ws, const Web& web, const std::string& from = "",
                 const std::vector<std::string>& extra = {}) {
    return ws.open("127.0.0.1", web.port, ownorigin(web), "morvex", extra, from) && ws.status == 101;
}

// Sessions closed so far, as the debug log counts them.
int closedsessions(const Web& web) { return occurrences(web.log(), ": closed\n"); }

TEST(WebSessions, only_the_pages_protocol_from_its_own_origin_opens_a_session) {
    TempDir dir;
    Web web;
    ASSERT_TRUE(web.start(dir, {"-p", "0", "-c", "127.0.0.1:9"})) << web.log();
    const std::string own = ownorigin(web);
    struct Case {
        const char* what;
        std::string origin, protocol;
        std::vector<std::string> extra;
        bool opens;
    };
    // For example, "https for http" names the right host and port but the wrong scheme, so it must
    // be refused. A second Origin header is refused whichever copy comes first.
    const Case cases[] = {
        {"the page's protocol from its origin", own, "morvex", {}, true},
        {"the page's protocol among others", own, "chat, morvex", {}, true},
        {"no protocol", own, "", {}, false},
        {"the HTTP protocol", own, "http", {}, false},
        {"the protocol of the server's own descriptors", own, "morvex-files", {}, false},
        {"an unknown protocol", own, "chat", {}, false},
        {"another site", "http://evil.example", "morvex", {}, false},
        {"another site, no protocol", "http://evil.example", "", {}, false},
        {"another site, the HTTP protocol", "http://evil.example", "http", {}, false},
        {"another port", "http://127.0.0.1:1", "morvex", {}, false},
        {"https for http", "https://127.0.0.1:" + std::to_string(web.port), "morvex", {}, false},
        {"no origin", "", "morvex", {}, false},
        {"the origin twice, its own first", own, "morvex", {"Origin: http://evil.example"}, false},
        {"the origin twice, its own second", "http://evil.example", "morvex", {"Origin: " + own}, false},
    };
    for (const auto& c : cases) {
        WsClient ws;
        // Each case uses a fresh client, so one refusal cannot affect the next.
        bool opened = ws.open("127.0.0.1", web.port, c.origin, c.protocol, c.extra) && ws.status == 101;
        EXPECT_EQ(opened, c.opens) << c.what << "\n" << ws.head;
    }
    // The page itself is served to anyone who asks.
    EXPECT_EQ(httpget("127.0.0.1", web.port), "HTTP/1.1 200 OK");
    // The refusal is logged with both the protocol and the origin in quotes.
    EXPECT_TRUE(web.waitlog("refused an upgrade to protocol \"http\" from origin \"" + own + "\"")) << web.log();
    EXPECT_TRUE(web.waitlog("refused a session with the header Origin twice")) << web.log();
}

TEST(WebSessions, what_a_request_brings_is_escaped_in_the_log) {
    TempDir dir;
    Web web;
    // -H names the header that carries the caller's name, as the proxy test below also relies on.
    ASSERT_TRUE(web.start(dir, {"-p", "0", "-c", "127.0.0.1:9", "-H", "X-Remote-User"})) << web.log();
    WsClient ws;
    // The Origin holds terminal escape sequences, a Latin-1 byte and a backslash, and is not the
    // page's own, so it is refused and logged.
    EXPECT_FALSE(ws.open("127.0.0.1", web.port, "http://\x1b[2J\x1b[31mevil\xe9\\", "morvex",
                         {"X-Remote-User: demo"}) &&
                 ws.status == 101);
    EXPECT_FALSE(opensession(ws, web, "", {"X-Remote-User: demo,\x1b[1m\xff"}));
    // The expected form in the log: every control byte, high byte and backslash becomes \x and two
    // lowercase hex digits, while printable ASCII stays. For example ESC (0x1b) becomes \x1b, 0xe9
    // becomes \xe9 and the backslash (0x5c) becomes \x5c.
    EXPECT_TRUE(web.waitlog("refused a session from origin \"http://\\x1b[2J\\x1b[31mevil\\xe9\\x5c\"")) << web.log();
    EXPECT_TRUE(web.waitlog("refused a session with the header X-Remote-User holding a comma: \"demo,\\x1b[1m\\xff\"")) << web.log();
    std::string log = web.log();
    // None of the raw bytes reaches the log.
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\xe9'), std::string::npos);
}

TEST(WebSessions, silent_sessions_end_and_no_address_takes_every_place) {
    CallTarget target;
    ASSERT_TRUE(target.start({})) << target.daemon.log();
    TempDir dir;
    Web web;
    // Going by the messages checked below, -S 2 caps sessions from one address, -s 3 caps sessions
    // in all, and -i 2 is the idle limit in seconds. closedsessions counts lines of the debug log
    // (-d).
    ASSERT_TRUE(web.start(dir, {"-p", "0", "-c", "127.0.0.1:" + std::to_string(target.port), "-i", "2", "-S", "2",
                                "-s", "3", "-d"}))
        << web.log();
    // Two silent sessions take the places of 127.0.0.1, loopback or not.
    WsClient a, b, c;
    ASSERT_TRUE(opensession(a, web));
    ASSERT_TRUE(opensession(b, web));
    ASSERT_TRUE(opensession(c, web));
    EXPECT_EQ(c.textuntil("end "), "end busy: 2 sessions at once from one address are the limit, try again later");
    EXPECT_TRUE(c.closed());
    // Another address still gets in, up to the limit of all.
    WsClient d, e;
    // a, b and d now hold all three places, so e, coming from yet another address, hits the
    // overall limit.
    ASSERT_TRUE(opensession(d, web, "127.0.0.2"));
    ASSERT_TRUE(opensession(e, web, "127.0.0.3"));
    EXPECT_EQ(e.textuntil("end "), "end busy: 3 sessions at once are the limit, try again later");
    EXPECT_TRUE(e.closed());
    // The silent ones end when they have not asked for a call in 2 s (the
    // idle limit, shorter than the usual 30 s) ...
    for (WsClient* s : {&a, &b, &d}) {
        // The 10 s wait covers the 2 s idle limit with room to spare.
        EXPECT_EQ(s->textuntil("end ", 10000), "end no call asked for within 2 s");
        EXPECT_TRUE(s->closed());
    }
    EXPECT_TRUE(web.waitlog("closed a session from 127.0.0.2: no call asked for within 2 s")) << web.log();
    // ... and a new visitor from the same address gets in and calls.
    ASSERT_TRUE(waituntil([&] { return closedsessions(web) == 5; }, 10000)) << web.log();
    WsClient f;
    ASSERT_TRUE(opensession(f, web));
    ASSERT_TRUE(f.sendtext("call demo"));
    // The target answers a call with this status line.
    EXPECT_EQ(f.textuntil("status "), "status 1 MODEMCONNECT");
}

TEST(WebSessions, a_page_that_takes_nothing_is_closed) {
    modemsim::TcpConfig flood;
    // A single 64 KiB page sent over and over, so the target never stops sending while the page
    // reads nothing.
    flood.pages = {std::string(65536, 'x')};
    flood.repeat = true;
    CallTarget target;
    ASSERT_TRUE(target.start(flood)) << target.daemon.log();
    TempDir dir;
    Web web;
    ASSERT_TRUE(web.start(dir, {"-p", "0", "-c", "127.0.0.1:" + std::to_string(target.port), "-i", "2", "-d"}))
        << web.log();
    WsClient ws;
    ASSERT_TRUE(opensession(ws, web));
    ASSERT_TRUE(ws.sendtext("call demo"));
    EXPECT_EQ(ws.textuntil("status "), "status 1 MODEMCONNECT");
    // From here on the page reads nothing; keys keep the idle limit away.
    long t0 = nowms();
    bool dropped = false;
    // Each round sends a key as a binary frame, which keeps the idle limit from firing, then waits
    // up to 500 ms for the log line. The close therefore has to come from the page taking nothing,
    // within 60 s at most.
    while (!dropped && nowms() - t0 < 60000) {
        ws.send(2, "k");
        dropped = web.waitlog("closed a session from 127.0.0.1: the page took nothing for 2 s", 500);
    }
    EXPECT_TRUE(dropped) << web.log();
    EXPECT_TRUE(ws.closed(30000));
    EXPECT_TRUE(waituntil([&] { return closedsessions(web) == 1; }, 10000)) << web.log();
}

TEST(WebSessions, behind_a_proxy_its_header_names_the_caller_once_and_counts_per_name) {
    CallTarget target;
    ASSERT_TRUE(target.start({})) << target.daemon.log();
    TempDir dir;
    Web web;
    // -S 1: with -H, the limit applies to each name.
    ASSERT_TRUE(web.start(dir, {"-p", "0", "-c", "127.0.0.1:" + std::to_string(target.port), "-H", "X-Remote-User",
                                "-S", "1"}))
        << web.log();
    // Two headers joined into one by a proxy: refused, whichever comes first.
    for (const char* joined : {"X-Remote-User: demo, intruder", "X-Remote-User: intruder,demo"}) {
        WsClient ws;
        EXPECT_FALSE(opensession(ws, web, "", {joined})) << joined;
    }
    EXPECT_TRUE(web.waitlog("refused a session with the header X-Remote-User holding a comma: \"demo, intruder\""))
        << web.log();
    WsClient a, b, c;
    ASSERT_TRUE(opensession(a, web, "", {"X-Remote-User: demo"}));
    EXPECT_EQ(a.textuntil("mode "), "mode header");
    // The call text names intruder, but the target must see only demo@, the name taken from the
    // header.
    ASSERT_TRUE(a.sendtext("call intruder"));
    EXPECT_EQ(a.textuntil("status "), "status 1 MODEMCONNECT");
    EXPECT_TRUE(target.daemon.waitlog("demo@")) << target.daemon.log();
    EXPECT_EQ(target.daemon.log().find("intruder"), std::string::npos);
    // Every visitor comes from the proxy's address: the limit counts names.
    ASSERT_TRUE(opensession(b, web, "", {"X-Remote-User: demo"}));
    EXPECT_EQ(b.textuntil("end "), "end busy: 1 sessions at once for one name are the limit, try again later");
    ASSERT_TRUE(opensession(c, web, "", {"X-Remote-User: anna"}));
    EXPECT_FALSE(c.closed(500));
}

// The text of a notice as the page must get it: Latin-1 as UTF-8.
std::string utf8oflatin1(const std::string& bytes) {
    std::string out;
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

TEST(WebText, every_byte_of_a_notice_reaches_the_page_as_utf8) {
    // A notice holds printable ASCII and the upper half of Latin-1; every
    // other byte in the stream is the page's, and goes as binary data.
    std::string text, data;
    // The notice text is 0x20 to 0x7e and 0xa0 to 0xff; controls, DEL and 0x80 to 0x9f are left
    // out.
    for (int c = 0x20; c < 0x100; ++c)
        if (c < 0x7f || c >= 0xa0) text += static_cast<char>(c);
    // Every byte value, each once, as the page's binary data between the two notices.
    for (int c = 0; c < 0x100; ++c) data += static_cast<char>(c);
    modemsim::TcpConfig cfg;
    // The literal is split after \xdf and \xf6 because a hex escape would otherwise also swallow
    // the following "e".
    cfg.pages = {noticeframe(text) + std::string(NOTICECLOSE) + data + noticeframe("Gr\xfc\xdf" "e aus K\xf6" "ln") +
                 std::string(NOTICECLOSE)};
    CallTarget target;
    ASSERT_TRUE(target.start(cfg)) << target.daemon.log();
    TempDir dir;
    Web web;
    ASSERT_TRUE(web.start(dir, {"-p", "0", "-c", "127.0.0.1:" + std::to_string(target.port)})) << web.log();
    WsClient ws;
    ASSERT_TRUE(opensession(ws, web));
    ASSERT_TRUE(ws.sendtext("call demo"));
    std::vector<std::string> texts;
    std::string binary;
    // Binary frames (opcode 2) are gathered into binary and text frames (opcode 1) into texts;
    // other frames are skipped. The loop stops at the first text starting "notice Gr", the second
    // notice.
    for (;;) {
        auto f = ws.next(10000);
        ASSERT_TRUE(f) << "the session ended before the second notice";
        if (f->opcode == 2) binary += f->payload;
        if (f->opcode != 1) continue;
        EXPECT_TRUE(validutf8(f->payload)) << f->payload;
        texts.push_back(f->payload);
        if (f->payload.rfind("notice Gr", 0) == 0) break;
    }
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "status 1 MODEMCONNECT");
    EXPECT_EQ(texts[1], "notice " + utf8oflatin1(text));
    // The source text is UTF-8, so this is what the Latin-1 bytes ü, ß and ö must come out as.
    EXPECT_EQ(texts[2], "notice Grüße aus Köln");
    // The binary frames together carry the data byte for byte, in order.
    EXPECT_EQ(binary, data);
    // The session goes on.
    EXPECT_FALSE(ws.closed(500));
}

// The certificate and key of a server at 127.0.0.1, made by openssl in dir
// under the names given.
bool makecertificate(const TempDir& dir, const std::string& cert, const std::string& key, std::string& why) {
    return runprogram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                       "-days", "2", "-keyout", dir.file(key), "-out", dir.file(cert)},
                      &why, -1, 30000) == 0;
}

TEST(WebTls, a_certificate_or_key_that_cannot_serve_stops_the_start_with_the_reason) {
    TempDir dir;
    // The directory is made 0755 so the user nobody can reach the files, while key.pem gets 0600
    // below so that only its owner can read it.
    chmod(dir.path.c_str(), 0755);
    std::string why;
    if (runprogram({"openssl", "version"}, &why) != 0) GTEST_SKIP() << "openssl does not run: " << why;
    ASSERT_TRUE(makecertificate(dir, "cert.pem", "key.pem", why)) << why;
    ASSERT_TRUE(makecertificate(dir, "other.pem", "otherkey.pem", why)) << why;
    // locked.pem holds the same key, encrypted with AES-256 under a passphrase.
    ASSERT_EQ(runprogram({"openssl", "pkey", "-in", dir.file("key.pem"), "-aes256", "-passout", "pass:secret", "-out",
                          dir.file("locked.pem")},
                         &why),
              0)
        << why;
    // hello.pem can be read but holds no PEM block.
    dir.write("hello.pem", "hello\n");
    chmod(dir.file("key.pem").c_str(), 0600);
    // Runs morvex-web as nobody:nogroup with no supplementary groups, for the unreadable-key case.
    const std::vector<std::string> nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> wrapper;
        int exitcode;
        std::string says;
    };
    const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    // Files that cannot serve end with exit status 1; -C or -K given alone is a usage error with
    // exit status 2.
    const Case cases[] = {
        {"no certificate file", {"-C", dir.file("none.pem"), "-K", key}, {}, 1,
         "the certificate " + dir.file("none.pem") + " cannot be read: No such file or directory"},
        {"a key its user cannot read", {"-C", cert, "-K", key}, nobody, 1,
         "the key " + key + " cannot be read: Permission denied"},
        {"no certificate in the file", {"-C", dir.file("hello.pem"), "-K", key}, {}, 1,
         "the certificate " + dir.file("hello.pem") + " holds no certificate in PEM form"},
        {"a certificate for a key", {"-C", cert, "-K", cert}, {}, 1,
         "the key " + cert + " holds no private key in PEM form without a passphrase"},
        {"a key under a passphrase", {"-C", cert, "-K", dir.file("locked.pem")}, {}, 1,
         "the key " + dir.file("locked.pem") + " holds no private key in PEM form without a passphrase"},
        {"the key of another certificate", {"-C", cert, "-K", dir.file("otherkey.pem")}, {}, 1,
         "the key " + dir.file("otherkey.pem") + " does not belong to the certificate " + cert},
        {"a certificate without its key", {"-C", cert}, {}, 2,
         "a certificate needs its key and a key its certificate: -C without -K"},
        {"a key without its certificate", {"-K", key}, {}, 2,
         "a certificate needs its key and a key its certificate: -K without -C"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-p", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        WebRun r = runweb(args, c.wrapper);
        EXPECT_EQ(r.exitcode, c.exitcode) << c.what << "\n" << r.output;
        EXPECT_NE(r.output.find("morvex-web: " + c.says), std::string::npos) << c.what << "\n" << r.output;
        // No "listening on" means the start stopped before listening.
        EXPECT_EQ(r.output.find("listening on"), std::string::npos) << c.what;
    }
}

TEST(WebTls, with_a_certificate_it_answers_https_alone) {
    TempDir dir;
    std::string why;
    if (runprogram({"openssl", "version"}, &why) != 0) GTEST_SKIP() << "openssl does not run: " << why;
    ASSERT_TRUE(makecertificate(dir, "cert.pem", "key.pem", why)) << why;
    Web web;
    ASSERT_TRUE(web.start(dir, {"-p", "0", "-c", "127.0.0.1:9", "-C", dir.file("cert.pem"), "-K", dir.file("key.pem")}))
        << web.log();
    EXPECT_NE(web.firstline.find("listening on https://127.0.0.1:"), std::string::npos) << web.firstline;
    const std::string at = "127.0.0.1:" + std::to_string(web.port);
    // A TLS client gets TLS 1.2 or later, the certificate given; TLS 1.1 is refused.
    std::string out;
    // The certificate itself serves as the CA, and -verify_return_error makes a failed
    // verification a nonzero exit.
    EXPECT_EQ(runprogram({"openssl", "s_client", "-connect", at, "-brief", "-CAfile", dir.file("cert.pem"),
                          "-verify_return_error"},
                         &out, -1, 15000),
              0)
        << out;
    EXPECT_NE(out.find("Protocol version: TLSv1.3"), std::string::npos) << out;
    EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
    // -tls1_1 limits the client to TLS 1.1, so the server's refusal of the handshake shows up as a
    // nonzero exit.
    EXPECT_NE(runprogram({"openssl", "s_client", "-connect", at, "-brief", "-tls1_1"}, &out, -1, 15000), 0) << out;
    // Plain HTTP gets no answer: the connection is closed.
    EXPECT_EQ(httpget("127.0.0.1", web.port), "");
    EXPECT_TRUE(waituntil([&] { return web.proc.proc.running(); }, 100));
}

TEST(WebUnit, the_unit_runs_morvex_web_within_its_address_families) {
#ifndef WEB_FAMILIES_BINARY
    GTEST_SKIP() << "no seccomp filter to restrict address families with (libseccomp-dev is missing)";
#define WEB_FAMILIES_BINARY ""
#endif
    auto unit = readunit("morvex-web.service");
    // The unit's family names, split at whitespace, become the helper's arguments; the helper
    // exits 2 on a name outside its table.
    std::istringstream families(unit["RestrictAddressFamilies"]);
    std::vector<std::string> wrapper{WEB_FAMILIES_BINARY};
    for (std::string f; families >> f;) wrapper.push_back(f);
    ASSERT_GT(wrapper.size(), 1u) << "the unit restricts no address family";
    wrapper.push_back("--");
    // The unit's command line with a free port and the test's daemon.
    CallTarget target;
    ASSERT_TRUE(target.start({})) << target.daemon.log();
    std::istringstream exec(unit["ExecStart"]);
    std::vector<std::string> args;
    // ExecStart is split at whitespace and its first word, the program, is dropped, leaving only
    // the arguments.
    for (std::string w; exec >> w;) args.push_back(w);
    ASSERT_GE(args.size(), 2u);
    args.erase(args.begin());
    // The value after -p becomes 0 and the value after -c becomes localhost:target.port. The bound
    // i + 1 < size makes sure a flag in last place has a value.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-p") args[i + 1] = "0";
        if (args[i] == "-c") args[i + 1] = "localhost:" + std::to_string(target.port);
    }
    TempDir dir;
    Web web;
    ASSERT_TRUE(web.start(dir, args, wrapper)) << web.log();
    EXPECT_EQ(httpget("127.0.0.1", web.port), "HTTP/1.1 200 OK");
    WsClient ws;
    ASSERT_TRUE(opensession(ws, web));
    ASSERT_TRUE(ws.sendtext("call demo"));
    EXPECT_EQ(ws.textuntil("status "), "status 1 MODEMCONNECT");
    // A socket refused with EAFNOSUPPORT would log text containing "not supported".
    EXPECT_EQ(web.log().find("not supported"), std::string::npos) << web.log();

    // The filter does refuse: without IPv4 there is no listening on 127.0.0.1.
    WebRun r = runweb(args, {WEB_FAMILIES_BINARY, "AF_UNIX", "AF_INET6", "--"});
    EXPECT_EQ(r.exitcode, 1) << r.output;
    EXPECT_NE(r.output.find("Address family not supported by protocol"), std::string::npos) << r.output;
}

}  // namespace
