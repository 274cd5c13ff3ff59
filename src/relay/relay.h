// The relay: bytes between client and line once the call is up, the client
// output buffer, and the level-2 block protocol on the line side.
#pragma once

// Relays until the call ends; returns only -1 (the caller then tears down).
// The end of the client or of the line ends the call here (endcall(0)).
// may end the call
int level2();

// Writes what the client output buffer holds. Called by teardown too: once
// the call is ending it waits at most a few seconds for room, and a write of
// the relay's that the teardown interrupted is finished first.
// may end the call
void flushclient();

// What a call's relay did, for the line the daemon logs when the call ends.
struct RelayCounts {
    unsigned long long fromclient = 0;  // client bytes passed to the line
    unsigned long long toclient = 0;    // bytes written to the client
    unsigned long long blocks = 0;      // blocks accepted
    unsigned long long naks = 0;        // NAKs sent
    unsigned long long crcerrors = 0;   // blocks with a bad check
    unsigned long long overflowed = 0;  // block bytes dropped past the buffer
    unsigned long long overflowruns = 0;  // blocks that dropped bytes
    unsigned long long enquiries = 0;   // enquiries answered
    unsigned long long outside = 0;     // line bytes taken outside blocks (level-2 mode)
    unsigned long long modewarnings = 0;  // 1 once the call was warned that the line
                                          // does not look like level-2 blocks
};
// The counts of this process's relay.
const RelayCounts& relaycounts();

// For the call's closing log line: ", transparent after 4096 bytes" when a
// line relayed in level-2 mode was found to carry plain data, else "".
const char* relaymodenote();

// The call is ending: a level-2 relay that never saw a complete block and
// is left inside one warns that the service may not speak level-2 (unless
// the call was warned already).
void endrelay();
