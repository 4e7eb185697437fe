// Hash views: base's rows with a hash table kept in a map view, laid out
// as Metakit lays it out, so that maps are shared with files Metakit
// writes. The table stays consistent with every change made through the
// view.
#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include "mk/derived.h"
#include "mk/index_keys.h"
#include "mk/viewer.h"

namespace mk {
namespace {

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
}  // namespace mk
