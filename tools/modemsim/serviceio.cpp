// The service's end of a call, whichever line carries it, and the pacer
// that holds a line to its rate.
#include "serviceio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace modemsim {

// "-" yields stderr, which closelog leaves open; a failed fopen yields null, and logline then
// writes nothing.
FILE* openlog(const std::string& path) {
    if (path == "-") return stderr;
    return path.empty() ? nullptr : fopen(path.c_str(), "a");
}

// Takes the pointer by reference and nulls it, so a second call does nothing.
void closelog(FILE*& log) {
    if (log != nullptr && log != stderr) fclose(log);
    log = nullptr;
}

void logline(FILE* log, long ms, std::string_view text) {
    if (log == nullptr) return;
    time_t t = time(nullptr);
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%H:%M:%S", &tmv);
    fprintf(log, "%s %8ld %.*s\n", stamp, ms, static_cast<int>(text.size()), text.data());
    fflush(log);
}

long steadyms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

std::string ServiceIO::read(int timeoutms) {
    std::unique_lock<std::mutex> g(*impl_->mu);
    // A negative timeout counts as zero; the wait ends early when the call ends or bytes are
    // queued.
    impl_->cv->wait_for(g, std::chrono::milliseconds(std::max(0, timeoutms)),
                        [this] { return impl_->ended || !impl_->queue.empty(); });
    std::string out;
    // Swapping empties the queue, so each byte reaches the service once.
    out.swap(impl_->queue);
    return out;
}

std::size_t ServiceIO::write(std::string_view bytes) { return impl_->send(bytes); }

bool ServiceIO::hungup() const {
    std::lock_guard<std::mutex> g(*impl_->mu);
    return impl_->ended;
}

// Example: bits 1200 gives 0.12 bytes per ms, so 100 ms adds 12 credit; the cap, 0.12*20*2+1 =
// 5.8, cuts it to 5 bytes.
std::size_t Pacer::allowance(long nowms) {
    if (!paced()) return SIZE_MAX;
    double perms = bits / 10000.0;
    if (nowms > last) {
        credit += static_cast<double>(nowms - last) * perms;
        last = nowms;
    }
    double cap = perms * std::max(1, tickms) * 2 + 1;
    credit = std::min(credit, cap);
    return credit >= 1 ? static_cast<std::size_t>(credit) : 0;
}

long Pacer::nextms(long nowms) const {
    if (!paced()) return nowms;
    double perms = bits / 10000.0;
    // Example: credit 0, last 1000 and bits 1200 give ceil(1/0.12) = 9, so due is 1009; a 20 ms
    // tick rounds it up to 1020.
    long due = last + (credit >= 1 ? 0 : static_cast<long>(std::ceil((1 - credit) / perms)));
    due = std::max(due, nowms);
    long tick = std::max(1, tickms);
    return (due + tick - 1) / tick * tick;
}

}  // namespace modemsim
