// morvex-view --text on the hand-made pages of pages/ (DRCS, parallel
// attributes, diacritical marks, colour tables) and on the example pages,
// against their golden files. A page whose rendering changes on purpose
// gets its golden file anew from morvex-view --text, checked by eye.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/harness.h"

namespace fs = std::filesystem;
using morvextest::readfile;

namespace {

// The standard output of morvex-view --text on page; its exit status in
// status (-1 when it did not end within 30 s).
std::string viewtext(const fs::path& page, int& status) {
    morvextest::TempDir dir;
    morvextest::ChildOptions o;
    o.outpath = dir.file("out");
    morvextest::Child view;
    view.exec({MORVEX_VIEW_BINARY, "--text", page.string()}, o);
    status = morvextest::exitcode(view.finish(30000));
    return readfile(o.outpath);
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
        EXPECT_EQ(got, readfile(want.string())) << page << " differs from " << want;
    }
}

TEST(CeptGolden, hand_made_pages) {
    fs::path dir = fs::path(morvextest::sourcedir()) / "tests/cept/pages";
    checkpages(dir, dir);
}

TEST(CeptGolden, example_pages) {
    fs::path src = morvextest::sourcedir();
    checkpages(src / "examples/pages", src / "tests/cept/pages/examples");
}

}  // namespace
