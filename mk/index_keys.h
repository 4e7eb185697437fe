// What the views that keep an index share: their key properties, compared
// and matched by name between views.
#pragma once

#include <algorithm>
#include <numeric>
#include <vector>

#include "mk/derived.h"
#include "mk/mk.h"
#include "mk/view.h"

namespace mk {

// The row of key that holds each of the named key properties (matched by
// name and type), -1 where key lacks one.
inline std::vector<int> KeyProps(const c4_View &base, const std::vector<int> &keys, const c4_View &key) {
    std::vector<int> out;
    for (int k : keys) {
        int p = key.IsValid() ? key.FindProperty(base.PropertyName(k)) : -1;
        out.push_back(p >= 0 && key.PropertyType(p) == base.PropertyType(k) ? p : -1);
    }
    return out;
}

inline bool HasAll(const std::vector<int> &props) {
    return std::find(props.begin(), props.end(), -1) == props.end();
}

// Row of base against row of key on the key properties.
inline int CompareKeys(const c4_View &base, int row, const std::vector<int> &keys, const c4_View &key,
                       int keyRow, const std::vector<int> &keyProps) {
    for (size_t k = 0; k < keys.size(); ++k) {
        int c = CompareValues(base.PropertyType(keys[k]), base, row, keys[k], key, keyRow, keyProps[k]);
        if (c != 0) return c;
    }
    return 0;
}

// Binary search over n rows sorted on the key properties, row i being row
// rowAt(i) of base: the first not below key's row, or (upper) the first
// above it.
template <class RowAt>
int KeyBound(const c4_View &base, int n, RowAt rowAt, const std::vector<int> &keys, const c4_View &key,
             int keyRow, const std::vector<int> &keyProps, bool upper) {
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        int c = CompareKeys(base, rowAt(mid), keys, key, keyRow, keyProps);
        if (c < 0 || (upper && c == 0)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// A one-row view of defaults shaped like base, for rows inserted without
// values.
inline c4_View DefaultRow(const c4_View &base) {
    c4_View row = CloneView(base);
    row.SetSize(1);
    return row;
}

inline std::vector<int> FirstProps(int n) {
    std::vector<int> keys(size_t(std::max(n, 0)));
    std::iota(keys.begin(), keys.end(), 0);
    return keys;
}

// True when two views are the same rows, which cannot hold an index of
// themselves.
inline bool SameRows(const c4_View &a, const c4_View &b) {
    return (a.seq() != nullptr && a.seq() == b.seq()) || (a.viewer() != nullptr && a.viewer() == b.viewer());
}

}  // namespace mk
