// Derived views that keep an index, consistent with every change made
// through them: hash (a hash table kept in a map view, laid out as Metakit
// lays it out, so that maps are shared with files Metakit writes), ordered
// (rows kept sorted), indexed (a sorted list of row numbers kept in a map
// view) and blocked (rows kept in blocks of subviews).
#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <numeric>

#include "mk/derived.h"
#include "mk/viewer.h"

namespace mk {
namespace {

// The row of key that holds each of the named key properties (matched by
// name and type), -1 where key lacks one.
std::vector<int> KeyProps(const c4_View &base, const std::vector<int> &keys, const c4_View &key) {
    std::vector<int> out;
    for (int k : keys) {
        int p = key.IsValid() ? key.FindProperty(base.PropertyName(k)) : -1;
        out.push_back(p >= 0 && key.PropertyType(p) == base.PropertyType(k) ? p : -1);
    }
    return out;
}

bool HasAll(const std::vector<int> &props) {
    return std::find(props.begin(), props.end(), -1) == props.end();
}

// Row of base against row of key on the key properties.
int CompareKeys(const c4_View &base, int row, const std::vector<int> &keys, const c4_View &key, int keyRow,
                const std::vector<int> &keyProps) {
    for (size_t k = 0; k < keys.size(); ++k) {
        int c = CompareValues(base.PropertyType(keys[k]), base, row, keys[k], key, keyRow, keyProps[k]);
        if (c != 0) return c;
    }
    return 0;
}

// A one-row view of defaults shaped like base, for rows inserted without
// values.
c4_View DefaultRow(const c4_View &base) {
    c4_View row = CloneView(base);
    row.SetSize(1);
    return row;
}

std::vector<int> FirstProps(int n) {
    std::vector<int> keys(size_t(std::max(n, 0)));
    std::iota(keys.begin(), keys.end(), 0);
    return keys;
}

// ---------------------------------------------------------------------------
// Hash views
//
// The map holds a table of 2^n slots (properties _H: the hash, _R: the row,
// -1 for none) and one more row holding the probing polynomial (_H) and the
// number of slots freed by deletions (_R). Slots are probed as Metakit
// does, which follows the dictionaries of Python 2.0.

constexpr int32_t kPolys[] = {4 + 3,          8 + 3,         16 + 3,        32 + 5,         64 + 3,
                              128 + 3,        256 + 29,      512 + 17,      1024 + 9,       2048 + 5,
                              4096 + 83,      8192 + 27,     16384 + 43,    32768 + 3,      65536 + 45,
                              131072 + 9,     262144 + 39,   524288 + 39,   1048576 + 9,    2097152 + 5,
                              4194304 + 3,    8388608 + 33,  16777216 + 27, 33554432 + 9,   67108864 + 71,
                              134217728 + 39, 268435456 + 9, 536870912 + 5, 1073741824 + 83};

// Rows of a map checked before the map is used as it is.
constexpr int kSoundnessChecks = 256;

class HashViewer : public RowsOf {
public:
    HashViewer(c4_View base, c4_View map, int numKeys)
        : RowsOf(std::move(base)),
          map_(std::move(map)),
          keys_(FirstProps(numKeys)),
          hash_("_H"),
          row_("_R") {}

    // Makes the map fit the rows: rebuilt unless it is a sound table that
    // finds every row. False when it cannot be stored.
    bool Attach() {
        if (map_.GetSize() == 0 && !map_.SetSize(1)) return false;
        return Sound() || Resize(base_.GetSize());
    }

    int Size() override { return base_.GetSize(); }
    bool CanSet() override { return base_.CanSet() && map_.CanSet(); }
    bool CanResize() override { return base_.CanResize() && map_.CanResize(); }

    int Lookup(const c4_View &key, int keyRow, int *count) override {
        std::vector<int> props = KeyProps(base_, keys_, key);
        if (!HasAll(props)) return -1;
        int row = Find(key, keyRow, props);
        *count = row >= 0 ? 1 : 0;
        return row >= 0 ? row : 0;
    }

