# Init script for morvex with a pool of modems: the first modem of the pool
# that is free (not locked by another call or another dial-out program) makes
# the call; the caller hears MODEMOPENFAIL only when every modem is busy.
# Otherwise the same dial as init.tcl; see there for the commands.

# ---- site settings ----

# The pool's devices, tried in this order. MORVEX_POOL in the daemon's
# environment (device paths separated by blanks) overrides them.
set devices {/dev/ttyS1 /dev/ttyS2 /dev/ttyS3}
if {[info exists env(MORVEX_POOL)]} {
    set devices [split $env(MORVEX_POOL)]
}
set speed 38400
set number 01910
set dialwait 60
set MorvexHangupString "~~+++~~ATH0\r~"

# ---- the first free modem ----

set opened 0
foreach device $devices {
    # A busy modem fails the open (its lock is held): try the next one.
    if {[MorvexOpenDevice $device $speed] != -1} {
        set opened 1
        break
    }
}
if {!$opened} {
    MorvexSendStatus MODEMOPENFAIL
    return -1
}

# ---- the dial ----

MorvexSendString "ATZ\r"
if {[MorvexWait 5 "OK\r\n" "ERROR\r\n"] ne "OK\r\n"} {
    MorvexSendStatus MODEMOPENFAIL
    return -1
}
# Carrier detect follows the carrier, DTR drop hangs up (see init.tcl).
MorvexSendString "AT&C1&D2\r"
if {[MorvexWait 5 "OK\r\n" "ERROR\r\n"] ne "OK\r\n"} {
    MorvexSendStatus MODEMOPENFAIL
    return -1
}

MorvexSendString "ATDT$number\r"
set answer [MorvexWait $dialwait "CONNECT" "BUSY\r\n" "NO CARRIER\r\n" \
                "NO DIALTONE\r\n" "NO DIAL TONE\r\n"]
switch -- $answer {
    CONNECT {
        MorvexWait 5 "\n"
        MorvexSendStatus MODEMCONNECT
        return 0
    }
    "BUSY\r\n" { MorvexSendStatus BUSY }
    "NO CARRIER\r\n" { MorvexSendStatus NOCARRIER }
    "NO DIALTONE\r\n" - "NO DIAL TONE\r\n" { MorvexSendStatus NODIALTONE }
    default { MorvexSendStatus TIMEOUT }
}
return -1
