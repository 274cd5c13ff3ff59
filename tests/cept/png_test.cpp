// morvex-view --png and --html as programs: the PNG file, read back with
// libpng, and the image in the HTML page hold the library's picture of the
// same stream, dot for dot, at whole scales.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include "bytes.h"
#include "cept/cept.h"
#include "cept/picture.h"
#include "support/child.h"
#include "support/harness.h"

using cepttest::bytes;
using namespace morvextest;

namespace {

// A busy page: mosaics contiguous and separated, a DRCS, letters with a
// mark, double height, a concealed letter, colours.
const std::string PAGE = bytes(
    "1F 23 20 47 41 1F 23 21 30 7F 40 2E "
    "1B 22 41 1B 23 20 54 "
    "1F 42 42 81 94 0E 7F 21 9A 7F 99 0F 87 90 'Hello ' C8 'a' "
    "1F 44 42 8D 0A 83 'Title' 8C 0B "
    "1F 46 42 82 1B 28 20 40 21 1B 28 40 98 'secret'");

// A PNG file as RGBA, empty when libpng cannot read it.
cept::Picture readpng(const std::string& data) {
    cept::Picture p;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    // When libpng cannot even read the header, the picture comes back with no dots and a size of
    // 0x0.
    if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return p;
    // The format is set only after begin_read has filled in the file's own format, so libpng
    // converts any colour type to four bytes per dot.
    img.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE depends on the format just chosen, so this must follow the line above.
    p.rgba.resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 asks for packed rows. On failure the width and height are still filled in
    // while rgba is empty, so difference reports "no picture" when the sizes agree.
    if (!png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr)) p.rgba.clear();
    p.width = static_cast<int>(img.width);
    p.height = static_cast<int>(img.height);
    return p;
}

// Decodes base64 and skips every character outside the alphabet, such as '=' padding and line
// breaks. Trailing bits that make up less than a byte are dropped.
std::string unbase64(const std::string& text) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        int d = c >= 'A' && c <= 'Z' ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+' ? 62
                : c == '/' ? 63
                : -1;
        if (d < 0) continue;
        // High bits that wrap out of v have already been emitted, so only the low bits matter.
        // Example: for "TWE=", T gives 19 and W gives 22, so v is 1238 with 12 bits. Emitting
        // (1238>>4)&0xFF gives 77, 'M'. E then makes v 79236 with 10 bits, and (79236>>2)&0xFF
        // gives 0x61, 'a'.
        v = (v << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((v >> bits) & 0xFF));
        }
    }
    return out;
}

// The picture in an HTML page's image (empty when it has none).
cept::Picture htmlpicture(const std::string& html) {
    const std::string start = "src=\"data:image/png;base64,";
    std::size_t at = html.find(start);
    if (at == std::string::npos) return {};
    at += start.size();
    // The image data runs from the prefix to the next quote. Without a closing quote, find returns
    // npos and substr takes the rest of the page.
    return readpng(unbase64(html.substr(at, html.find('"', at) - at)));
}

// Runs morvex-view with args and the page; its exit status.
int view(const TempDir& dir, std::vector<std::string> args, const std::string& page = PAGE) {
    ChildOptions o;
    // Output and errors share one log so that a failed assertion can print everything the program
    // said.
    o.outpath = o.errpath = dir.file("view.log");
    Child v;
    args.insert(args.begin(), MORVEX_VIEW_BINARY);
    // The page path goes last, as the positional argument after any options. args is taken by
    // value, so the caller's list is left as it was.
    args.push_back(dir.write("page.cept", page));
    v.exec(args, o);
    return exitcode(v.finish(30000));
}

// Where two pictures first differ, "" when they are the same.
std::string difference(const cept::Picture& got, const cept::Picture& want) {
    // Sizes are compared first so that a mismatch names both sizes instead of a dot.
    if (got.width != want.width || got.height != want.height)
        return std::to_string(got.width) + "x" + std::to_string(got.height) + " instead of " +
               std::to_string(want.width) + "x" + std::to_string(want.height);
    if (got.rgba.size() != want.rgba.size()) return "no picture";
    for (std::size_t i = 0; i < want.rgba.size(); ++i)
        if (got.rgba[i] != want.rgba[i])
            return "first at dot " + std::to_string(i / 4 % want.width) + "," + std::to_string(i / 4 / want.width);
    return "";
}

