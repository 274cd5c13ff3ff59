// morvex-view --text on the hand-made pages of pages/ (DRCS, parallel
// attributes, diacritical marks, colour tables) and on the example pages,
// against their golden files. A page whose rendering changes on purpose
// gets its golden file anew from morvex-view --text, checked by eye.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

std::string readfile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The standard output of morvex-view --text on page; empty on failure.
std::string viewtext(const fs::path& page, int& status) {
    std::string cmd = std::string("'") + MORVEX_VIEW_BINARY + "' --text '" + page.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    status = pclose(p);
    return out;
}

void checkpages(const fs::path& pages, const fs::path& golden) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(pages))
        if (e.path().extension() == ".cept") found.push_back(e.path());
    ASSERT_FALSE(found.empty()) << pages;
    for (const auto& page : found) {
        fs::path want = golden / page.filename().replace_extension(".txt");
        ASSERT_TRUE(fs::exists(want)) << "no golden file for " << page;
        int status = -1;
        std::string got = viewtext(page, status);
        EXPECT_EQ(status, 0) << page;
        EXPECT_EQ(got, readfile(want)) << page << " differs from " << want;
    }
}

TEST(CeptGolden, hand_made_pages) {
    fs::path dir = fs::path(MORVEX_SOURCE_DIR) / "tests/cept/pages";
    checkpages(dir, dir);
}

TEST(CeptGolden, example_pages) {
    fs::path src = MORVEX_SOURCE_DIR;
    checkpages(src / "examples/pages", src / "tests/cept/pages/examples");
}

}  // namespace
