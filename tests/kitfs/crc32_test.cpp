// The kit filesystem's CRC-32 gives zlib's values for every length and
// alignment, in one call or continued over pieces.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "ext/kitfs/crc32.h"

namespace {

std::vector<uint8_t> Bytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    uint64_t seed = 1;
    for (uint8_t &b : bytes) {
        // A fixed linear congruential sequence, so every run tests the same bytes; the top byte is
        // taken because its bits vary the most.
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        b = uint8_t(seed >> 56);
    }
    return bytes;
}

uint32_t Zlib(uint32_t crc, const uint8_t *p, size_t n) {
    return uint32_t(crc32(crc, p, uInt(n)));
}

TEST(Crc32, MatchesZlibForEveryLengthAndAlignment) {
    const std::vector<uint8_t> bytes = Bytes(1 << 16);
    int wrong = 0;
    // Starts 0 to 15 put the data at every alignment modulo 16, and lengths up to 299 cover short
    // tails as well as longer runs; mismatches are counted so that one check reports all 4,800
    // cases.
    for (size_t start = 0; start < 16; ++start) {
        for (size_t len = 0; len < 300; ++len) {
            wrong += kitfs::Crc32(0, &bytes[start], len) != Zlib(0, &bytes[start], len);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(kitfs::Crc32(0, bytes.data(), bytes.size()), Zlib(0, bytes.data(), bytes.size()));
    const uint8_t check[] = "123456789";
    EXPECT_EQ(kitfs::Crc32(0, check, 9), 0xCBF43926u);
}

TEST(Crc32, ContinuesOverPieces) {
    const std::vector<uint8_t> bytes = Bytes(100000);
    // 100,000 is no multiple of the larger piece sizes, so each split ends with a shorter piece,
    // as in 65,536 then 34,464.
    for (size_t piece : {1, 15, 64, 100, 4096, 65536}) {
        uint32_t crc = 0;
        for (size_t at = 0; at < bytes.size(); at += piece) {
            crc = kitfs::Crc32(crc, &bytes[at], std::min(piece, bytes.size() - at));
        }
        EXPECT_EQ(crc, Zlib(0, bytes.data(), bytes.size())) << "pieces of " << piece;
    }
}

}  // namespace
