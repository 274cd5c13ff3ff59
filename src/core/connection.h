// The process-wide state of morvex: the daemon settings fixed at start-up and
// the Connection record of the one connection a process serves, with the
// defaults that start-up and the usage text share.
//
// One connection per process: the listener forks a child per client, the
// child owns this record for its whole life and always ends with an exit.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "protocol/protocol.h"

struct Tcl_Interp;

// The defaults of the command line's settings.
struct Defaults {
    int port;
    const char* initfile;
    const char* usersfile;
    const char* logfile;
};
inline constexpr Defaults DEFAULTS{DEFAULTPORT, "/local/btx/etc/init.morvex", "/local/btx/etc/users.morvex",
                                   "/local/btx/etc/log.morvex"};

// Daemon settings: set once by the command line, read-only afterwards,
// inherited by every child.
struct Settings {
    int superserver = 0;
    int debug = 0;
    int port = DEFAULTS.port;
    std::string initfile = DEFAULTS.initfile;
    std::string usersfile = DEFAULTS.usersfile;
    std::string logfile = DEFAULTS.logfile;
    FILE* usersstream = nullptr;  // opened at start-up, never closed
};

inline constexpr std::size_t CALLERIDSIZE = 120;
inline constexpr std::size_t DEVICENAMESIZE = 200;
inline constexpr std::size_t HANGUPSTRINGSIZE = 200;

// The connection served by this process.
struct Connection {
    int pid = 0;                         // the call's process (the one a listener forked)
    int clientfd = -1;                   // client socket, closed on exec
    int linefd = -1;                     // the open line, -1 when none
    const char* callerid = nullptr;      // points into callerbuf once admission ran
    std::array<char, CALLERIDSIZE> callerbuf{};
    StatusCode status = StatusCode::UNSET;
    int connected = 0;                   // 1 once dial returned a line
    std::int32_t starttime = 0;          // call clock, seconds since the epoch
    std::int32_t endtime = 0;
    int isdnline = 0;                    // the script's last open was MorvexOpenISDN
    int tcpline = 0;                     // the open line is a TCP connection, not a modem
    int transparent = 0;                 // relay without the level-2 protocol
    std::array<char, DEVICENAMESIZE> devicename{"/dev/modem"};
    std::array<char, HANGUPSTRINGSIZE> hangupstring{"~+++~ATH0\r"};
    Tcl_Interp* interp = nullptr;        // the script interpreter of this call
};

extern Settings settings;
extern Connection conn;
