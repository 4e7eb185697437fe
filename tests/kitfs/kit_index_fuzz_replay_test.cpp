// The seeds and the inputs the kit fuzz target once failed on, through the
// target's body in an ordinary test run (so that the sanitizer builds run
// them too).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

TEST(KitIndexFuzz, SeedsAndRegressionsGoThrough) {
    int inputs = 0;
    for (const char *dir : {KIT_FUZZ_SEEDS, KIT_PAYLOAD_FIXTURES}) {
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (std::string(dir) == KIT_PAYLOAD_FIXTURES && name.rfind("payload_", 0) != 0) continue;
            SCOPED_TRACE(name);
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 2);
}

}  // namespace
