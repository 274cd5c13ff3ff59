# Init script for morvex: reaches a videotex service on the internet, one
# that answers on a TCP port and sends its pages as plain CEPT bytes (no
# Telnet, no level-2 blocks). morvex runs it once for every admitted caller.
#
#   MorvexOpenTCP host port [seconds]   connect; the line's descriptor or -1
#   MorvexSendStatus NAME               report a call status to the decoder
#
# A failed MorvexOpenTCP leaves the reason in MorvexOpenTCPError: REFUSED,
# TIMEOUT, NOHOST or UNREACHABLE (the log says more).

# ---- site settings ----

# The service. MORVEX_TCP_HOST and MORVEX_TCP_PORT in the daemon's
# environment override them (the tests point them at the modem simulator).
set host videotex.example.org
set port 20000
if {[info exists env(MORVEX_TCP_HOST)]} {
    set host $env(MORVEX_TCP_HOST)
}
if {[info exists env(MORVEX_TCP_PORT)]} {
    set port $env(MORVEX_TCP_PORT)
}
# Seconds for the name lookup and the connect together.
set limit 30

# A TCP line relays the service's bytes unchanged. A service that speaks
# the level-2 block protocol over TCP needs this instead:
# set MorvexISDNEmulatesModem OFF

# ---- the call ----

if {[MorvexOpenTCP $host $port $limit] == -1} {
    switch -- $MorvexOpenTCPError {
        TIMEOUT { MorvexSendStatus TIMEOUT }
        default { MorvexSendStatus NOCARRIER }
    }
    return -1
}
MorvexSendStatus MODEMCONNECT
return 0
