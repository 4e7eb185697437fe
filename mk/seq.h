// Sequences: the rows of one view (the root, a top-level view or one row's
// subview) with one column per property. A subview column keeps its rows
// as stored and builds the sequence of a row only when that row is asked
// for, so that reading a few rows of a big view costs memory for those
// rows alone.
//
// Design notes on subview columns:
//  1. The stored column is checked whole on first use (every row's header
//     and column references), so that damage is found at once; only every
//     kStride-th row's position is kept, and a row is found by skipping the
//     rows from the kept position before it (or from the row found last).
//  2. The sequences handed out are kept in held_. An entry that nobody else
//     holds and that equals its stored row (nothing changed in it) is
//     dropped once held_ has grown, and parsed again if asked for: the copy
//     parsed again is the same as the one dropped. Entries that differ from
//     the stored row (changed, or put in place by Put) stay until a commit
//     has stored them, so that no change is lost when its holders let go.
//  3. Inserting or erasing rows keeps the stored column: order_ then maps
//     each row to its stored row (-1 for a new, empty one), and the keys of
//     held_ move with their rows.
//  4. A commit writes held rows from their sequences and copies the others'
//     stored bytes as they are, where the columns they refer to stay in
//     place; Committed makes the written column the stored one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mk/column.h"
#include "mk/layout.h"

namespace mk {

class Seq;

class SubviewColumn : public Column {
public:
    SubviewColumn(Backing *backing, int rows, Ref ref, std::shared_ptr<const Layout> kidLayout, int depth);

    // The subview of a row (null when there is no such row).
    std::shared_ptr<Seq> Get(int row);
    // The subview of a row as this column holds it now, or null when it is
    // not held (it is then what Stored finds).
    std::shared_ptr<Seq> Held(int row) const;
    // The stored bytes of a row that is not held ("reserved 0, rows, column
    // references"); false when the row has none (a new or damaged one, which
    // reads as an empty subview).
    bool Stored(int row, std::string_view *bytes);
    // A row's subview parsed from its stored bytes, not kept by the column.
    std::shared_ptr<Seq> Parse(int row);
    void Insert(int row, int count) override;
    void Erase(int row, int count) override;
    // Replaces the subview of a row.
    void Put(int row, std::shared_ptr<Seq> kid);

    // True when the rows are no longer what is stored at ref.
    bool Changed() const;
    const Ref &ref() const { return ref_; }
    const std::shared_ptr<const Layout> &kidLayout() const { return kidLayout_; }
    // Gives the rows a new structure; when it differs from the old one, every
    // row is first read with the old one and held (the stored bytes no longer
    // describe the rows).
    void SetKidLayout(std::shared_ptr<const Layout> layout);
    int rows() const { return rows_; }
    // The column as it is now lies at ref.
    void Committed(const Ref &ref);
    // Calls fn(Seq &) for every subview held.
    template <class Fn>
    void ForEachHeld(Fn fn) const {
        for (const auto &h : held_)
            fn(*h.second.seq);
    }
    // Takes what checking this column and the held subviews' columns
    // counted off the backing's vParsed.
    void Refund();

private:
    static constexpr int kStride = 8;  // stored rows per kept position
    static constexpr size_t kMinHeld = 64;

    struct HeldSeq {
        std::shared_ptr<Seq> seq;
        bool pinned = false;  // put in place: differs from the stored row
    };

    bool Index();
    int StoredRow(int row) const { return order_.empty() ? row : order_[size_t(row)]; }
    bool StoredAt(int stored, const uint8_t **p, const uint8_t **end);
    void Prune();
    void ShiftHeld(int from, int by);

    Backing *backing_;
    int rows_;
    Ref ref_;
    std::shared_ptr<const Layout> kidLayout_;
    int depth_;
    int storedRows_;  // rows of the column at ref_
    bool reshaped_ = false;
    std::vector<int32_t> order_;
    std::map<int, HeldSeq> held_;
    size_t pruneAt_ = kMinHeld;
    bool indexed_ = false;
    bool broken_ = false;
    // Offsets in the column (which is less than 2 GB) of stored row
    // k*kStride, and of the stored row found last.
    std::vector<uint32_t> starts_;
    int lastStored_ = -1;
    uint32_t lastOffset_ = 0;
    int64_t charged_ = 0;          // counted in the backing's vParsed
    std::shared_ptr<const std::string> damage_;  // why the stored column cannot be read
};

class Seq {
public:
    Seq(Backing *backing, std::shared_ptr<const Layout> layout, int depth);
    // The same without columns, for Parse or ParseColumns to set up next
    // (a subview column parses one sequence per row).
    struct Unparsed {};
    Seq(Backing *backing, std::shared_ptr<const Layout> layout, int depth, Unparsed);

    // Reads "reserved 0, rows, column references" (the form of a sequence in
    // a subview column) and sets up the columns. False on damage.
    bool Parse(const uint8_t **p, const uint8_t *end);
    // Sets up columns for a row count and the references that follow it.
    bool ParseColumns(int64_t rows, const uint8_t **p, const uint8_t *end);

    int rows() const { return rows_; }
    // Why the column holding this sequence could not be read (null when it
    // could): such a sequence stands in without rows.
    const std::shared_ptr<const std::string> &damage() const { return damage_; }
    void SetDamage(std::shared_ptr<const std::string> why) { damage_ = std::move(why); }
    int NumProps() const { return int(layout_->fields.size() + temps_.size()); }
    int NumPersistent() const { return int(layout_->fields.size()); }
    const Field &field(int i) const;
    int Find(std::string_view name) const;
    Column *column(int i) const { return cols_[i].get(); }
    const std::shared_ptr<const Layout> &layout() const { return layout_; }
    Backing *backing() const { return backing_; }
    int depth() const { return depth_; }
    // The structure of the rows of a subview property of this sequence.
    std::shared_ptr<const Layout> KidLayout(const Field &f) const;

    void InsertRows(int pos, int count);
    void EraseRows(int pos, int count);
    // Adds a temporary (not stored) property; returns its index.
    int AddTemp(const Field &f);
    void DropTemps();
    // Gives the sequence a new structure: properties matched by name and type
    // keep their values, new ones get defaults, the others become temporary.
    void Restructure(std::shared_ptr<const Layout> layout);
    // Copies the values of a row of another sequence into a row of this one,
    // matching properties by name and type; subviews are copied deeply.
    void CopyRow(int row, Seq &src, int srcRow);
    void ResetRow(int row);
    // Removes property i (persistent ones only through a new layout).
    void RemoveProp(int i);
    // True when the rows differ from what was read or last committed.
    bool Changed() const;
    void ClearChanged() { changed_ = false; }
    // Appends a persistent property with its column (for the root).
    void SetLayoutAndColumns(std::shared_ptr<const Layout> layout, std::vector<std::unique_ptr<Column>> cols);
    std::vector<std::unique_ptr<Column>> &columns() { return cols_; }
    std::vector<Field> &temps() { return temps_; }

    std::unique_ptr<Column> NewColumn(const Field &f, int rows) const;

private:
    Backing *backing_;
    std::shared_ptr<const Layout> layout_;
    std::vector<Field> temps_;
    std::vector<std::unique_ptr<Column>> cols_;
    int rows_ = 0;
    int depth_;
    std::shared_ptr<const std::string> damage_;
    bool changed_ = false;  // rows or properties changed beyond the columns' own marks
};

// Deeper nesting of stored subviews than this is treated as damage.
constexpr int kMaxSubviewDepth = 1000;

}  // namespace mk