    bool Insert(int pos, int, const c4_View &src, int srcRow, int *at) override {
        c4_View value = src.IsValid() ? src : DefaultRow(base_);
        if (!src.IsValid()) srcRow = 0;
        // Keys are unique: an existing key gets the new values instead.
        int existing = Find(value, srcRow, KeyProps(base_, keys_, value));
        if (existing >= 0) {
            if (at != nullptr) *at = existing;
            return base_.ReplaceRow(existing, value, srcRow);
        }
        if (pos < base_.GetSize()) Shift(pos, 1);
        if (!base_.InsertCopies(pos, 1, value, srcRow)) return false;
        if (at != nullptr) *at = pos;
        if (!Place(pos)) return false;
        int used = base_.GetSize();
        if (int64_t(used + Spare()) * 3 >= int64_t(Slots()) * 2) return Resize(used * 2);
        return true;
    }

    bool Remove(int pos, int count) override {
        for (int r = pos; r < pos + count; ++r)
            Free(r, Hash(base_, r, keys_));
        Shift(pos + count, -count);
        return base_.RemoveRows(pos, count);
    }

    bool Set(int row, int prop, const CellStore &store) override {
        if (prop >= int(keys_.size())) return RowsOf::Set(row, prop, store);
        return Rekey(row, [&] { return RowsOf::Set(row, prop, store); });
    }

    bool Replace(int row, const c4_View &src, int srcRow) override {
        return Rekey(
            row, [&] { return src.IsValid() ? base_.ReplaceRow(row, src, srcRow) : base_.ResetRow(row); });
    }

protected:
    int BaseRow(int row) override { return row; }

private:
    // The bytes Metakit hashes for a value: strings with their terminating
    // 00 (an empty string is the 00 alone), numbers in little-endian order.
    static void KeyBytes(const c4_View &view, int row, int prop, char type, std::string *out) {
        out->clear();
        auto put = [out](uint64_t v, int n) {
            for (int i = 0; i < n; ++i)
                out->push_back(char(uint8_t(v >> (8 * i))));
        };
        switch (type) {
            case 'S':
                if (prop >= 0) out->assign(view.GetString(row, prop));
                out->push_back('\0');
                break;
            case 'B':
                if (prop >= 0) out->assign(view.GetBytes(row, prop));
                break;
            case 'I':
                put(uint32_t(prop >= 0 ? view.GetInt(row, prop) : 0), 4);
                break;
            case 'L':
                put(uint64_t(prop >= 0 ? view.GetLong(row, prop) : 0), 8);
                break;
            case 'F': {
                float f = prop >= 0 ? view.GetFloat(row, prop) : 0.0f;
                uint32_t bits;
                memcpy(&bits, &f, 4);
                put(bits, 4);
                break;
            }
            case 'D': {
                double d = prop >= 0 ? view.GetDouble(row, prop) : 0.0;
                uint64_t bits;
                memcpy(&bits, &d, 8);
                put(bits, 8);
                break;
            }
            default:  // subviews: by their size
                put(uint32_t(prop >= 0 ? view.GetSubview(row, prop).GetSize() : 0), 4);
                break;
        }
    }

    // The hash of a row's keys (the string hash of Python 2.0 per key,
    // looking at no more than the first and last 100 bytes of long values).
    int32_t Hash(const c4_View &view, int row, const std::vector<int> &props) {
        uint32_t hash = 0;
        for (size_t k = 0; k < keys_.size(); ++k) {
            KeyBytes(view, row, props[k], base_.PropertyType(keys_[k]), &bytes_);
            const size_t len = bytes_.size();
            if (len == 0) continue;
            const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes_.data());
            uint32_t x = uint32_t(*p) << 7;
            size_t n = len > 200 ? 100 : len;
            for (size_t i = 0; i < n; ++i)
                x = (1000003u * x) ^ p[i];
            if (len > 200) {
                for (size_t i = len - 100; i < len; ++i)
                    x = (1000003u * x) ^ p[i];
            }
            x ^= uint32_t(len);
            hash ^= x ^ uint32_t(k);
        }
        return hash == 0 ? -1 : int32_t(hash);
    }

