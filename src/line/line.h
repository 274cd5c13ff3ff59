// The line: a modem on a serial device, opened as the controlling terminal
// in raw 8-bit mode under a UUCP lock file in /var/lock, or a TCP connection
// to a videotex service; sending text with pauses, hanging up and closing.
#pragma once

#include <string_view>

#include "core/connection.h"

// Opens, locks and configures the line and makes it this process's
// controlling terminal; the descriptor (also conn.linefd) or -1. The lock
// file names this process. A line that is open on another device, or a TCP
// line, is closed first.
// may end the call
int openmodem(const char* device, int bps);
// Hangs up and closes the line when one is open (a TCP line is only
// closed), then releases the lock.
// may end the call
void closemodem();
// Sends text to the line byte by byte, '~' being a one-second pause. Always 1.
// may end the call
int sendstring(std::string_view text);
// Drops what the line holds in both directions.
void flushline(int fd);
// Clears bits of c_cflag: 1, or -1 (logged, status MODEMOPENFAIL).
int clearcflags(int fd, unsigned flags);

// Why a TCP line could not be opened.
enum class TcpFailure {
    NONE,         // it was opened
    REFUSED,      // every address refused the connection (or reset it)
    TIMEOUT,      // the time limit ran out, in the name lookup or the connect
    NOHOST,       // the name has no address (or the name service failed)
    UNREACHABLE,  // no route, the network down, or another error of the connect
};
// The failure's name as scripts see it ("REFUSED", ...; "" for NONE).
const char* tcpfailurename(TcpFailure failure);
// Opens a TCP line to host (a name or an IPv4 or IPv6 address) and port,
// everything within seconds: the name looked up, then its addresses tried
// in turn. Any line open before is closed first. The descriptor (also
// conn.linefd, conn.tcpline set), or -1 with the reason in failure (logged
// as "MorvexOpenTCP: host:port: reason"; no status is set).
// may end the call
int opentcp(const char* host, int port, int seconds, TcpFailure& failure);

// The lock file name for a device ("/var/lock/LCK..<last component>").
const char* lockname(const char* device);
// The pid written in the device's lock file, or -1 when there is none or it
// does not hold a positive number.
int lockholder(const char* device);
