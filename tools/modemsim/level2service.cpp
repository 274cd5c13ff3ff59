// The service's end of the level-2 block protocol, played by the modem
// simulator's service thread.
#include "level2service.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>

#include "answer.h"

namespace modemsim {

namespace {

constexpr char STX = 0x02, ETX = 0x03, EOT = 0x04, ACK = 0x06, DLE = 0x10, NAK = 0x15,
               ETB = 0x17;

// Milliseconds on the monotonic clock; only the difference between two calls means anything, and
// it is used for every deadline here.
long steadyms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Splits what the daemon sends into acknowledgements and everything else.
struct ReplyReader {
    ServiceIO& io;
    Level2Log& log;
    std::string pending;
    // True when the last byte taken was a DLE whose partner has not been read yet; it lasts across
    // reads, so a DLE at the end of one read still pairs with the first byte of the next.
    bool afterdle = false;

    // Bytes that are not acknowledgements go to log.other under the lock; the key loop later takes
    // them from there as what the caller typed.
    void other(std::string_view bytes) {
        std::lock_guard<std::mutex> g(log.mu);
        log.other.append(bytes);
    }

    // The next acknowledgement within timeoutms: "" on time-out or hangup.
    std::string next(int timeoutms) {
        // Takes pending one byte at a time and returns at the first acknowledgement, leaving the
        // bytes after it in pending for the next call. DLE '0' or DLE '1' is one; DLE and any
        // other byte go to other as a pair; a lone ACK or NAK is one.
        long deadline = steadyms() + timeoutms;
        for (;;) {
            while (!pending.empty()) {
                char c = pending.front();
                pending.erase(0, 1);
                std::string reply;
                if (afterdle) {
                    afterdle = false;
                    if (c == '0' || c == '1')
                        reply = std::string{DLE, c};
                    else
                        other(std::string{DLE, c});
                } else if (c == DLE) {
                    afterdle = true;
                } else if (c == NAK || c == ACK) {
                    reply = std::string(1, c);
                } else {
                    other(std::string_view(&c, 1));
                }
                if (!reply.empty()) {
                    std::lock_guard<std::mutex> g(log.mu);
                    log.replies.push_back(reply);
                    return reply;
                }
            }
            // Each read asks for at most 100 ms, so hangup and the deadline are looked at again
            // between slices even when timeoutms is long.
            long left = deadline - steadyms();
            if (left <= 0 || io.hungup()) return "";
            pending += io.read(static_cast<int>(std::min(left, 100L)));
        }
    }
};

// Once error is set, done() is true; each caller returns right after this.
void fail(Level2Log& log, const std::string& why) {
    std::lock_guard<std::mutex> g(log.mu);
    log.error = why;
}

}  // namespace

// Works bit by bit, low bit first, with the reflected polynomial 0xA001 and no final XOR, so the
// crc argument lets a check be carried over pieces: crc16arc(b, crc16arc(a)) equals crc16arc(a +
// b).
std::uint16_t crc16arc(std::string_view bytes, std::uint16_t crc) {
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

std::vector<std::string> level2blocks(std::string_view page, std::size_t blocksize,
                                      bool transparent) {
    std::vector<std::string> out;
    // A block size of 0 would never move pos forward, so it is taken as 1.
    if (blocksize == 0) blocksize = 1;
    std::size_t pos = 0;
    // A do-while, so an empty page still gives one block: STX ETX and the two check bytes (DLE STX
    // DLE ETX and the check bytes when transparent).
    do {
        // Example: a 600-byte page with blocksize 256 gives payloads of 256, 256 and 88 bytes,
        // ended ETB, ETB and ETX.
        std::string_view payload = page.substr(pos, blocksize);
        pos += payload.size();
        char end = pos < page.size() ? ETB : ETX;
        std::string b;
        if (transparent) {
            b = {DLE, STX};
            for (char c : payload) {
                if (c == DLE) b += DLE;
                b += c;
            }
            b += DLE;
        } else {
            b = {STX};
            b.append(payload);
        }
        b += end;
        // The check covers the payload as it was before any DLE doubling, plus the end byte; STX
        // and the framing DLEs are left out.
        std::uint16_t crc = crc16arc(std::string(payload) + end);
        // Low byte first, then high byte.
        b += static_cast<char>(crc & 0xFF);
        b += static_cast<char>(crc >> 8);
        out.push_back(std::move(b));
    } while (pos < page.size());
    return out;
}

std::function<void(ServiceIO&)> level2service(Level2Options options,
                                              std::shared_ptr<Level2Log> log) {
    // The lambda holds its own copy of the options and a share of log, so the log stays alive for
    // the test while the service thread runs.
    return [options, log](ServiceIO& io) {
        ReplyReader replies{io, *log, {}, false};
        // Waits ms while keeping what arrives: bytes typed during a quiet time go to other and are
        // answered once the pages are out.
        auto quiet = [&](int ms) {
            long until = steadyms() + ms;
            while (!io.hungup() && steadyms() < until) replies.other(io.read(static_cast<int>(
                std::min(until - steadyms(), 100L))));
        };
        if (options.startdelayms > 0) quiet(options.startdelayms);
        // ready is polled between reads of up to 20 ms, for at most acktimeoutms; bytes read
        // meanwhile are kept in other.
        if (options.ready) {
            long until = steadyms() + options.acktimeoutms;
            while (!options.ready()) {
                if (io.hungup() || steadyms() >= until) {
                    fail(*log, "the daemon's side never got ready");
                    return;
                }
                replies.other(io.read(20));
            }
        }
        // Counts blocks over every page and every answer, since sendpage captures it by reference;
        // the corrupt set is matched against this count.
        int blockno = 0;
        // One page as blocks, each sent until it is acknowledged, then EOT;
        // false when the service gives up.
        auto sendpage = [&](const std::string& page) {
            // Each page starts its toggle again, so the first block of every page wants DLE '1',
            // the next DLE '0', and so on: three blocks want 1, 0, 1.
            char toggle = '0';
            for (const auto& block : level2blocks(page, options.blocksize, options.transparent)) {
                for (int sends = 0;; ++sends) {
                    // With maxsends 8 the eighth refusal ends the service before a ninth sending.
                    if (sends >= options.maxsends) {
                        fail(*log, "block " + std::to_string(blockno) + " refused too often");
                        return false;
                    }
                    std::string b = block;
                    // Only the first sending is spoiled: XOR changes the last byte, the high check
                    // byte, so the daemon should refuse it, and the resending is correct.
                    if (sends == 0 && options.corrupt.count(blockno) != 0) b.back() ^= 0x5A;
                    io.write(b);
                    {
                        std::lock_guard<std::mutex> g(log->mu);
                        ++log->blocks;
                        if (sends > 0) ++log->resent;
                    }
                    std::string reply = replies.next(options.acktimeoutms);
                    if (reply.empty()) {
                        fail(*log, "no reply to block " + std::to_string(blockno));
                        return false;
                    }
                    // A NAK brings the same block again and counts towards maxsends; any other
                    // reply that is not the DLE digit this block wants (a lone ACK, or the
                    // previous block's digit) ends the service with that reply in the error.
                    if (reply == std::string(1, NAK)) continue;
                    char want = toggle == '0' ? '1' : '0';
                    if (reply != std::string{DLE, want}) {
                        fail(*log, "block " + std::to_string(blockno) + " answered " +
                                       printable(reply));
                        return false;
                    }
                    toggle = want;
                    break;
                }
                ++blockno;
            }
            // EOT follows the last acknowledged block and is not itself acknowledged.
            io.write(std::string(1, EOT));
            return true;
        };
        for (const auto& page : options.pages) {
            if (!sendpage(page)) return;
            if (options.pagegapms > 0) quiet(options.pagegapms);
        }
        {
            // Set only after every page was acknowledged; a failed page returns earlier with error
            // set instead.
            std::lock_guard<std::mutex> g(log->mu);
            log->finished = true;
        }
        // The keys: every byte that was not an acknowledgement, from the
        // first on, answered in the order typed.
        KeyAnswer keys;
        // An offset into log.other: each pass hands answerkeys only the bytes after it, so each
        // byte is answered once, while keys carries a half-typed command or sign from one pass to
        // the next.
        std::size_t answered = 0;
        while (!io.hungup()) {
            replies.other(io.read(100));
            // Without answer the bytes are still collected, for the test to read.
            if (!options.answer) continue;
            std::string typed;
            {
                std::lock_guard<std::mutex> g(log->mu);
                // The bytes are copied under the lock and answered outside it, so the lock is not
                // held while writing to the line.
                typed = log->other.substr(answered);
                answered = log->other.size();
            }
            std::string reply = answerkeys(keys, typed, options.pages);
            // Each answer goes as its own block sequence ended by EOT, with the same
            // acknowledgement rules and block count as the pages; a refused answer ends the
            // service.
            if (!reply.empty() && !sendpage(reply)) return;
        }
    };
}

// Each accessor copies under mu, so the test gets one consistent snapshot while the service thread
// keeps writing.
std::vector<std::string> Level2Log::replycopy() const {
    std::lock_guard<std::mutex> g(mu);
    return replies;
}

std::string Level2Log::othercopy() const {
    std::lock_guard<std::mutex> g(mu);
    return other;
}

bool Level2Log::done() const {
    std::lock_guard<std::mutex> g(mu);
    return finished || !error.empty();
}

std::string Level2Log::errorcopy() const {
    std::lock_guard<std::mutex> g(mu);
    return error;
}

std::vector<std::string> loadpages(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    // Byte order of the names: "10" sorts before "2".
    std::sort(names.begin(), names.end());
    std::vector<std::string> pages;
    for (const auto& n : names) {
        std::ifstream f(folder + "/" + n, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        pages.push_back(ss.str());
    }
    return pages;
}

}  // namespace modemsim