    int Slots() { return map_.GetSize() - 1; }
    int32_t SlotHash(int i) { return map_.GetInt(i, hash_.In(map_)); }
    int32_t SlotRow(int i) { return map_.GetInt(i, row_.In(map_)); }
    void SetSlot(int i, int32_t hash, int32_t row) {
        map_.SetInt(i, hash_.In(map_), hash);
        map_.SetInt(i, row_.In(map_), row);
    }
    int32_t Poly() { return SlotHash(Slots()); }
    int32_t Spare() { return SlotRow(Slots()); }
    void SetSpare(int32_t n) { map_.SetInt(Slots(), row_.In(map_), n); }
    bool Unused(int i) { return SlotRow(i) < 0 && SlotHash(i) == 0; }
    bool Dummy(int i) { return SlotRow(i) < 0 && SlotHash(i) != 0; }

    // The slot of key's row, or where it would go; -1 when probing finds
    // neither (a damaged table).
    int Probe(int32_t hash, const std::function<bool(int row)> &same) {
        const uint32_t mask = uint32_t(Slots() - 1);
        uint32_t i = mask & ~uint32_t(hash);
        auto match = [&](uint32_t s) {
            int32_t r = SlotRow(int(s));
            return r >= 0 && SlotHash(int(s)) == hash && same(r);
        };
        if (Unused(int(i)) || match(i)) return int(i);
        int freeSlot = Dummy(int(i)) ? int(i) : -1;
        uint32_t incr = (uint32_t(hash) ^ (uint32_t(hash) >> 3)) & mask;
        if (incr == 0) incr = mask;
        const uint32_t poly = uint32_t(Poly());
        for (uint32_t step = 0; step <= mask; ++step) {
            i = (i + incr) & mask;
            if (Unused(int(i))) return freeSlot >= 0 ? freeSlot : int(i);
            if (match(i)) return int(i);
            if (freeSlot < 0 && Dummy(int(i))) freeSlot = int(i);
            incr <<= 1;
            if (incr > mask) incr ^= poly;
        }
        return freeSlot;
    }

    // The row whose keys equal key's row, or -1.
    int Find(const c4_View &key, int keyRow, const std::vector<int> &props) {
        int slot = Probe(Hash(key, keyRow, props), [&](int row) {
            return row < base_.GetSize() && CompareKeys(base_, row, keys_, key, keyRow, props) == 0;
        });
        if (slot < 0) return -1;
        int32_t row = SlotRow(slot);
        return row >= 0 && row < base_.GetSize() && CompareKeys(base_, row, keys_, key, keyRow, props) == 0
                   ? row
                   : -1;
    }

    // Enters a row of base into the table.
    bool Place(int row) {
        int32_t hash = Hash(base_, row, keys_);
        int slot = Probe(hash, [&](int r) { return r == row; });
        if (slot < 0) return Resize(base_.GetSize());
        if (Dummy(slot)) SetSpare(Spare() - 1);
        SetSlot(slot, hash, row);
        return true;
    }

    // Takes a row (entered under hash) out of the table.
    void Free(int row, int32_t hash) {
        int slot = Probe(hash, [&](int r) { return r == row; });
        if (slot < 0 || SlotRow(slot) != row) return;
        SetSlot(slot, -1, -1);
        SetSpare(Spare() + 1);
    }

    // Adds delta to the row numbers of the table from row on.
    void Shift(int from, int delta) {
        for (int i = 0; i < Slots(); ++i) {
            int32_t r = SlotRow(i);
            if (r >= from) map_.SetInt(i, row_.In(map_), r + delta);
        }
    }

