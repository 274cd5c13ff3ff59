# Init script for morvex: dials the videotex service over a Hayes-compatible
# modem. morvex runs it once for every admitted caller, in a fresh
# interpreter that has Tcl's built-in commands and morvex's own:
#
#   MorvexOpenDevice device speed   open and lock the line; its descriptor or -1
#   MorvexSendString text           text to the modem, each '~' a pause of a second
#   MorvexWait seconds answer ...   the first answer the modem gives, or TIMEOUT
#   MorvexSendStatus NAME           report a call status to the caller's decoder
#   MorvexSendToClient text         text to the caller's screen
#   MorvexSleep tenths              pause
#
# The script's result decides: -1 is a failed dial, anything else a success,
# and after a success with an open line morvex relays the call.

# ---- site settings ----

# The modem's device. MORVEX_DEVICE in the daemon's environment overrides it
# (the example run points it at the modem simulator).
set device /dev/ttyS1
if {[info exists env(MORVEX_DEVICE)]} {
    set device $env(MORVEX_DEVICE)
}
# Speed between this machine and the modem, in bits per second.
set speed 38400
# The service's access number, as the modem dials it.
set number 01910
# Seconds to wait for the modem to answer the dial.
set dialwait 60

# The hangup. A modem leaves a call for command mode on "+++" only when the
# line was quiet for its guard time (typically a second) before the first
# '+' and after the last, and it counts the second from when it read the
# last '+'. One '~' (one second) on each side would send ATH0 right at the
# guard's end, where many modems still take it as data: two on each side
# leave a margin. The trailing '~' gives the modem time to read ATH0 before
# the hangup flushes the line.
set MorvexHangupString "~~+++~~ATH0\r~"

# ISDN adapters that emulate a modem pass the service's data unblocked:
# then say so, and morvex relays it unchanged.
# set MorvexISDNEmulatesModem ON

# ---- the dial ----

if {[MorvexOpenDevice $device $speed] == -1} {
    MorvexSendStatus MODEMOPENFAIL
    return -1
}

# Reset the modem; it answers OK when it is ready for the dial.
MorvexSendString "ATZ\r"
if {[MorvexWait 5 "OK\r\n" "ERROR\r\n"] ne "OK\r\n"} {
    MorvexSendStatus MODEMOPENFAIL
    return -1
}

# Carrier and DTR. &C1: the modem's carrier-detect line follows the carrier,
# so when the service hangs up morvex sees it and ends the call with HANGUP.
# &D2: the modem hangs up when morvex drops DTR at the end of the call.
# Without them (a profile with &C0 or &D0, or a cable without DCD) the
# service's hangup reaches the caller only as the text "NO CARRIER" among
# the page data and the call stays up until the caller leaves; the modem
# then hangs up only on the hangup string.
MorvexSendString "AT&C1&D2\r"
if {[MorvexWait 5 "OK\r\n" "ERROR\r\n"] ne "OK\r\n"} {
    MorvexSendStatus MODEMOPENFAIL
    return -1
}

MorvexSendString "ATDT$number\r"
# Answers end with CR LF. CONNECT may carry a speed ("CONNECT 38400"), so
# its line is finished below; the others are matched whole.
set answer [MorvexWait $dialwait "CONNECT" "BUSY\r\n" "NO CARRIER\r\n" \
                "NO DIALTONE\r\n" "NO DIAL TONE\r\n"]
switch -- $answer {
    CONNECT {
        # The rest of the CONNECT line is the modem's, not the service's:
        # take it off the line before the relay starts.
        MorvexWait 5 "\n"
        MorvexSendStatus MODEMCONNECT
        return 0
    }
    "BUSY\r\n" {
        MorvexSendStatus BUSY
    }
    "NO CARRIER\r\n" {
        MorvexSendStatus NOCARRIER
    }
    "NO DIALTONE\r\n" - "NO DIAL TONE\r\n" {
        MorvexSendStatus NODIALTONE
    }
    default {
        # TIMEOUT: the modem did not answer in time.
        MorvexSendStatus TIMEOUT
    }
}
return -1
