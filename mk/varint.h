// Variable-length integers: 7 bits per byte, most significant group first,
// the high bit set on the last byte; a leading 00 byte marks a negative
// (complemented) value.
#pragma once

#include <cstdint>
#include <vector>

namespace mk {

inline void PutVarint(std::vector<uint8_t> *out, int64_t value) {
    if (value < 0) {
        out->push_back(0);
        value = ~value;
    }
    int shift = 0;
    while (shift < 63 && (value >> (shift + 7)) != 0)
        shift += 7;
    for (; shift > 0; shift -= 7)
        out->push_back(uint8_t((value >> shift) & 0x7F));
    out->push_back(uint8_t((value & 0x7F) | 0x80));
}

// Reads one varint of at most 32 bits; false when the bytes run out or the
// value is too large. Negative values are returned as such.
inline bool GetVarint(const uint8_t **p, const uint8_t *end, int64_t *value) {
    const uint8_t *q = *p;
    bool negative = q < end && *q == 0;
    if (negative) ++q;
    int64_t v = 0;
    for (int groups = 0;; ++groups) {
        if (q >= end || groups >= 5) return false;
        uint8_t b = *q++;
        v = (v << 7) | (b & 0x7F);
        if (b & 0x80) break;
    }
    if (v > 0xFFFFFFFFLL) return false;
    *value = negative ? ~v : v;
    *p = q;
    return true;
}

}  // namespace mk