    // A new table with room for more than minUsed rows, holding every row.
    bool Resize(int minUsed) {
        size_t k = 0;
        int64_t size = 4;
        while (size <= minUsed) {
            if (++k == std::size(kPolys)) return false;
            size <<= 1;
        }
        if (!map_.SetSize(0) || !map_.SetSize(int(size) + 1)) return false;
        if (hash_.In(map_) < 0 && map_.AddTempProperty("_H", 'I') < 0) return false;
        if (row_.In(map_) < 0 && map_.AddTempProperty("_R", 'I') < 0) return false;
        for (int i = 0; i < int(size); ++i)
            SetSlot(i, 0, -1);
        map_.SetInt(int(size), hash_.In(map_), kPolys[k]);
        SetSpare(0);
        for (int r = 0; r < base_.GetSize(); ++r) {
            int32_t hash = Hash(base_, r, keys_);
            int slot = Probe(
                hash, [&](int other) { return CompareKeys(base_, other, keys_, base_, r, keys_) == 0; });
            if (slot < 0) return false;
            SetSlot(slot, hash, r);
        }
        return true;
    }

    // True when the map is a table of the right shape for the rows.
    bool Sound() {
        int slots = Slots();
        if (hash_.In(map_) < 0 || row_.In(map_) < 0 || map_.PropertyType(hash_.In(map_)) != 'I' ||
            map_.PropertyType(row_.In(map_)) != 'I' || slots < 4 || (slots & (slots - 1)) != 0 ||
            slots <= base_.GetSize()) {
            return false;
        }
        size_t k = 0;
        while (k < std::size(kPolys) && (int64_t(4) << k) < slots)
            ++k;
        if (k == std::size(kPolys) || Poly() != kPolys[k] || Spare() < 0 ||
            int64_t(base_.GetSize()) + Spare() >= slots) {
            return false;
        }
        // Rows spread over the view must be where their hash leads (a map
        // made for other rows or keys fails this at once); checking them all
        // would make every use of a large map cost as much as building it.
        const int n = base_.GetSize();
        const int checks = std::min(n, kSoundnessChecks);
        for (int c = 0; c < checks; ++c) {
            int r = int(int64_t(c) * n / checks);
            int slot = Probe(Hash(base_, r, keys_), [&](int other) { return other == r; });
            if (slot < 0 || SlotRow(slot) != r) return false;
        }
        return true;
    }

    // Changes a row's values with change(), keeping the table right: a row
    // whose keys now equal another row's replaces that row.
    template <class Change>
    bool Rekey(int row, Change change) {
        std::string before;
        for (int k : keys_) {
            KeyBytes(base_, row, k, base_.PropertyType(k), &bytes_);
            before += bytes_;
            before.push_back('\x01');
        }
        int32_t oldHash = Hash(base_, row, keys_);
        if (!change()) return false;
        std::string after;
        for (int k : keys_) {
            KeyBytes(base_, row, k, base_.PropertyType(k), &bytes_);
            after += bytes_;
            after.push_back('\x01');
        }
        if (after == before) return true;
        Free(row, oldHash);
        int other = Find(base_, row, keys_);
        if (other >= 0 && other != row) {
            if (!Remove(other, 1)) return false;
            if (other < row) --row;
        }
        return Place(row);
    }

    c4_View map_;
    std::vector<int> keys_;
    PropLink hash_, row_;
    std::string bytes_;
};

// ---------------------------------------------------------------------------
// Ordered views: base kept sorted and unique on its first keys.

class OrderedViewer : public RowsOf {
public:
    OrderedViewer(c4_View base, int numKeys) : RowsOf(std::move(base)), keys_(FirstProps(numKeys)) {}

    int Size() override { return base_.GetSize(); }
    bool CanResize() override { return base_.CanResize(); }

    int Lookup(const c4_View &key, int keyRow, int *count) override {
        std::vector<int> props = KeyProps(base_, keys_, key);
        if (!HasAll(props)) return -1;
        int at = LowerBound(key, keyRow, props);
        *count = at < base_.GetSize() && CompareKeys(base_, at, keys_, key, keyRow, props) == 0 ? 1 : 0;
        return at;
    }

