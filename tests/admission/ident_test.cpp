// The identd answer: where its line ends, what the parse takes from it, and
// how text from the caller is made safe for the log.
#include <gtest/gtest.h>

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "admission/admission.h"
#include "admission/internal.h"

namespace {

TEST(IdentAnswer, ParseTable) {
    const std::string hundred(100, 'a');
    struct {
        std::string line;
        int want;
        std::string userid;
    } cases[] = {
        {"999 , 20005 : USERID : UNIX : anna", 0, "anna"},
        {"49426,20005:USERID:UNIX:nobody", 0, "nobody"},                    // oidentd, no blanks
        {"999 , 20005 : USERID : UNIX , US-ASCII : anna", 0, "anna"},      // charset in the system field
        {"999 , 20005 : USERID : UNIX : anna  ", 0, "anna  "},             // trailing blanks stay
        {"1 , 2 :\tUSERID\t:\tOTHER\t:\tanna", 0, "anna"},
        {"1,2:USERID:UNIX:an:na", 0, "an:na"},                              // the rest of the line
        {"1,2:USERIDX:UNIX:anna", 0, "anna"},                               // six characters compared
        {"1,2:USERID:UNIX:", 0, ""},                                        // ends right after ':'
        {"1,2:USERID:UNIX:" + hundred, 0, std::string(80, 'a')},            // cut to 80
        {"999 , 20005 : ERROR : NO-USER", -1, ""},
        {"no colon at all", -1, ""},
        {"1,2:USERID:UNIX: \t", -1, ""},                                    // ends after blanks
        {"1,2: ", -1, ""},
        {"1,2:", -1, ""},
        {"1,2:USERID", -1, ""},
        {"1,2:USERID:UNIX", -1, ""},
        {"1,2:userid:UNIX:anna", -1, ""},                                   // case-sensitive
        {"", -1, ""},
    };
    for (const auto& c : cases) {
        std::string userid = "unchanged";
        int r = parseidentanswer(c.line, userid);
        EXPECT_EQ(r, c.want) << c.line;
        if (r == 0 && c.want == 0) {
            EXPECT_EQ(userid, c.userid) << c.line;
        }
    }
}

// The answer line: up to the first CR or LF among the first 255 bytes; a
// full buffer's 256th byte stands for a CR, so at most 255 bytes count.
TEST(IdentAnswer, LineEndsAtCrOrLfWithinTheFirst255Bytes) {
    const std::string x254(254, 'x'), x255(255, 'x');
    struct {
        std::string received;
        int want;
        std::string line;
    } cases[] = {
        {"1,2:USERID:UNIX:anna\r\n", 0, "1,2:USERID:UNIX:anna"},
        {"1,2:USERID:UNIX:anna\nrest\r\n", 0, "1,2:USERID:UNIX:anna"},
        {x254 + "\r", 0, x254},
        {x255 + "\r\n", 0, x255},  // exactly 255 bytes: the line end is the 256th byte
        {x255 + "\r", 0, x255},
        {x255 + "yz\r\n", 0, x255},  // longer: cut at 255
        {std::string(400, 'x'), 0, x255},
        {"1,2:USERID:UNIX:anna", -1, ""},  // fewer than 256 bytes and no line end
        {x255, -1, ""},
        {"", -1, ""},
    };
    for (const auto& c : cases) {
        std::string_view line;
        int r = identanswerline(c.received, line);
        EXPECT_EQ(r, c.want) << c.received.size() << " bytes";
        if (r == 0 && c.want == 0) {
            EXPECT_EQ(line, c.line) << c.received.size() << " bytes";
            EXPECT_EQ(line.data(), c.received.data());
        }
    }
}

// The ends of a connection as admission takes them: a super-server may hand
// over an IPv6 socket, and an IPv4 caller on it has an IPv4-mapped address,
// which counts as the IPv4 address it carries (its name, identd, the log).
TEST(CallerAddress, IPv4MappedIPv4AndIPv6) {
    struct {
        int family;
        std::string addr;
        int wantfamily;
        std::string text;
    } cases[] = {
        {AF_INET, "10.1.2.3", AF_INET, "10.1.2.3"},
        {AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
        {AF_INET6, "::ffff:192.0.2.7", AF_INET, "192.0.2.7"},
        {AF_INET6, "::1", AF_INET6, "::1"},
        {AF_INET6, "2001:db8:0:0:0:0:0:7", AF_INET6, "2001:db8::7"},
        {AF_INET6, "::192.0.2.7", AF_INET6, "::192.0.2.7"},  // IPv4-compatible is not mapped
    };
    for (const auto& c : cases) {
        sockaddr_storage ss{};
        if (c.family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(ss);
            in.sin_family = AF_INET;
            in.sin_port = htons(999);
            ASSERT_EQ(inet_pton(AF_INET, c.addr.c_str(), &in.sin_addr), 1);
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(999);
            ASSERT_EQ(inet_pton(AF_INET6, c.addr.c_str(), &in6.sin6_addr), 1);
        }
        SocketEnd end;
        ASSERT_EQ(socketend(ss, end), 0) << c.addr;
        EXPECT_EQ(end.family, c.wantfamily) << c.addr;
        EXPECT_EQ(end.port, 999) << c.addr;
        EXPECT_EQ(addresstext(end), c.text) << c.addr;

        // Back to a socket address: the caller's own family, the same bytes.
        sockaddr_storage back{};
        socklen_t len = socketaddress(end, 113, back);
        SocketEnd again;
        ASSERT_EQ(socketend(back, again), 0);
        EXPECT_EQ(back.ss_family, c.wantfamily) << c.addr;
        EXPECT_EQ(len, c.wantfamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        EXPECT_EQ(again.addr, end.addr) << c.addr;
        EXPECT_EQ(again.port, 113);

        // The text form parses to the same end.
        SocketEnd parsed;
        ASSERT_EQ(parseaddress(c.addr, parsed), 0) << c.addr;
        EXPECT_EQ(parsed.family, end.family) << c.addr;
        EXPECT_EQ(parsed.addr, end.addr) << c.addr;
    }
    SocketEnd end;
    for (const char* text : {"pc7", "", "192.0.2", "2001:db8::7::1", "192.0.2.7 "})
        EXPECT_EQ(parseaddress(text, end), -1) << text;
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    EXPECT_EQ(socketend(other, end), -1);
}

}  // namespace
