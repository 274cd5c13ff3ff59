// The videotex service's side of the level-2 block protocol, for the modem
// simulator: once the call is up it sends pages as blocks (normal, or
// DLE-transparent), each with its CRC-16/ARC check bytes, waits for every
// block's acknowledgement, sends a block again after NAK, and answers
// nothing else. Everything else the daemon sends (the caller's keystrokes)
// is collected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "modemsim.h"

namespace modemsim {

struct Level2Options {
    std::vector<std::string> pages;  // payloads; each page is one block sequence ended by EOT
    std::size_t blocksize = 256;     // payload bytes per block
    bool transparent = false;        // DLE STX ... DLE ETX, every DLE of the payload doubled
    std::set<int> corrupt;           // blocks (counted from 0 over all pages) whose first
                                     // sending carries a wrong check byte
    int acktimeoutms = 5000;         // the longest wait for one acknowledgement
    int maxsends = 8;                // sendings of one block before the service gives up
    int pagegapms = 0;               // quiet time between pages
    int startdelayms = 0;            // quiet time after CONNECT before the first block
    std::function<bool()> ready;     // when set, the first block waits until it is true
                                     // (polled every 20 ms, at most acktimeoutms)
    bool answer = false;             // once the pages are out, answers keys (answer.h),
                                     // each answer a block sequence ended by EOT
};

// What the service saw and did; shared with the test while the call runs.
struct Level2Log {
    mutable std::mutex mu;
    std::vector<std::string> replies;  // acknowledgements in order: "\x10" "1", "\x15", "\x06"
    std::string other;                 // every other byte from the daemon
    int blocks = 0;                    // blocks sent, resendings included
    int resent = 0;
    bool finished = false;             // every page was sent and acknowledged
    std::string error;                 // why the service stopped early, "" if it did not

    std::vector<std::string> replycopy() const;
    std::string othercopy() const;
    bool done() const;  // finished, or stopped with an error
    std::string errorcopy() const;
};

// The blocks of one page, as they go on the line (check bytes included);
// the last ends with ETX, the others with ETB.
std::vector<std::string> level2blocks(std::string_view page, std::size_t blocksize,
                                      bool transparent);
// The CRC-16/ARC of bytes.
std::uint16_t crc16arc(std::string_view bytes, std::uint16_t crc = 0);

// A Config::service that plays the service with these options and records
// into log.
std::function<void(ServiceIO&)> level2service(Level2Options options,
                                              std::shared_ptr<Level2Log> log);

// The files of a page set folder, in name order, each read whole; empty
// when the folder cannot be read.
std::vector<std::string> loadpages(const std::string& folder);

}  // namespace modemsim
