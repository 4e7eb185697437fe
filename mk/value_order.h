// The orders in which Metakit compares values when it sorts, selects and
// matches rows: strings without regard to ASCII case, bytes as unsigned
// bytes, numbers by value. Each comparison returns -1, 0 or 1.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace mk {

// Only ASCII letters fold; other bytes compare as they are.
inline unsigned char FoldCase(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

inline int CompareNoCase(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = FoldCase(static_cast<unsigned char>(a[i]));
        unsigned char y = FoldCase(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

inline int CompareBytes(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <class T>
int CompareNumbers(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace mk
