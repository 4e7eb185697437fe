// The seeds and the inputs the reflected-channel fuzz target once failed
// on, through the target's body in an ordinary test run (so that the
// sanitizer builds run them too).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

TEST(RechanFuzz, SeedsAndRegressionsGoThrough) {
    int inputs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(RECHAN_FUZZ_SEEDS)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
        ++inputs;
    }
    EXPECT_GT(inputs, 0);
}

}  // namespace
