/*
 * Computes the output room the zlib command reserves: one fixed margin for compression, and for
 * decompression a first size that then doubles, capped by how far the input can expand and by
 * kMaxOutputSize.
 */
#include "ext/zlib/output_size.h"

#include <algorithm>

namespace varnex::zlib {

namespace {

constexpr int64_t kMaxExpansion = 1032;
constexpr int64_t kPendingMatchSlack = 1024;

}  // namespace

int64_t CompressCapacity(int64_t inputSize) {
    int64_t n = std::clamp<int64_t>(inputSize, 0, kMaxOutputSize);
    // For 1000 input bytes: 1000 + 1 + 12 = 1013.
    return std::min(n + n / 1000 + 12, kMaxOutputSize);
}

int64_t InflateBound(int64_t inputSize) {
    int64_t n = std::clamp<int64_t>(inputSize, 0, kMaxOutputSize);
    // n is at most 2147483647, so n * 1032 stays well inside int64_t.
    return std::min(n * kMaxExpansion + kPendingMatchSlack, kMaxOutputSize);
}

int64_t FirstInflateCapacity(int64_t wanted, int64_t inputSize) {
    return std::clamp<int64_t>(std::min(wanted, kFirstInflateRoom), 1, InflateBound(inputSize));
}

int64_t NextInflateCapacity(int64_t capacity, int64_t wanted, int64_t inputSize) {
    int64_t bound = InflateBound(inputSize);
    if (capacity >= bound) {
        return 0;
    }
    int64_t next = capacity * 2;
    if (capacity < wanted) {
        next = std::min(next, wanted);
    }
    return std::min(next, bound);
}

}  // namespace varnex::zlib
