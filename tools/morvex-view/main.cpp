// morvex-view: shows a recorded CEPT stream (such as the standard output of
// morvex-call) as the decoder sees it: in the terminal, as plain text, or
// as the decoder's picture in a PNG file or an HTML page.
//
//   morvex-view [--text | --html OUT | --png OUT] [--scale N] [--reveal] FILE
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cept.h"
#include "render.h"

namespace {

constexpr long FILEMAX = 16L << 20;  // more than any page sequence
constexpr int SCALEMAX = 16;

[[noreturn]] void usage() {
    fprintf(stderr, "usage: morvex-view [--text | --html OUT | --png OUT] [--scale N] [--reveal] FILE\n");
    exit(2);
}

[[noreturn]] void fail(const std::string& why) {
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

}  // namespace

int main(int argc, char** argv) {
    enum class Out { terminal, text, html, png } out = Out::terminal;
    std::string outpath;
    int scale = 1;
    bool reveal = false;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--text" && out == Out::terminal) {
            out = Out::text;
        } else if ((a == "--html" || a == "--png") && out == Out::terminal && i + 1 < argc) {
            out = a == "--html" ? Out::html : Out::png;
            outpath = argv[++i];
        } else if (a == "--scale" && i + 1 < argc) {
            char* end = nullptr;
            long s = strtol(argv[++i], &end, 10);
            if (*end != '\0' || s < 1 || s > SCALEMAX) fail(std::string("bad scale: ") + argv[i] + " (1-16)");
            scale = static_cast<int>(s);
        } else if (a == "--reveal") {
            reveal = true;
        } else if ((a == "-" || a[0] != '-') && file == nullptr) {
            file = argv[i];
        } else {
            usage();
        }
    }
    if (file == nullptr) usage();
    cept::Decoder d = cept::decode(readstream(file));
    const cept::Screen& screen = d.screen;
    std::string page;
    switch (out) {
    case Out::text:
        page = cept::rendertext(screen);
        break;
    case Out::html:
        writefile(outpath, cept::renderhtml(screen, scale, reveal, file));
        return 0;
    case Out::png: {
        cept::PictureOptions options;
        options.reveal = reveal;
        std::string png = cept::encodepng(cept::scaled(cept::drawpicture(screen, options), scale));
        if (png.empty()) fail(outpath + ": the picture could not be made");
        writefile(outpath, png);
        return 0;
    }
    case Out::terminal:
        for (int r = 0; r < screen.rows; ++r) page += cept::renderterminalrow(screen, r, reveal) + "\n";
        break;
    }
    if (fwrite(page.data(), 1, page.size(), stdout) != page.size() || fflush(stdout) != 0)
        fail(std::string("standard output: ") + strerror(errno));
    return 0;
}