    bool Insert(int, int, const c4_View &src, int srcRow, int *at) override {
        c4_View value = src.IsValid() ? src : DefaultRow(base_);
        if (!src.IsValid()) srcRow = 0;
        std::vector<int> props = KeyProps(base_, keys_, value);
        int i = LowerBound(value, srcRow, props);
        if (at != nullptr) *at = i;
        if (i < base_.GetSize() && CompareKeys(base_, i, keys_, value, srcRow, props) == 0) {
            return base_.ReplaceRow(i, value, srcRow);
        }
        return base_.InsertCopies(i, 1, value, srcRow);
    }

    bool Remove(int pos, int count) override { return base_.RemoveRows(pos, count); }

    bool Set(int row, int prop, const CellStore &store) override {
        if (!RowsOf::Set(row, prop, store)) return false;
        return prop >= int(keys_.size()) || Reorder(row);
    }

    bool Replace(int row, const c4_View &src, int srcRow) override {
        bool ok = src.IsValid() ? base_.ReplaceRow(row, src, srcRow) : base_.ResetRow(row);
        return ok && Reorder(row);
    }

protected:
    int BaseRow(int row) override { return row; }

private:
    int LowerBound(const c4_View &key, int keyRow, const std::vector<int> &props) {
        int lo = 0, hi = base_.GetSize();
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            if (CompareKeys(base_, mid, keys_, key, keyRow, props) < 0) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }

    // Moves a row whose keys changed to its place (replacing an equal one).
    bool Reorder(int row) {
        int n = base_.GetSize();
        bool afterPrevious = row == 0 || CompareKeys(base_, row - 1, keys_, base_, row, keys_) < 0;
        bool beforeNext = row == n - 1 || CompareKeys(base_, row + 1, keys_, base_, row, keys_) > 0;
        if (afterPrevious && beforeNext) return true;
        c4_View copy = MaterializeRow(base_, row);
        return copy.IsValid() && base_.RemoveRows(row, 1) && Insert(0, 1, copy, 0, nullptr);
    }

    std::vector<int> keys_;
};

// ---------------------------------------------------------------------------
// Indexed views: base's rows in the order kept by the map (its first,
// integer, property lists base's row numbers sorted on the index keys).

class IndexedViewer : public RowsOf {
public:
    IndexedViewer(c4_View base, c4_View map, std::vector<int> keys, bool unique)
        : RowsOf(std::move(base)),
          map_(std::move(map)),
          keys_(std::move(keys)),
          unique_(unique),
          index_(std::string(map_.PropertyName(0))) {}

    // Rebuilds the map unless it lists every row of base once.
    bool Attach() {
        int n = base_.GetSize();
        if (map_.GetSize() == n) {
            std::vector<bool> seen(size_t(n), false);
            bool sound = true;
            for (int i = 0; i < n && sound; ++i) {
                int r = Entry(i);
                sound = r >= 0 && r < n && !seen[size_t(r)];
                if (sound) seen[size_t(r)] = true;
            }
            if (sound) return true;
        }
        std::vector<int> rows(size_t(std::max(n, 0)));
        std::iota(rows.begin(), rows.end(), 0);
        std::vector<SortKey> sort;
        for (int k : keys_)
            sort.push_back(SortKey{k, false});
        SortRows(base_, sort, &rows);
        if (!map_.SetSize(n)) return false;
        for (int i = 0; i < n; ++i)
            SetEntry(i, rows[size_t(i)]);
        return true;
    }

    int Size() override { return map_.GetSize(); }
    bool CanSet() override { return base_.CanSet() && map_.CanSet(); }
    bool CanResize() override { return base_.CanResize() && map_.CanResize(); }

    int Lookup(const c4_View &key, int keyRow, int *count) override {
        std::vector<int> props = KeyProps(base_, keys_, key);
        if (!HasAll(props)) return -1;
        int lo = Bound(key, keyRow, props, false);
        *count = Bound(key, keyRow, props, true) - lo;
        return lo;
    }

