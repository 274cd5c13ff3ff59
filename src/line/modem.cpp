// The modem line: opening the device in raw 8-bit mode with RTS/CTS at its
// speed and, once that has all worked, making it the controlling terminal of
// the connection's process; sending text to it with one-second pauses; and
// the hangup that gives the device its former settings back and releases the
// lock. closemodem closes a TCP line too (tcp.cpp).
#include "line/line.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "core/core.h"
#include "line/internal.h"
#include "status/status.h"

namespace {

// The device's settings as found at open, with HUPCL added; written back at
// hangup. Only restored when they were read from the line being closed.
struct termios savedsettings {};
bool settingssaved = false;

// The device whose lock this process took last, so that lock is released
// even when the script has named another device since.
std::array<char, DEVICENAMESIZE> lockeddevice{};

// The open line is this process's controlling terminal.
bool controlling = false;

struct Speed {
    int bps;
    speed_t code;
};

constexpr std::array<Speed, 19> speedtable{{
    {0, B0},         {50, B50},       {75, B75},       {110, B110},       {134, B134},
    {150, B150},     {200, B200},     {300, B300},     {600, B600},       {1200, B1200},
    {1800, B1800},   {2400, B2400},   {4800, B4800},   {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
}};

// Sets the line's speed in bits per second: 0, or -1.
int setspeed(int fd, int bps) {
    int code = speedcode(bps);
    if (code == -1) {
        errno = EINVAL;
        return -1;
    }
    struct termios t {};
    if (tcgetattr(fd, &t) == -1) return -1;
    if (cfsetospeed(&t, static_cast<speed_t>(code)) == -1) return -1;
    if (cfsetispeed(&t, static_cast<speed_t>(code)) == -1) return -1;
    if (tcsetattr(fd, TCSANOW, &t) == -1) return -1;
    return 0;
}

void rememberlock(const char* device) {
    snprintf(lockeddevice.data(), lockeddevice.size(), "%s", device);
}

// Makes fd this process's controlling terminal, leading a session of its
// own first (unless it leads one already: a service under systemd, or a
// second open in the same call): 0, or -1 with errno.
int takecontrol(int fd) {
    if (getsid(0) != getpid() && setsid() == -1) logmsg(LOG_ERR, "Can't setsid : %m");
    return ioctl(fd, TIOCSCTTY, 1);
}

// Gives the open line up as the controlling terminal. That signals the
// process group with SIGHUP, which must not end the call: it is held off
// meanwhile.
void releasecontrol() {
    if (!controlling) return;
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, &old);
    ioctl(conn.linefd, TIOCNOTTY);
    sigaction(SIGHUP, &old, nullptr);
    controlling = false;
}

// Hangs up and closes the open line: no longer the controlling terminal,
// the hangup string, both queues flushed, speed 0 (DTR drops), the former
// settings, close. name is the device the message names.
void hangupline(const char* name) {
    releasecontrol();
    sendstring(conn.hangupstring.data());
    int fd = conn.linefd;
    flushline(fd);
    setspeed(fd, 0);
    if (settingssaved) tcsetattr(fd, TCSANOW, &savedsettings);
    settingssaved = false;
    if (close(fd) == -1) logmsg(LOG_NOTICE, "Unable to close device %s : %m", name);
    conn.linefd = -1;
}

// The failure path of openmodem: whatever was done is undone.
int openfailed(const char* device) {
    logmsg(LOG_INFO, "Initalize modem (%s) failed : %m", device);
    closemodem();
    setstatus(StatusCode::MODEMOPENFAIL);
    return -1;
}

}  // namespace

void giveupline() {
    if (conn.linefd == -1) return;
    if (conn.tcpline) {
        closetcp();
        return;
    }
    const char* earlier = lockeddevice[0] != '\0' ? lockeddevice.data() : conn.devicename.data();
    hangupline(earlier);
    unlockdevice(earlier);
    lockeddevice[0] = '\0';
}

int speedcode(int bps) {
    for (const Speed& s : speedtable)
        if (s.bps == bps) return static_cast<int>(s.code);
    return -1;
}

void flushline(int fd) { tcflush(fd, TCIOFLUSH); }

int clearcflags(int fd, unsigned flags) {
    struct termios t {};
    if (tcgetattr(fd, &t) == -1) {
        logmsg(LOG_INFO, "set line (cflags) failed : %m");
        setstatus(StatusCode::MODEMOPENFAIL);
        return -1;
    }
    t.c_cflag &= ~static_cast<tcflag_t>(flags);
    if (tcsetattr(fd, TCSANOW, &t) == -1) {
        logmsg(LOG_INFO, "set line (cflags) failed : %m");
        setstatus(StatusCode::MODEMOPENFAIL);
        return -1;
    }
    return 1;
}

int sendstring(std::string_view text) {
    for (const char& c : text) {
        if (c == '~') {
            pausefor(1000);
            continue;
        }
        // One byte per write; a byte the non-blocking line cannot take at
        // once is lost.
        if (conn.linefd != -1) {
            ssize_t w = write(conn.linefd, &c, 1);
            (void)w;
        }
    }
    return 1;
}

int openmodem(const char* device, int bps) {
    // Another device, or a TCP line, while a line is open: that line is
    // closed first. The same device again fails at its own lock, and the
    // failure path closes the line.
    if (conn.linefd != -1 &&
        (conn.tcpline || (lockeddevice[0] != '\0' && strcmp(lockeddevice.data(), device) != 0)))
        giveupline();

    if (lockdevice(device) == -1) return openfailed(device);
    rememberlock(device);

    // Not the controlling terminal yet: a device whose set-up fails below
    // must not stay it, or the next device could never take its place.
    conn.linefd = open(device, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (conn.linefd == -1) {
        logmsg(LOG_INFO, "Open %s failed: %m", device);
        return openfailed(device);
    }

    if (tcgetattr(conn.linefd, &savedsettings) == -1) {
        logmsg(LOG_INFO, "Getting teminal parameters failed: %m");
        return openfailed(device);
    }
    savedsettings.c_cflag |= HUPCL;
    settingssaved = true;

    struct termios raw = savedsettings;
    raw.c_iflag = IGNBRK | IGNPAR;
    raw.c_oflag = 0;
    raw.c_cflag = CS8 | CREAD | HUPCL | CLOCAL | CRTSCTS | B2400;
    raw.c_lflag = 0;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(conn.linefd, TCSANOW, &raw) == -1) {
        logmsg(LOG_INFO, "Setting teminal parameters failed: %m");
        return openfailed(device);
    }

    if (setspeed(conn.linefd, bps) == -1) {
        logmsg(LOG_INFO, "Setting baud rate failed failed, e.g Speed not suported: %m");
        return openfailed(device);
    }

    flushline(conn.linefd);
    // The open has worked: now the line becomes the controlling terminal,
    // so its carrier loss ends this call. Without it a lost carrier would go
    // unnoticed. Taking it from another session (a getty on the port) needs
    // privileges this daemon does not have.
    if (takecontrol(conn.linefd) == -1) {
        logmsg(LOG_ERR, "Can't make %s the controlling terminal: %m", device);
        return openfailed(device);
    }
    controlling = true;
    return conn.linefd;
}

void closemodem() {
    if (conn.linefd != -1) {
        if (conn.tcpline)
            closetcp();
        else
            hangupline(conn.devicename.data());
    }
    unlockdevice(conn.devicename.data());
    if (lockeddevice[0] != '\0' && strcmp(lockeddevice.data(), conn.devicename.data()) != 0)
        unlockdevice(lockeddevice.data());
    lockeddevice[0] = '\0';
}
