// Derived views that keep an index, consistent with every change made
// through them: ordered (rows kept sorted), indexed (a sorted list of row
// numbers kept in a map view) and blocked (rows kept in blocks of
// subviews). Hash views are in derived_hash.cpp.
#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <numeric>

#include "mk/derived.h"
#include "mk/index_keys.h"
#include "mk/sort.h"
#include "mk/view.h"
#include "mk/viewer.h"

namespace mk {
namespace {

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
        return KeyBound(
            base_, base_.GetSize(), [](int row) { return row; }, keys_, key, keyRow, props, false);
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
        return KeyBound(
            base_, map_.GetSize(), [this](int at) { return Entry(at); }, keys_, key, keyRow, props, upper);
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

}  // namespace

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