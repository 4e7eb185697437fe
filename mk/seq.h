// Sequences: the rows of one view (the root, a top-level view or one row's
// subview) with one column per property. Subview columns parse their nested
// sequences on first access.
#pragma once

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

    // The subview of a row (parsing the column on first use).
    std::shared_ptr<Seq> Get(int row);
    void Insert(int row, int count) override;
    void Erase(int row, int count) override;

    bool parsed() const { return parsed_; }
    const Ref &ref() const { return ref_; }
    const std::shared_ptr<const Layout> &kidLayout() const { return kidLayout_; }
    void SetKidLayout(std::shared_ptr<const Layout> layout) { kidLayout_ = std::move(layout); }
    int rows() const { return rows_; }
    void Committed(const Ref &ref) { ref_ = ref; }
    // Replaces the subview of a row.
    void Put(int row, std::shared_ptr<Seq> kid);

private:
    void Parse();

    Backing *backing_;
    int rows_;
    Ref ref_;
    std::shared_ptr<const Layout> kidLayout_;
    int depth_;
    bool parsed_ = false;
    std::vector<std::shared_ptr<Seq>> kids_;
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
};

// Deeper nesting of stored subviews than this is treated as damage.
constexpr int kMaxSubviewDepth = 1000;

}  // namespace mk
