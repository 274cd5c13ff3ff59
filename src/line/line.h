// The line: a modem on a serial device, opened as the controlling terminal
// in raw 8-bit mode under a UUCP lock file in /var/lock, or a TCP connection
// to a videotex service; sending text with pauses, hanging up and closing.
#pragma once

#include <array>
#include <string_view>

#include <sys/types.h>
#include <termios.h>

#include "core/connection.h"

// Opens, locks and configures the line; the descriptor (also conn.linefd) or -1.
// A line that is open on another device, or a TCP line, is closed first.
// may end the call
int openmodem(const char* device, int bps);
// Hangs up and closes the line when one is open (a TCP line is only
// closed), then releases the lock.
// may end the call
// safe in a signal handler
void closemodem();
// Sends text to the line byte by byte, '~' being a one-second pause. Always 1.
// may end the call
// safe in a signal handler
int sendstring(std::string_view text);
// Drops what the line holds in both directions.
// safe in a signal handler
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

// Making an open modem line the call's controlling terminal, and giving it
// up again. take: 0, or -1 with errno; give holds SIGHUP off while it gives
// the line up (that signals the process group, and the hangup that follows
// must not end the call).
struct LineControl {
    int (*take)(int fd);
    void (*give)(int fd);
};
// This process does it: take leads a session of its own first (unless it
// already leads one) and makes fd its controlling terminal; give gives fd
// up as such.
int takecontrol(int fd);
// safe in a signal handler
void givecontrol(int fd);
// Who does it from now on: control, or this process when null. A dial that
// runs in a process of its own has the call's process do it, so the line's
// carrier loss reaches the process that lives for the whole call.
void setlinecontrol(const LineControl* control);

// What a process that takes over the open line needs besides the
// Connection record: the device's former settings, whose lock it holds,
// and whether the line is the call's controlling terminal.
struct LineState {
    struct termios saved {};
    bool settingssaved = false;
    std::array<char, DEVICENAMESIZE> lockeddevice{};
    bool controlling = false;
};
LineState linestate();
void setlinestate(const LineState& state);
// The pid the device lock files name, and whose locks are released: the
// call's process, which lives for the whole call, while the dial runs in a
// process of its own; 0 for this process (the default).
void setlockowner(int pid);
// The lock of the device held names pid from now on, replaced in one step
// so the device is never unlocked, and pid is the owner: 0, or -1 (logged).
// Nothing to do for a TCP line or without a lock.
int passlock(int pid);