TEST(MorvexViewPicture, png_holds_the_librarys_picture_at_each_scale) {
    // The reference picture is drawn in-process from the same bytes that the program reads from
    // page.cept.
    cept::Picture picture = cept::drawpicture(cept::decode(PAGE).screen);
    for (int scale : {1, 3}) {
        SCOPED_TRACE(scale);
        TempDir dir;
        std::string png = dir.file("page.png");
        // This is an ASSERT so that a failed run never goes on to read a PNG file that may not
        // exist.
        ASSERT_EQ(view(dir, {"--png", png, "--scale", std::to_string(scale)}), 0) << readfile(dir.file("view.log"));
        cept::Picture got = readpng(readfile(png));
        ASSERT_FALSE(got.rgba.empty()) << "not a PNG file";
        EXPECT_EQ(difference(got, cept::scaled(picture, scale)), "");
    }
}

TEST(MorvexViewPicture, png_at_the_screens_proportions_and_any_dots) {
    cept::Picture picture = cept::drawpicture(cept::decode(PAGE).screen);
    struct Case {
        std::vector<std::string> args;
        int across, down;
    };
    // --screen expects the picture stretched by the library's screen constants, while --dots gives
    // the across and down factors directly.
    const Case cases[] = {
        {{"--screen"}, cept::SCREENACROSS, cept::SCREENDOWN},
        {{"--dots", "2x3"}, 2, 3},
        {{"--dots", "1x2"}, 1, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args.front());
        TempDir dir;
        std::vector<std::string> args{"--png", dir.file("page.png")};
        args.insert(args.end(), k.args.begin(), k.args.end());
        ASSERT_EQ(view(dir, args), 0) << readfile(dir.file("view.log"));
        EXPECT_EQ(difference(readpng(readfile(dir.file("page.png"))), cept::scaled(picture, k.across, k.down)), "");
    }
    TempDir dir;
    ASSERT_EQ(view(dir, {"--html", dir.file("page.html"), "--screen"}), 0) << readfile(dir.file("view.log"));
    // With --screen, the HTML page declares a 1440x960 image.
    EXPECT_NE(readfile(dir.file("page.html")).find("width=\"1440\" height=\"960\""), std::string::npos);
}

TEST(MorvexViewPicture, png_of_a_phase_of_the_screens_clock) {
    // A flashing letter and the cursor: shown in phase 0 (the default),
    // gone in phase 3.
    const std::string page = bytes("1B 22 41 94 88 'Blink' 11");
    cept::Screen screen = cept::decode(page).screen;
    // This guards the loop below: if the two phases drew alike, a program that ignored --phase
    // would still pass.
    ASSERT_NE(difference(cept::drawpicture(screen, {.phase = 0}), cept::drawpicture(screen, {.phase = 3})), "");
    for (int phase : {0, 3}) {
        SCOPED_TRACE(phase);
        TempDir dir;
        std::vector<std::string> args{"--png", dir.file("page.png")};
        // Phase 0 passes no --phase at all, which checks the default.
        if (phase != 0) args.insert(args.end(), {"--phase", std::to_string(phase)});
        ASSERT_EQ(view(dir, args, page), 0) << readfile(dir.file("view.log"));
        EXPECT_EQ(difference(readpng(readfile(dir.file("page.png"))), cept::drawpicture(screen, {.phase = phase})), "");
    }
}

TEST(MorvexViewPicture, reveal_shows_the_concealed_text) {
    cept::LookOptions revealed;
    revealed.reveal = true;
    cept::Picture want = cept::drawpicture(cept::decode(PAGE).screen, revealed);
    // This is the same guard for --reveal: PAGE must actually conceal something.
    ASSERT_NE(difference(want, cept::drawpicture(cept::decode(PAGE).screen)), "") << "the page conceals text";
    TempDir dir;
    ASSERT_EQ(view(dir, {"--reveal", "--png", dir.file("page.png")}), 0) << readfile(dir.file("view.log"));
    EXPECT_EQ(difference(readpng(readfile(dir.file("page.png"))), want), "");
}