    bool Insert(int, int count, const c4_View &src, int srcRow, int *at) override {
        c4_View value = src.IsValid() ? src : DefaultRow(base_);
        if (!src.IsValid()) srcRow = 0;
        std::vector<int> props = KeyProps(base_, keys_, value);
        int lo = Bound(value, srcRow, props, false);
        int hi = Bound(value, srcRow, props, true);
        if (unique_ && hi > lo) {
            if (at != nullptr) *at = lo;
            return base_.ReplaceRow(Entry(lo), value, srcRow);
        }
        if (unique_) count = 1;
        int k = base_.GetSize();
        if (!base_.InsertCopies(k, count, value, srcRow) || !map_.InsertRows(hi, count)) return false;
        for (int j = 0; j < count; ++j)
            SetEntry(hi + j, k + j);
        if (at != nullptr) *at = hi;
        return true;
    }

    bool Remove(int pos, int count) override {
        std::vector<int> gone;
        for (int i = pos; i < pos + count; ++i)
            gone.push_back(Entry(i));
        if (!map_.RemoveRows(pos, count)) return false;
        std::sort(gone.begin(), gone.end());
        for (int i = 0; i < map_.GetSize(); ++i) {
            int r = Entry(i);
            SetEntry(i, r - int(std::lower_bound(gone.begin(), gone.end(), r) - gone.begin()));
        }
        for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
            if (!base_.RemoveRows(*it, 1)) return false;
        }
        return true;
    }

    bool Set(int row, int prop, const CellStore &store) override {
        if (!RowsOf::Set(row, prop, store)) return false;
        return std::find(keys_.begin(), keys_.end(), prop) == keys_.end() || Reorder(row);
    }

    bool Replace(int row, const c4_View &src, int srcRow) override {
        int r = Entry(row);
        bool ok = src.IsValid() ? base_.ReplaceRow(r, src, srcRow) : base_.ResetRow(r);
        return ok && Reorder(row);
    }

protected:
    int BaseRow(int row) override { return row >= 0 && row < map_.GetSize() ? Entry(row) : -1; }

private:
    int Entry(int i) {
        int p = index_.In(map_);
        return p < 0 ? -1 : int(map_.GetLong(i, p));
    }
    void SetEntry(int i, int row) { map_.SetLong(i, index_.In(map_), row); }

    // The first map position whose row is not below key (upper: above it).
    int Bound(const c4_View &key, int keyRow, const std::vector<int> &props, bool upper) {
        int lo = 0, hi = map_.GetSize();
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            int c = CompareKeys(base_, Entry(mid), keys_, key, keyRow, props);
            if (c < 0 || (upper && c == 0)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }

    // Moves the map entry of a row whose keys changed to its place; in a
    // unique index a row with the same keys goes.
    bool Reorder(int row) {
        int r = Entry(row);
        if (!map_.RemoveRows(row, 1)) return false;
        if (unique_) {
            int lo = Bound(base_, r, keys_, false);
            if (Bound(base_, r, keys_, true) > lo) {
                int other = Entry(lo);
                if (!Remove(lo, 1)) return false;
                if (other < r) --r;
            }
        }
        int at = Bound(base_, r, keys_, true);
        if (!map_.InsertRows(at, 1)) return false;
        SetEntry(at, r);
        return true;
    }

    c4_View map_;
    std::vector<int> keys_;
    bool unique_;
    PropLink index_;
};

// ---------------------------------------------------------------------------
// Blocked views: the rows of a view whose rows hold blocks of rows in a
// subview _B. With n blocks, base has n + 1 rows: the blocks, then a row
// whose subview holds the n - 1 rows that come between them (separators).
// Blocks are split above 1,000 rows and merged below 500.

constexpr int kBlockLimit = 1000;

class BlockedViewer : public Viewer {
public:
    explicit BlockedViewer(c4_View base) : base_(std::move(base)), blocksProp_("_B") {}

    bool Attach() {
        if (base_.GetSize() < 2 && !base_.SetSize(2)) return false;
        Refresh();
        return true;
    }

    int Size() override { return offsets_.empty() ? 0 : offsets_.back(); }
    int NumProps() override { return blocks_.empty() ? 0 : blocks_[0].NumProperties(); }
    Field PropField(int i) override { return blocks_[0].FieldAt(i); }
    std::string_view PropName(int i) override { return blocks_[0].PropertyName(i); }
    char PropType(int i) override { return blocks_[0].PropertyType(i); }

