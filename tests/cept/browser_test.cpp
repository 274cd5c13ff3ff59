// The HTML page of a screen, drawn by a real browser: page-picture has
// headless Chromium take a screenshot of morvex-view --html at scales 1 and
// 2. The screenshot must be the library's picture dot for dot, and the
// pixels at known cells must have the page's colours: block mosaics
// contiguous and separated, DRCS in two and four colours, a redefined
// colour, the screen background and a letter.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "bytes.h"
#include "cept/cept.h"
#include "cept/picture.h"
#include "support/child.h"
#include "support/harness.h"

using cepttest::bytes;
using namespace morvextest;

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    bool read(const std::string& path) {
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
        img.format = PNG_FORMAT_RGB;
        rgb.resize(PNG_IMAGE_SIZE(img));
        if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) return false;
        width = static_cast<int>(img.width);
        height = static_cast<int>(img.height);
        return true;
    }
    // The pixel at dot x, y of the cell at row, column (from 1), at scale.
    std::string at(int row, int column, int x, int y, int scale = 1) const {
        int px = ((column - 1) * 12 + x) * scale, py = ((row - 1) * 10 + y) * scale;
        const unsigned char* p = &rgb[static_cast<std::size_t>((py * width + px) * 3)];
        char buf[8];
        snprintf(buf, sizeof buf, "#%02x%02x%02x", p[0], p[1], p[2]);
        return buf;
    }
};

TEST(CeptBrowser, the_screenshot_has_the_colours_of_the_page) {
    const std::string page = bytes(
        "1F 2F 41 0C 1B 23 20 56 "                         // the screen background cyan
        "1F 26 20 1F 26 31 37 74 65 "                      // colour 17 = #ff8811
        "1F 23 20 47 41 1F 23 21 30 7F 40 2E "             // DRCS 21: the left half
        "1F 23 20 47 42 1F 23 22 30 7F 7F 2E 31 7F 40 2E " // DRCS 22: left 3, right 2
        "1F 26 20 22 20 35 40 1F 26 32 41 44 "             // DRCS colours 2 red, 3 blue
        "1F 41 41 1B 22 41 "           // the definitions end at the address; parallel mode
        "1F 42 42 81 94 0E 7F "        // row 2, column 2: red full block on blue
        "1F 42 44 82 90 21 "           // column 4: green upper left sextant on black
        "1F 42 46 9A 83 7F 99 0F "     // column 6: yellow separated full block
        "1F 44 42 85 96 1B 28 20 40 21 "  // row 4, column 2: DRCS magenta on cyan
        "1F 44 44 22 1B 28 40 "        // column 4: the four-colour DRCS
        "1F 46 42 9B 32 40 91 9B 30 40 20 "  // row 6, column 2: background colour 17
        "1F 48 42 87 90 'W'");         // row 8, column 2: a white letter on black
    cept::Picture want = cept::drawpicture(cept::decode(page).screen);
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        TempDir dir;
        std::string cept = dir.write("page.cept", page), png = dir.file("page.png");
        // page-picture gives Chromium two minutes; exit status 2: no Chromium.
        ChildOptions o;
        o.outpath = o.errpath = dir.file("picture.log");
        Child picture;
        picture.exec({sourcedir() + "/tools/morvex-view/page-picture", cept, png, MORVEX_VIEW_BINARY,
                      std::to_string(scale)},
                     o);
        int status = exitcode(picture.finish(180000));
        if (status == 2) GTEST_SKIP() << readfile(dir.file("picture.log"));
        ASSERT_EQ(status, 0) << readfile(dir.file("picture.log"));
        Picture pic;
        ASSERT_TRUE(pic.read(png));
        ASSERT_EQ(pic.width, 480 * scale);
        ASSERT_EQ(pic.height, 240 * scale);
        // Every pixel the library's dot it shows.
        int differ = 0;
        std::string first;
        for (int y = 0; y < pic.height; ++y) {
            for (int x = 0; x < pic.width; ++x) {
                const unsigned char* got = &pic.rgb[static_cast<std::size_t>((y * pic.width + x) * 3)];
                const std::uint8_t* dot = &want.rgba[static_cast<std::size_t>(((y / scale) * 480 + x / scale) * 4)];
                if (got[0] != dot[0] || got[1] != dot[1] || got[2] != dot[2]) {
                    if (differ++ == 0) first = std::to_string(x) + "," + std::to_string(y);
                }
            }
        }
        EXPECT_EQ(differ, 0) << "pixels unlike the picture, the first at " << first;
        // The colours the page asked for.
        EXPECT_EQ(pic.at(2, 2, 6, 5, scale), "#ff0000") << "full block";
        EXPECT_EQ(pic.at(2, 2, 11, 9, scale), "#ff0000") << "full block, its last dot";
        EXPECT_EQ(pic.at(2, 4, 2, 1, scale), "#00ff00") << "sextant 1";
        EXPECT_EQ(pic.at(2, 4, 5, 2, scale), "#00ff00") << "sextant 1, its last dot";
        EXPECT_EQ(pic.at(2, 4, 6, 2, scale), "#000000") << "beside sextant 1";
        EXPECT_EQ(pic.at(2, 4, 9, 8, scale), "#000000") << "sextant 6 unset";
        EXPECT_EQ(pic.at(2, 6, 0, 0, scale), "#000000") << "the gap of a separated mosaic";
        EXPECT_EQ(pic.at(2, 6, 2, 1, scale), "#ffff00") << "a separated mosaic";
        EXPECT_EQ(pic.at(4, 2, 0, 0, scale), "#ff00ff") << "DRCS foreground";
        EXPECT_EQ(pic.at(4, 2, 5, 9, scale), "#ff00ff") << "DRCS foreground, last row";
        EXPECT_EQ(pic.at(4, 2, 6, 0, scale), "#00ffff") << "DRCS background";
        EXPECT_EQ(pic.at(4, 4, 2, 5, scale), "#0000ff") << "four-colour DRCS, colour 3";
        EXPECT_EQ(pic.at(4, 4, 9, 5, scale), "#ff0000") << "four-colour DRCS, colour 2";
        EXPECT_EQ(pic.at(6, 2, 6, 5, scale), "#ff8811") << "a redefined colour";
        EXPECT_EQ(pic.at(20, 20, 6, 5, scale), "#00ffff") << "the screen background";
        EXPECT_EQ(pic.at(1, 1, 0, 0, scale), "#00ffff") << "the screen background at the corner";
        int white = 0;
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 12; ++x) white += pic.at(8, 2, x, y, scale) == "#ffffff";
        EXPECT_GE(white, 6) << "the letter W";
        EXPECT_EQ(pic.at(8, 3, 6, 5, scale), "#00ffff") << "beside the letter: nothing written, the screen background";
    }
}

}  // namespace
