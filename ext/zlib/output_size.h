// Output sizes of the compression command: the room it reserves before
// calling zlib, kept within what a Tcl byte array can hold. Decompression
// output grows with what zlib actually produces: a caller's size, or what
// the input could expand to, is never reserved up front.
#pragma once

#include <cstdint>

namespace varnex::zlib {

// A Tcl 8.6 byte array holds at most INT_MAX bytes.
inline constexpr int64_t kMaxOutputSize = 2147483647;

// The most room reserved for decompressed output before zlib has filled
// any: more is added only as output fills it.
inline constexpr int64_t kFirstInflateRoom = 65536;

// Room reserved for compressing `inputSize` bytes in one call:
// n + n / 1000 + 12, limited to kMaxOutputSize.
int64_t CompressCapacity(int64_t inputSize);

// The most bytes that `inputSize` bytes of deflate data (raw or with the zlib
// wrapper) can expand to, limited to kMaxOutputSize. A deflate code spends at
// least two bits on a 258-byte match, so no input byte yields more than 1032
// output bytes; the constant slack covers a match that a previous call left
// half copied.
int64_t InflateBound(int64_t inputSize);

// First room for decompressing `inputSize` bytes when `wanted` bytes are
// expected (a caller's buffer size, or the most a drain may give): at least
// 1, at most kFirstInflateRoom, never more than the input can expand to.
int64_t FirstInflateCapacity(int64_t wanted, int64_t inputSize);

// Room after `capacity` was filled without reaching the end of the stream:
// double, but not past `wanted` while below it (so that output of the size
// the caller gave ends in a buffer of that size), limited by the bound.
// Returns 0 when the capacity already is at the bound, so that no further
// room can help.
int64_t NextInflateCapacity(int64_t capacity, int64_t wanted, int64_t inputSize);

}  // namespace varnex::zlib
