// morvex-view: shows a recorded CEPT stream (such as the standard output of
// morvex-call) as the decoder sees it: in the terminal, as plain text, or
// as the decoder's picture in a PNG file or an HTML page; or, with
// --connect, browses a videotex service that answers on TCP directly, in
// the same view as morvex-call --view.
//
//   morvex-view [--text | --html OUT | --png OUT] [--scale N | --dots AxD | --screen] [--phase N]
//               [--reveal] [--sextants] FILE
//   morvex-view --connect HOST:PORT [--sextants]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "cept/cept.h"
#include "cept/picture.h"
#include "ceptpng/ceptpng.h"
#include "session.h"
#include "termpage.h"
#include "view.h"

namespace {

constexpr long FILEMAX = 16L << 20;  // more than any page sequence
constexpr int SCALEMAX = 16;
constexpr int CONNECTLIMITMS = 30000;

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: morvex-view [--text | --html OUT | --png OUT] [--scale N | --dots AxD | --screen] [--phase N]\n"
            "                   [--reveal] [--sextants] FILE\n"
            "       morvex-view --connect HOST:PORT [--sextants]\n");
    exit(2);
}

[[noreturn]] void fail(const std::string& why) {
    viewend();
    fprintf(stderr, "morvex-view: %s\n", why.c_str());
    exit(1);
}

std::string readstream(const char* path) {
    FILE* f = std::string(path) == "-" ? stdin : fopen(path, "rb");
    if (f == nullptr) fail(std::string(path) + ": " + strerror(errno));
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        bytes.append(buf, n);
        if (static_cast<long>(bytes.size()) > FILEMAX) fail(std::string(path) + ": larger than 16 MB");
    }
    if (ferror(f)) fail(std::string(path) + ": " + strerror(errno));
    if (f != stdin) fclose(f);
    return bytes;
}

void writefile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) fail(path + ": " + strerror(errno));
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0 || !ok) fail(path + ": " + strerror(errno));
}

// Browses the service at where ("host:port", the last colon divides) in
// the view. 0 when the call ended, 1 when it could not be made.
int browse(const std::string& where, ShapeSet shapes) {
    std::size_t colon = where.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) usage();
    std::string host = where.substr(0, colon), port = where.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    signal(SIGPIPE, SIG_IGN);
    ViewOptions vo;
    vo.progname = "morvex-view";
    vo.target = host + " port " + port;
    vo.shapes = shapes;
    vo.depth = colourdepth(getenv("COLORTERM"));
    const Output output = viewoutput(vo);
    if (output.start() == -1) return 1;
    Session s;
    // A service answers with pages straight away: no name, no statuses,
    // no notices; what is typed goes out at once.
    s.stream.splitnotices = false;
    s.progress.connected = true;
    std::string why;
    s.fd = clientconnect(host.c_str(), port.c_str(), CONNECTLIMITMS, why);
    if (s.fd == -1) fail(why);
    viewstatus("connected");
    runsession(s, output);
    viewreport(s, false);
    return s.ending == Ending::broken ? 1 : 0;
}

// A whole number from lo to hi, or a failure naming what it was for.
int number(const char* text, int lo, int hi, const char* what) {
    char* end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || n < lo || n > hi)
        fail(std::string("bad ") + what + ": " + text + " (" + std::to_string(lo) + "-" + std::to_string(hi) + ")");
    return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
    enum class Out { terminal, text, html, png, connect } out = Out::terminal;
    std::string outpath, where;
    int across = 1, down = 1, phase = 0;
    bool sized = false;
    bool reveal = false;
    ShapeSet shapes = ShapeSet::dejavu;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--text" && out == Out::terminal) {
            out = Out::text;
        } else if ((a == "--html" || a == "--png") && out == Out::terminal && i + 1 < argc) {
            out = a == "--html" ? Out::html : Out::png;
            outpath = argv[++i];
        } else if (a == "--connect" && out == Out::terminal && i + 1 < argc) {
            out = Out::connect;
            where = argv[++i];
        } else if (a == "--scale" && !sized && i + 1 < argc) {
            across = down = number(argv[++i], 1, SCALEMAX, "scale");
            sized = true;
        } else if (a == "--dots" && !sized && i + 1 < argc) {
            std::string d = argv[++i];
            std::size_t x = d.find('x');
            if (x == std::string::npos) fail("bad dots: " + d + " (AxD, each 1-16)");
            across = number(d.substr(0, x).c_str(), 1, SCALEMAX, "dots across");
            down = number(d.substr(x + 1).c_str(), 1, SCALEMAX, "dots down");
            sized = true;
        } else if (a == "--screen" && !sized) {
            across = cept::SCREENACROSS;
            down = cept::SCREENDOWN;
            sized = true;
        } else if (a == "--phase" && i + 1 < argc) {
            phase = number(argv[++i], 0, cept::PHASES - 1, "phase");
        } else if (a == "--reveal") {
            reveal = true;
        } else if (a == "--sextants") {
            shapes = ShapeSet::sextants;
        } else if ((a == "-" || a[0] != '-') && file == nullptr) {
            file = argv[i];
        } else {
            usage();
        }
    }
    if (out == Out::connect) {
        if (file != nullptr || reveal) usage();
        return browse(where, shapes);
    }
    if (file == nullptr) usage();
    cept::Decoder d = cept::decode(readstream(file));
    const cept::Screen& screen = d.screen;
    cept::LookOptions options;
    options.reveal = reveal;
    options.phase = phase;
    std::string page;
    switch (out) {
    case Out::text:
        page = cept::rendertext(screen);
        break;
    case Out::html:
        writefile(outpath, cept::renderhtml(screen, across, down, options, file));
        return 0;
    case Out::png: {
        std::string png = cept::encodepng(cept::scaled(cept::drawpicture(screen, options), across, down));
        if (png.empty()) fail(outpath + ": the picture could not be made");
        writefile(outpath, png);
        return 0;
    }
    case Out::terminal: {
        TermOptions to;
        to.shapes = shapes;
        to.depth = colourdepth(getenv("COLORTERM"));
        to.reveal = reveal;
        to.phase = phase;
        // On a terminal the last row ends without a newline, so that a
        // window of the page's height shows it whole, unscrolled.
        const bool terminal = isatty(1) == 1;
        for (int r = 0; r < screen.rows; ++r) {
            page += termrow(screen, r, to);
            if (r + 1 < screen.rows || !terminal) page += "\n";
        }
        break;
    }
    case Out::connect:
        break;
    }
    if (fwrite(page.data(), 1, page.size(), stdout) != page.size() || fflush(stdout) != 0)
        fail(std::string("standard output: ") + strerror(errno));
    return 0;
}
