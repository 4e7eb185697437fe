// The payload marker as assembled, and its absence from every executable
// that the build produces, the runtime's own above all.
#include "storage/payload_marker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "storage/tail_offset.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// The marker as expected, written independently of the unit under test. It
// is kept reversed, and the pointer hidden from the optimiser, so that this
// test's own executable does not hold the marker in one piece either.
Bytes ExpectedMarker() {
    const char *reversed = "41Z3QSX5N7Hu0uHEa5uniQrJOAca3CFm0.4-amzl-lertsek";
    __asm__("" : "+r"(reversed));
    Bytes marker(reversed, reversed + kPayloadMarkerSize);
    std::reverse(marker.begin(), marker.end());
    return marker;
}

Bytes ReadAll(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Contains(const Bytes &haystack, const Bytes &needle) {
    return std::search(haystack.begin(), haystack.end(),
                       std::boyer_moore_searcher(needle.begin(), needle.end())) != haystack.end();
}

fs::path BuildDir() {
    const char *dir = std::getenv("VARNEX_BUILD");
    return dir != nullptr ? fs::path(dir) : fs::path();
}

TEST(PayloadMarker, AssemblesTheTagOverTheTemplate) {
    const Bytes expected = ExpectedMarker();
    unsigned char buffer[kPayloadMarkerSize + 2];
    std::memset(buffer, 0xAA, sizeof buffer);
    AssemblePayloadMarker(buffer);
    EXPECT_EQ(Bytes(buffer, buffer + kPayloadMarkerSize), expected);
    EXPECT_EQ(buffer[kPayloadMarkerSize], 0xAA) << "wrote past the 48 bytes";

    // The constants are the marker's two halves, and neither is the marker.
    EXPECT_EQ(Bytes(kPayloadTag, kPayloadTag + kPayloadTagSize),
              Bytes(expected.begin(), expected.begin() + kPayloadTagSize));
    EXPECT_EQ(std::string(kPayloadMarkerTemplate, kPayloadTagSize), std::string(16, 'X'));
    EXPECT_EQ(Bytes(kPayloadMarkerTemplate + kPayloadTagSize, kPayloadMarkerTemplate + kPayloadMarkerSize),
              Bytes(expected.begin() + kPayloadTagSize, expected.end()));
}

// The runtime's executable, this test's own and every other executable the
// build put into the build folder: none holds the 48 marker bytes, except
// that a kit (varnexsh, a wrapped application) ends with them, once, right
// after its payload.
TEST(PayloadMarker, NoExecutableHoldsTheMarker) {
    const Bytes marker = ExpectedMarker();
    // The search itself must see a marker where there is one.
    Bytes planted(1000, 'X');
    planted.insert(planted.begin() + 500, marker.begin(), marker.end());
    ASSERT_TRUE(Contains(planted, marker));

    const fs::path runtime = BuildDir() / "varnex";
    ASSERT_TRUE(fs::is_regular_file(runtime)) << runtime << " is missing (VARNEX_BUILD unset?)";
    std::set<fs::path> executables = {fs::canonical(runtime), fs::canonical("/proc/self/exe")};
    for (const fs::directory_entry &entry : fs::directory_iterator(BuildDir())) {
        if (entry.is_regular_file() &&
            (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none) {
            executables.insert(fs::canonical(entry.path()));
        }
    }
    for (const fs::path &path : executables) {
        Bytes contents = ReadAll(path);
        ASSERT_FALSE(contents.empty()) << path;
        const bool isKit = contents.size() >= marker.size() &&
                           Bytes(contents.end() - long(marker.size()), contents.end()) == marker;
        if (isKit && path != fs::canonical(runtime)) {
            contents.resize(contents.size() - marker.size());
        }
        EXPECT_FALSE(Contains(contents, marker)) << path << " holds the payload marker";
    }
}

TEST(PayloadMarker, RuntimeWithoutPayloadHasNoTail) {
    const fs::path runtime = BuildDir() / "varnex";
    FILE *file = std::fopen(runtime.c_str(), "rb");
    ASSERT_NE(file, nullptr) << runtime;
    EXPECT_EQ(ComputeTailOffset(file), 0);
    EXPECT_EQ(std::ftell(file), 0);
    std::fclose(file);
}

}  // namespace