    const c4_View *Cell(int row, int prop, int *cellRow, int *cellProp) override {
        if (row < 0 || row >= Size() || prop < 0 || prop >= NumProps()) return nullptr;
        int local = row;
        int i = Slot(&local);
        const c4_View *block = &blocks_[size_t(i)];
        if (offsets_[size_t(i)] == row) {
            // The row between block i and the next.
            block = &blocks_.back();
            local = i;
        }
        if (local >= block->GetSize() || prop >= block->NumProperties()) return nullptr;
        *cellRow = local;
        *cellProp = prop;
        return block;
    }

    bool CanSet() override { return base_.CanSet(); }
    bool CanResize() override { return base_.CanSet() && base_.CanResize(); }

    bool Insert(int pos, int count, const c4_View &src, int srcRow, int *at) override {
        if (at != nullptr) *at = pos;
        const bool atEnd = pos == Size();
        int local = pos;
        int i = Slot(&local);
        c4_View block = blocks_[size_t(i)];
        bool ok =
            src.IsValid() ? block.InsertCopies(local, count, src, srcRow) : block.InsertRows(local, count);
        if (!ok) return false;
        for (size_t j = size_t(i); j < offsets_.size(); ++j)
            offsets_[j] += count;
        // A large insertion is first cut into blocks of the limit.
        while (ok && block.GetSize() >= 2 * kBlockLimit)
            ok = Split(i, block.GetSize() - kBlockLimit - 2);
        if (ok && block.GetSize() > kBlockLimit) ok = Split(i, atEnd ? kBlockLimit - 1 : block.GetSize() / 2);
        return ok;
    }

