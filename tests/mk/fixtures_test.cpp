// Every Metakit fixture loads and dumps exactly as its .dump file says.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/mk/mkdump.h"
#include "tests/mk/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(Fixtures, EveryFileDumpsAsExpected) {
    std::vector<fs::path> files = mktest::FixtureFiles();
    ASSERT_GE(files.size(), 20u);
    for (const fs::path &mk : files) {
        SCOPED_TRACE(mk.filename().string());
        fs::path dump = mk;
        dump.replace_extension(".dump");
        ASSERT_TRUE(fs::exists(dump));
        std::string got = MkDump(mk.string()) + "\n";
        if (got != mktest::ReadBytes(dump.string())) {
            // Keep the differing dump next to the test binary for a diff.
            std::ofstream(mk.filename().replace_extension(".got"), std::ios::binary) << got;
            ADD_FAILURE() << "dump differs from " << dump.filename() << " (see "
                          << mk.filename().replace_extension(".got") << " in the test folder)";
        }
    }
}

}  // namespace
