// The videotex service as today's services are: once the call is up it
// sends its pages as plain CEPT bytes, no blocks, no acknowledgements, and
// takes whatever the caller types.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "modemsim.h"

namespace modemsim {

struct PlainOptions {
    std::vector<std::string> pages;  // sent one after the other
    int startdelayms = 0;            // quiet time after CONNECT before the first byte
    int pagegapms = 0;               // quiet time between pages
    bool repeat = false;             // the pages again and again until the call ends
    bool answer = false;             // answers keys once its pages are out (answer.h)
};

// A Config::service that sends the pages (at the line's pace when the modem
// has one). What the daemon sends is in Sim::received().
std::function<void(ServiceIO&)> plainservice(PlainOptions options);

}  // namespace modemsim