    bool Remove(int pos, int count) override {
        while (count > 0) {
            int local = pos;
            int i = Slot(&local);
            if (offsets_[size_t(i)] == pos) {
                // A separator: join the blocks around it first.
                if (!Merge(i)) return false;
                continue;
            }
            c4_View block = blocks_[size_t(i)];
            int n = std::min(count, block.GetSize() - local);
            if (!block.RemoveRows(local, n)) return false;
            for (size_t j = size_t(i); j < offsets_.size(); ++j)
                offsets_[j] -= n;
            count -= n;
            if (block.GetSize() < kBlockLimit / 2 && offsets_.size() > 1) {
                if (i > 0) --i;  // preferably into the block before
                if (!Merge(i)) return false;
                if (blocks_[size_t(i)].GetSize() > kBlockLimit &&
                    !Split(i, blocks_[size_t(i)].GetSize() / 2)) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    // Reads the blocks and where they end in the view.
    void Refresh() {
        int p = blocksProp_.In(base_);
        int n = base_.GetSize() - 1;
        blocks_.clear();
        offsets_.clear();
        int total = 0;
        for (int i = 0; i <= n; ++i) {
            c4_View block = base_.GetSubview(i, p);
            if (!block.IsValid()) block = c4_View::NewDetached();
            if (i < n) {
                total += block.GetSize();
                offsets_.push_back(total++);
            }
            blocks_.push_back(block);
        }
    }

    // The block holding position *pos (made relative to the block); a
    // position equal to the block's end offset is the separator after it.
    int Slot(int *pos) {
        int lo = 0, hi = int(offsets_.size()) - 1;
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            if (offsets_[size_t(mid)] < *pos) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (hi > 0) *pos -= offsets_[size_t(hi) - 1] + 1;
        return hi;
    }

    // Moves count rows (all from `from` on when count is -1) from one view
    // to another at a position (-1: the end).
    static bool Move(c4_View &from, int first, int count, c4_View &to, int at) {
        if (count < 0) count = from.GetSize() - first;
        if (at < 0) at = to.GetSize();
        if (!to.InsertRows(at, count)) return false;
        for (int k = 0; k < count; ++k) {
            if (!to.ReplaceRow(at + k, from, first + k)) return false;
        }
        return from.RemoveRows(first, count);
    }

    // Splits block b at a row: the rows after it go to a new block after b,
    // the row itself becomes the separator between the two.
    bool Split(int b, int row) {
        c4_View separators = blocks_.back();
        c4_View block = blocks_[size_t(b)];
        int p = blocksProp_.In(base_);
        if (!base_.InsertRows(b + 1, 1)) return false;
        c4_View fresh = base_.GetSubview(b + 1, p);
        bool ok = fresh.IsValid() && Move(block, row + 1, -1, fresh, 0) && Move(block, row, 1, separators, b);
        Refresh();
        return ok;
    }

    // Joins block b, the separator after it and block b + 1.
    bool Merge(int b) {
        c4_View separators = blocks_.back();
        c4_View block = blocks_[size_t(b)];
        c4_View next = blocks_[size_t(b) + 1];
        bool ok =
            Move(separators, b, 1, block, -1) && Move(next, 0, -1, block, -1) && base_.RemoveRows(b + 1, 1);
        Refresh();
        return ok;
    }

    c4_View base_;
    PropLink blocksProp_;
    std::vector<c4_View> blocks_;  // the blocks, then the separators
    std::vector<int> offsets_;     // per block: the position of the separator after it
};

// True when two views are the same rows, which cannot hold an index of
// themselves.
bool SameRows(const c4_View &a, const c4_View &b) {
    return (a.seq() != nullptr && a.seq() == b.seq()) || (a.viewer() != nullptr && a.viewer() == b.viewer());
}

}  // namespace

c4_View HashView(const c4_View &base, const c4_View &map, int numKeys, std::string *error) {
    if (numKeys < 1 || numKeys > base.NumProperties()) {
        *error = "bad number of keys";
        return c4_View();
    }
    if (SameRows(base, map)) {
        *error = "the map cannot be the view itself";
        return c4_View();
    }
    // A map of other rows is not taken over; an empty one gets the properties.
    int h = map.FindProperty("_H"), r = map.FindProperty("_R");
    if ((h < 0 || r < 0) ? map.GetSize() > 0 : (map.PropertyType(h) != 'I' || map.PropertyType(r) != 'I')) {
        *error = "the map needs properties _H:I and _R:I";
        return c4_View();
    }
    auto viewer = std::make_shared<HashViewer>(base, map, numKeys);
    if (!viewer->Attach()) {
        *error = "cannot store the hash map";
        return c4_View();
    }
    return c4_View(viewer);
}

c4_View OrderedView(const c4_View &base, int numKeys, std::string *error) {
    if (numKeys < 1 || numKeys > base.NumProperties()) {
        *error = "bad number of keys";
        return c4_View();
    }
    return c4_View(std::make_shared<OrderedViewer>(base, numKeys));
}

c4_View IndexedView(const c4_View &base, const c4_View &map, const std::vector<std::string> &props,
                    bool unique, std::string *error) {
    if (SameRows(base, map)) {
        *error = "the map cannot be the view itself";
        return c4_View();
    }
    char type = map.PropertyType(0);
    if (type != 'I' && type != 'L') {
        *error = "the map view needs an integer property first";
        return c4_View();
    }
    std::vector<int> keys;
    for (const std::string &name : props) {
        int p = base.FindProperty(name);
        if (p < 0) {
            *error = "unknown property \"" + name + "\"";
            return c4_View();
        }
        keys.push_back(p);
    }
    auto viewer = std::make_shared<IndexedViewer>(base, map, std::move(keys), unique);
    if (!viewer->Attach()) {
        *error = "cannot store the index map";
        return c4_View();
    }
    return c4_View(viewer);
}

c4_View BlockedView(const c4_View &base, std::string *error) {
    int p = base.FindProperty("_B");
    if (p < 0 || base.PropertyType(p) != 'V') {
        *error = "a blocked view needs a subview property _B";
        return c4_View();
    }
    auto viewer = std::make_shared<BlockedViewer>(base);
    if (!viewer->Attach()) {
        *error = "cannot add the blocks";
        return c4_View();
    }
    return c4_View(viewer);
}

}  // namespace mk
