// Output sizes of the compression command: the room it reserves before
// calling zlib, kept within what a Tcl byte array can hold.
#pragma once

#include <cstdint>

namespace varnex::zlib {

// A Tcl 8.6 byte array holds at most INT_MAX bytes.
inline constexpr int64_t kMaxOutputSize = 2147483647;

// Room reserved for compressing `inputSize` bytes in one call:
// n + n / 1000 + 12, limited to kMaxOutputSize.
int64_t CompressCapacity(int64_t inputSize);

// The most bytes that `inputSize` bytes of deflate data (raw or with the zlib
// wrapper) can expand to, limited to kMaxOutputSize. A deflate code spends at
// least two bits on a 258-byte match, so no input byte yields more than 1032
// output bytes; the constant slack covers a match that a previous call left
// half copied.
int64_t InflateBound(int64_t inputSize);

// First room for a one-shot decompression: the caller's buffer size (at least
// 1), never more than the input can expand to.
int64_t FirstInflateCapacity(int64_t bufferSize, int64_t inputSize);

// Room for the next attempt after `capacity` was filled without reaching the
// end of the stream: double, limited by the bound. Returns 0 when the
// capacity already is at the bound, so that no further attempt can help.
int64_t NextInflateCapacity(int64_t capacity, int64_t inputSize);

}  // namespace varnex::zlib
