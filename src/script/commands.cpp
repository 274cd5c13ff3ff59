// Seven of the init script's commands: opening the modem line, a TCP line
// (or the ISDN line this daemon does not have), sending text to the modem,
// text and statuses to the client, and pausing. Every command tests its
// argument count first and answers through Tcl_AppendResult; nothing here
// throws. What touches the call (the line's open, the client, the status)
// the call's process carries out on request; the lent line is written here.
// Strings go to the line, the client and the device name as the bytes they
// stand for (bytes.cpp).
#include "script/script.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <tcl.h>

#include "core/core.h"
#include "line/line.h"
#include "script/internal.h"
#include "status/status.h"

namespace {

constexpr char* END = nullptr;  // closes the list of Tcl_AppendResult

int usageerror(Tcl_Interp* interp, const char* word, const char* tail) {
    Tcl_AppendResult(interp, "wrong # args: should be '", word, tail, END);
    return TCL_ERROR;
}

int refuse(Tcl_Interp* interp, const char* word, const char* suffix) {
    Tcl_AppendResult(interp, word, suffix, END);
    return TCL_ERROR;
}

void resultnumber(Tcl_Interp* interp, int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    Tcl_AppendResult(interp, text, END);
}

// MorvexOpenTCP's time limit when the script gives none, and the longest.
constexpr int DEFAULTTCPSECONDS = 30;
constexpr int MAXTCPSECONDS = 3600;

}  // namespace

int morvexopendevice(void*, Tcl_Interp* interp, int argc, const char* argv[]) {
    conn.isdnline = 0;
    if (argc != 3) return usageerror(interp, argv[0], " <devicename> <baudrate>'");
    int speed = 0;
    if (Tcl_GetInt(interp, argv[2], &speed) != TCL_OK)
        return refuse(interp, argv[0], ": invalid baudrate");
    std::string name;
    int refused = 0;
    if (!scriptbytes(argv[1], name, &refused)) return refusebytes(interp, argv[0], refused);
    // A file name ends at its first NUL: such a name would open another file.
    if (name.find('\0') != std::string::npos) return refuse(interp, argv[0], ": NUL in the device name");
    // A longer name is cut so the buffer always holds a terminated string.
    std::snprintf(conn.devicename.data(), conn.devicename.size(), "%s", name.c_str());
    logmsg(LOG_DEBUG, "opendevice dev: %s speed: %d", conn.devicename.data(), speed);
    returnline();
    ask(Ask::OPENDEVICE, speed, conn.devicename.data());
    resultnumber(interp, conn.linefd);
    return TCL_OK;
}

int morvexopentcp(void*, Tcl_Interp* interp, int argc, const char* argv[]) {
    conn.isdnline = 0;
    if (argc != 3 && argc != 4) return usageerror(interp, argv[0], " <host> <port> ?<seconds>?'");
    int port = 0;
    if (Tcl_GetInt(interp, argv[2], &port) != TCL_OK) return refuse(interp, argv[0], ": invalid port");
    if (port < 1 || port > 65535) return refuse(interp, argv[0], ": invalid port");
    int seconds = DEFAULTTCPSECONDS;
    if (argc == 4) {
        if (Tcl_GetInt(interp, argv[3], &seconds) != TCL_OK)
            return refuse(interp, argv[0], ": invalid time limit");
        if (seconds < 1 || seconds > MAXTCPSECONDS) return refuse(interp, argv[0], ": invalid time limit");
    }
    logmsg(LOG_DEBUG, "opentcp host: %s port: %d limit: %ds", escapebytes(argv[1]).c_str(), port, seconds);
    returnline();
    Reply r = ask(Ask::OPENTCP, port, argv[1], seconds);
    Tcl_SetVar(interp, "MorvexOpenTCPError", tcpfailurename(static_cast<TcpFailure>(r.error)), TCL_GLOBAL_ONLY);
    resultnumber(interp, conn.linefd);
    return TCL_OK;
}

int morvexsendstring(void*, Tcl_Interp* interp, int argc, const char* argv[]) {
    if (argc != 2) return usageerror(interp, argv[0], " <string>'");
    std::string bytes;
    int refused = 0;
    if (!scriptbytes(argv[1], bytes, &refused)) return refusebytes(interp, argv[0], refused);
    logmsg(LOG_DEBUG, "Send: %s", argv[1]);
    sendstring(bytes);
    return TCL_OK;
}

int morvexsendtoclient(void*, Tcl_Interp* interp, int argc, const char* argv[]) {
    if (argc != 2) return usageerror(interp, argv[0], " <string>'");
    std::string bytes;
    int refused = 0;
    if (!scriptbytes(argv[1], bytes, &refused)) return refusebytes(interp, argv[0], refused);
    // Longer text goes in parts, each written before the next is asked for.
    std::string_view rest = bytes;
    do {
        std::string_view part = rest.substr(0, REQUESTTEXT);
        rest.remove_prefix(part.size());
        if (ask(Ask::TOCLIENT, 0, part).error != 0) return refuse(interp, argv[0], ": write error!");
    } while (!rest.empty());
    return TCL_OK;
}

int morvexsleep(void*, Tcl_Interp* interp, int argc, const char* argv[]) {
    if (argc != 2) return usageerror(interp, argv[0], " <1/10 seconds>'");
    int tenths = 0;
    if (Tcl_GetInt(interp, argv[1], &tenths) != TCL_OK)
        return refuse(interp, argv[0], ": sleep time");
    // A negative pause is a fault of the script, refused like a non-number.
    if (tenths < 0) return refuse(interp, argv[0], ": sleep time");
    logmsg(LOG_DEBUG, "Sleep: %d.%d sec", tenths / 10, tenths % 10);
    pausefor(static_cast<long>(tenths) * 100L);
    return TCL_OK;
}

int morvexsendstatus(void*, Tcl_Interp* interp, int argc, const char* argv[]) {
    if (argc != 2) return usageerror(interp, argv[0], " <status>'");
    int code = statusbyname(argv[1]);
    if (code == -1) {
        Tcl_AppendResult(interp, argv[0], " : illegal status code, must be one of:\n", END);
        for (int i = 0; i < STATUSCOUNT; ++i)
            Tcl_AppendResult(interp, statusname(static_cast<StatusCode>(i)), " ", END);
        return TCL_ERROR;
    }
    ask(Ask::SENDSTATUS, code);
    return TCL_OK;
}

int morvexopenisdn(void*, Tcl_Interp* interp, int argc, const char* argv[]) {
    // The status UNSET comes first, also for refused arguments; with right
    // ones a line opened before is hung up and released, then ISDNOPENFAIL.
    if (argc != 3) {
        ask(Ask::OPENISDN, 0);
        return usageerror(interp, argv[0], " <device> <port>'");
    }
    returnline();
    conn.isdnline = 1;
    ask(Ask::OPENISDN, 1);
    resultnumber(interp, conn.linefd);
    return TCL_OK;
}
