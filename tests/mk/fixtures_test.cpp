// Every Metakit fixture loads and dumps exactly as its .dump file says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/mk/mkdump.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<fs::path> Fixtures() {
    std::vector<fs::path> found;
    for (const auto &e : fs::directory_iterator(MK_FIXTURES)) {
        if (e.path().extension() == ".mk") found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(Fixtures, EveryFileDumpsAsExpected) {
    std::vector<fs::path> files = Fixtures();
    ASSERT_GE(files.size(), 20u);
    for (const fs::path &mk : files) {
        SCOPED_TRACE(mk.filename().string());
        fs::path dump = mk;
        dump.replace_extension(".dump");
        ASSERT_TRUE(fs::exists(dump));
        std::string got = MkDump(mk.string()) + "\n";
        if (got != ReadFile(dump)) {
            // Keep the differing dump next to the test binary for a diff.
            std::ofstream(mk.filename().replace_extension(".got"), std::ios::binary) << got;
            ADD_FAILURE() << "dump differs from " << dump.filename() << " (see "
                          << mk.filename().replace_extension(".got") << " in the test folder)";
        }
    }
}

}  // namespace
