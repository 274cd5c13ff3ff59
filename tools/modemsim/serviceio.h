// The service's end of one call, as the modem and the TCP service both hand
// it to a service function, and the line-rate pacer they share. Internal to
// the simulator library.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "modemsim.h"

namespace modemsim {

// Milliseconds on the monotonic clock.
long steadyms();

// The simulator's log: "-" is standard error, "" none (null), else a file
// appended to.
FILE* openlog(const std::string& path);
void closelog(FILE*& log);
// One log line: the time of day, ms since the start, then text.
void logline(FILE* log, long ms, std::string_view text);

// What ServiceIO works on. queue and ended are guarded by *mu; whoever ends
// the call sets ended and notifies *cv.
struct ServiceIO::Impl {
    std::mutex* mu = nullptr;
    std::condition_variable* cv = nullptr;
    std::string queue;   // bytes from the daemon not yet read
    bool ended = false;
    // Puts bytes on the way to the daemon (called without *mu held); the
    // count taken, 0 once the call has ended.
    std::function<std::size_t(std::string_view)> send;
};

// A line carrying `bits` bit/s at 10 bits a byte. Credit for bytes grows with
// time; a line held up by its receiver does not save up more than two ticks'
// worth, so it never bursts afterwards. bits <= 0: no limit.
struct Pacer {
    int bits = 0;
    int tickms = 20;
    long last = 0;
    double credit = 0;

    void start(long nowms) {
        last = nowms;
        credit = 0;
    }
    bool paced() const { return bits > 0; }
    // How many bytes may go at nowms.
    std::size_t allowance(long nowms);
    void spent(std::size_t n) {
        if (paced()) credit -= static_cast<double>(n);
    }
    // When the next byte may go: at or after nowms, on the tick grid (so that
    // many paced lines are served in one wake-up).
    long nextms(long nowms) const;
};

}  // namespace modemsim
