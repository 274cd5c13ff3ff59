// Plain CEPT pages over the simulator's line.
#include "plainservice.h"

#include <algorithm>
#include <string_view>

#include "answer.h"
#include "serviceio.h"

namespace modemsim {

namespace {

// Takes in what the daemon sends for ms, or until the call ends.
void quiet(ServiceIO& io, int ms) {
    long until = steadyms() + ms;
    for (long left = ms; left > 0 && !io.hungup(); left = until - steadyms())
        io.read(static_cast<int>(std::min(left, 100L)));
}

}  // namespace

std::function<void(ServiceIO&)> plainservice(PlainOptions options) {
    return [options](ServiceIO& io) {
        quiet(io, options.startdelayms);
        do {
            for (const auto& page : options.pages) {
                // A write cut short by a daemon that reads nothing for a
                // second goes on until the call ends.
                std::string_view rest = page;
                while (!rest.empty() && !io.hungup()) rest.remove_prefix(io.write(rest));
                if (io.hungup()) return;
                quiet(io, options.pagegapms);
            }
        } while (options.repeat && !options.pages.empty() && !io.hungup());
        KeyAnswer keys;
        while (!io.hungup()) {
            std::string typed = io.read(100);
            if (!options.answer) continue;
            std::string reply = answerkeys(keys, typed, options.pages);
            std::string_view rest = reply;
            while (!rest.empty() && !io.hungup()) rest.remove_prefix(io.write(rest));
        }
    };
}

}  // namespace modemsim