TEST(MorvexViewPicture, html_shows_the_same_picture_scaled_by_the_browser) {
    cept::Picture picture = cept::drawpicture(cept::decode(PAGE).screen);
    TempDir dir;
    ASSERT_EQ(view(dir, {"--html", dir.file("page.html"), "--scale", "2"}), 0) << readfile(dir.file("view.log"));
    std::string html = readfile(dir.file("page.html"));
    EXPECT_NE(html.find("width=\"960\" height=\"480\""), std::string::npos) << html.substr(0, 600);
    EXPECT_NE(html.find("image-rendering:pixelated"), std::string::npos) << html.substr(0, 600);
    EXPECT_EQ(difference(htmlpicture(html), picture), "") << html.substr(0, 600);
}

TEST(MorvexViewPicture, html_of_a_page_with_a_long_name_holds_the_whole_picture) {
    // The page's path is its title: about 300 characters, some that HTML
    // escapes, do not cut the page short.
    TempDir dir;
    std::string path = dir.path;
    // Each directory level adds a name part plus 80 'x', and the parts include &, < and > so that
    // HTML escaping lengthens the title.
    for (const char* part : {"/a-folder-with-a-long-name-&-more-", "/<another>-one-", "/and-a-third-"}) {
        path += part + std::string(80, 'x');
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    }
    path += "/page.cept";
    ASSERT_GT(path.size(), 280u);
    {
        // The page is written by hand because dir.write only places files directly in dir.
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(PAGE.data(), 1, PAGE.size(), f);
        fclose(f);
    }
    ChildOptions o;
    o.outpath = o.errpath = dir.file("view.log");
    Child v;
    // The binary is run without view(), since view() would append its own page.cept in dir instead
    // of the nested path.
    v.exec({MORVEX_VIEW_BINARY, "--html", dir.file("page.html"), path}, o);
    ASSERT_EQ(exitcode(v.finish(30000)), 0) << readfile(dir.file("view.log"));
    std::string html = readfile(dir.file("page.html"));
    EXPECT_NE(html.find("&amp;-more-"), std::string::npos) << html.substr(0, 800);
    EXPECT_NE(html.find("&lt;another&gt;"), std::string::npos) << html.substr(0, 800);
    EXPECT_EQ(difference(htmlpicture(html), cept::drawpicture(cept::decode(PAGE).screen)), "") << html.substr(0, 800);
    const std::string end = "\"></body></html>\n";
    // The page must end with its closing tags, so a title that overran a buffer would show here as
    // a cut-off end.
    EXPECT_EQ(html.substr(html.size() - end.size()), end) << html.substr(html.size() - 100);
}

TEST(MorvexViewPicture, bad_arguments_are_refused) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Status 2 marks misuse of the options: a missing value, two outputs, or --screen combined
    // with --scale or --dots. Status 1 marks a value out of range, a malformed --dots, or an
    // output that cannot be written.
    const Case cases[] = {
        {{"--png"}, 2},
        {{"--png", "x.png", "--html", "x.html"}, 2},
        {{"--scale", "0", "--png", "x.png"}, 1},
        {{"--scale", "17", "--png", "x.png"}, 1},
        {{"--png", "/nonexistent/x.png"}, 1},
        {{"--dots", "0x4", "--png", "x.png"}, 1},
        {{"--dots", "3x17", "--png", "x.png"}, 1},
        {{"--dots", "3", "--png", "x.png"}, 1},
        {{"--dots", "3x", "--png", "x.png"}, 1},
        {{"--phase", "6", "--png", "x.png"}, 1},
        {{"--phase", "-1", "--png", "x.png"}, 1},
        {{"--scale", "2", "--screen", "--png", "x.png"}, 2},
        {{"--screen", "--dots", "1x1", "--png", "x.png"}, 2},
    };
    for (const Case& k : cases) {
        TempDir dir;
        // view() appends the page path, so each case also names a readable page, and only the
        // options decide the status.
        EXPECT_EQ(view(dir, k.args), k.status) << k.args.front() << "\n" << readfile(dir.file("view.log"));
    }
}

}  // namespace
