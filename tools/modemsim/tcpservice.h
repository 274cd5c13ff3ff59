// A videotex service on a TCP port, as the services of today answer: every
// connection is a call; it gets the pages as plain CEPT bytes (or, for a
// service that speaks the level-2 protocol over TCP, as blocks that wait for
// their acknowledgements), optionally held to a line rate, and whatever the
// caller sends is kept per connection.
//
// One thread serves every connection (a paced connection costs a write per
// tick, and all paced connections share the ticks); a level-2 connection
// adds a thread of its own for its service while it is up.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "level2service.h"

namespace modemsim {

enum class Encoding {
    PLAIN,   // the page bytes as they are
    LEVEL2,  // level-2 blocks, each acknowledged (level2service.h)
};

struct TcpConfig {
    std::string bind;                // address to listen on; "" = every address, IPv6 and
                                     // IPv4 on one socket (IPv4 only where IPv6 is missing)
    int port = 0;                    // 0 = a free port of the system's choice (see port())
    int backlog = 128;
    std::vector<std::string> pages;  // every connection gets these, in order
    Encoding encoding = Encoding::PLAIN;
    Level2Options level2;            // LEVEL2: block size, transparency, time-outs (its pages
                                     // and start delay are taken from here)
    bool repeat = false;             // PLAIN: the pages again and again until the close
    bool answer = false;             // the service answers keys (answer.h): an echo, and
                                     // *N# brings page N
    int pace = 0;                    // line rate in bit/s, 10 bits a byte; 0 = unpaced
    int pacetickms = 20;             // a paced connection writes at most once a tick
    int startdelayms = 0;            // time from the accept to the first byte
    int closeafterms = 0;            // the service closes the connection after this; 0 = never
    bool reset = false;              // that close is a reset (RST), not an orderly close
    std::string logpath;             // "" = no log; "-" = standard error
};

// How a connection ended.
enum class Ending {
    OPEN,        // not yet
    PEERCLOSED,  // the caller closed it (end of stream)
    PEERRESET,   // the caller reset it, or a write to it failed
    CLOSED,      // the service closed it (closeafterms)
    STOPPED,     // the service stopped
};

class TcpService {
public:
    TcpService();
    ~TcpService();  // stop()
    TcpService(const TcpService&) = delete;
    TcpService& operator=(const TcpService&) = delete;

    // Listens (in the calling thread's network namespace) and starts serving.
    // 0, or -1 with errno set (nothing is left running then).
    int start(const TcpConfig& config);
    // The port it listens on.
    int port() const;

    // Connections are numbered from 1 in the order they were accepted, as
    // the log shows them ("#1").
    int accepted() const;
    int closed() const;  // connections that have ended
    // Waits up to timeoutms until accepted() (closed()) reaches count.
    bool waitaccepted(int count, int timeoutms) const;
    bool waitclosed(int count, int timeoutms) const;

    // Every byte connection n has received from its caller, in order ("" for
    // a number not yet given).
    std::string received(int n) const;
    // Waits up to timeoutms until received(n) contains text.
    bool waitfor(int n, std::string_view text, int timeoutms) const;
    // Bytes written to connection n so far.
    std::size_t sent(int n) const;
    Ending ending(int n) const;
    // The caller's address of connection n ("[::1]:41234", "127.0.0.1:41234").
    std::string peer(int n) const;
    // The level-2 service's record of connection n (LEVEL2 only, else null).
    std::shared_ptr<Level2Log> level2log(int n) const;

    // Closes every connection and the listener and ends the threads.
    void stop();

    struct State;

private:
    std::unique_ptr<State> s_;
};

// The text of an Ending ("closed by the caller", ...), as the log says it.
const char* endingname(Ending e);

}  // namespace modemsim
