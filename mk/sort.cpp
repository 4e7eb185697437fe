// Sorting rows of a view the way Metakit orders values: each key read
// once into ordinals that settle most comparisons, the values themselves
// compared only where the ordinals tie.
#include "mk/sort.h"

#include <algorithm>
#include <cstring>

#include "mk/value_order.h"
#include "mk/view.h"

namespace mk {

namespace {

// Eight bytes of a value from an offset as a big-endian number (ASCII
// letters folded to lower case for strings), padded with zeros: comparing
// two of them orders the values as far as those bytes go.
uint64_t Prefix(std::string_view v, size_t from, bool fold) {
    uint64_t p = 0;
    for (size_t i = from; i < std::min<size_t>(v.size(), from + 8); ++i) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        p |= uint64_t(fold ? FoldCase(c) : c) << (56 - 8 * (i - from));
    }
    return p;
}

// Numbers as unsigned values of the same order.
uint64_t Ordinal(int64_t v) {
    return uint64_t(v) ^ (uint64_t(1) << 63);
}

uint64_t Ordinal(double d) {
    if (d == 0) d = 0;  // -0.0 equals 0.0
    uint64_t bits;
    memcpy(&bits, &d, 8);
    return (bits >> 63) != 0 ? ~bits : bits | (uint64_t(1) << 63);
}

// One sort key's values, read once for every row to sort: two ordinals
// that order the rows where they differ (numbers; the first sixteen bytes
// of strings and bytes), and the values themselves for where they do not.
struct KeyColumn {
    char type = 0;
    bool descending = false;
    int prop = -1;
    std::vector<uint64_t> ordinal, ordinal2;
    std::vector<std::string_view> text;

    // Order of x and y among equal ordinals.
    int CompareRest(const c4_View &view, const std::vector<int> &rows, int x, int y) const {
        switch (type) {
            case 'S':
                // Strings hold no 00 byte: equal ordinals are equal first bytes.
                return CompareNoCase(text[x].substr(std::min<size_t>(16, text[x].size())),
                                     text[y].substr(std::min<size_t>(16, text[y].size())));
            case 'B':
                return CompareBytes(text[x], text[y]);
            case 'V':
                return CompareValues(type, view, rows[x], prop, view, rows[y], prop);
            default:
                return 0;
        }
    }
    int Compare(const c4_View &view, const std::vector<int> &rows, int x, int y) const {
        if (ordinal[x] != ordinal[y]) return ordinal[x] < ordinal[y] ? -1 : 1;
        if (ordinal2[x] != ordinal2[y]) return ordinal2[x] < ordinal2[y] ? -1 : 1;
        return CompareRest(view, rows, x, y);
    }
};

KeyColumn ReadKey(const c4_View &view, const SortKey &key, const std::vector<int> &rows) {
    const size_t n = rows.size();
    KeyColumn c;
    c.type = view.PropertyType(key.prop);
    c.descending = key.descending;
    c.prop = key.prop;
    c.ordinal.resize(n);
    c.ordinal2.resize(n);
    switch (c.type) {
        case 'S':
        case 'B':
            c.text.resize(n);
            for (size_t i = 0; i < n; ++i) {
                c.text[i] =
                    c.type == 'S' ? view.GetString(rows[i], key.prop) : view.GetBytes(rows[i], key.prop);
                c.ordinal[i] = Prefix(c.text[i], 0, c.type == 'S');
                c.ordinal2[i] = Prefix(c.text[i], 8, c.type == 'S');
            }
            break;
        case 'I':
        case 'L':
            for (size_t i = 0; i < n; ++i)
                c.ordinal[i] = Ordinal(view.GetLong(rows[i], key.prop));
            break;
        case 'F':
        case 'D':
            for (size_t i = 0; i < n; ++i)
                c.ordinal[i] = Ordinal(view.GetDouble(rows[i], key.prop));
            break;
        default:  // subviews: compared in full
            break;
    }
    return c;
}

}  // namespace

void SortRows(const c4_View &view, const std::vector<SortKey> &keys, std::vector<int> *rows) {
    std::vector<KeyColumn> columns;
    for (const SortKey &key : keys) {
        // A property the view lacks holds the default everywhere: no order.
        if (view.PropertyType(key.prop) != 0) columns.push_back(ReadKey(view, key, *rows));
    }
    if (columns.empty()) return;
    // The first key's ordinals travel with the rows, so that most
    // comparisons touch nothing else.
    struct Entry {
        uint64_t ordinal, ordinal2;
        int32_t at;
    };
    const KeyColumn &first = columns[0];
    const uint64_t flip = first.descending ? ~uint64_t(0) : 0;
    std::vector<Entry> entries(rows->size());
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i] = Entry{first.ordinal[i] ^ flip, first.ordinal2[i] ^ flip, int32_t(i)};
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry &x, const Entry &y) {
        if (x.ordinal != y.ordinal) return x.ordinal < y.ordinal;
        if (x.ordinal2 != y.ordinal2) return x.ordinal2 < y.ordinal2;
        int c = first.CompareRest(view, *rows, x.at, y.at);
        if (c != 0) return first.descending ? c > 0 : c < 0;
        for (size_t k = 1; k < columns.size(); ++k) {
            c = columns[k].Compare(view, *rows, x.at, y.at);
            if (c != 0) return columns[k].descending ? c > 0 : c < 0;
        }
        return false;
    });
    std::vector<int> sorted(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        sorted[i] = (*rows)[size_t(entries[i].at)];
    rows->swap(sorted);
}

}  // namespace mk
