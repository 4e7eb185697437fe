// Derived views that remap rows and properties of other views, and the
// relational ones (groupby, join, set operations). The views that keep an
// index are in derived_hash.cpp and derived_index.cpp.
//
// Over 600 lines on purpose: the relational views present their rows
// through ProjectViewer (a group's rows without its keys, the rows a set
// operation keeps), so they stay beside it rather than a header exposing
// it to a second file.
#include "mk/derived.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>

#include "mk/sort.h"
#include "mk/value_order.h"
#include "mk/view.h"
#include "mk/viewer.h"

namespace mk {

namespace {

// Sort keys on every property of view in property order, each ascending (false), so that sorting
// on them orders whole rows and makes equal rows neighbours.
std::vector<SortKey> AllProps(const c4_View &view) {
    std::vector<SortKey> keys;
    for (int i = 0; i < view.NumProperties(); ++i)
        keys.push_back(SortKey{i, false});
    return keys;
}

// The identity row list 0 .. GetSize()-1, the starting point that SortRows reorders; empty for an
// empty view.
std::vector<int> AllRows(const c4_View &view) {
    std::vector<int> rows(size_t(view.GetSize()));
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
}

// ---------------------------------------------------------------------------
// Views of the rows of one view, with all its properties

class ReadOnlyViewer : public RowsOf {
public:
    using RowsOf::RowsOf;
    int Size() override { return base_.GetSize(); }
    bool CanSet() override { return false; }

protected:
    int BaseRow(int row) override { return row >= 0 && row < base_.GetSize() ? row : -1; }
};

// Shows the base under the same rows with one property renamed. The old name is resolved again on
// each call through old_, so the renamed property follows it if the base's structure moves.
class RenameViewer : public RowsOf {
public:
    RenameViewer(c4_View base, std::string oldName, std::string newName)
        : RowsOf(std::move(base)), old_(std::move(oldName)), new_(std::move(newName)) {}

    int Size() override { return base_.GetSize(); }
    Field PropField(int i) override {
        Field f = base_.FieldAt(i);
        if (i == old_.In(base_)) f.name = new_;
        return f;
    }
    std::string_view PropName(int i) override {
        return i == old_.In(base_) ? std::string_view(new_) : base_.PropertyName(i);
    }
    bool CanResize() override { return base_.CanResize(); }
    // New rows go into the base at the same position, then src's row is copied over them through
    // Fill; a failed insertion copies nothing.
    bool Insert(int pos, int count, const c4_View &src, int srcRow, int *) override {
        return base_.InsertRows(pos, count) && Fill(pos, count, src, srcRow);
    }
    bool Remove(int pos, int count) override { return base_.RemoveRows(pos, count); }

protected:
    int BaseRow(int row) override { return row >= 0 && row < base_.GetSize() ? row : -1; }

private:
    PropLink old_;
    std::string new_;
};

// Every step_-th row of the base from first_ up to, but not including, limit_; a negative limit_
// means the whole base. A negative step_ walks the same rows in reverse order.
class SliceViewer : public RowsOf {
public:
    SliceViewer(c4_View base, int first, int limit, int step)
        : RowsOf(std::move(base)), first_(first), limit_(limit), step_(step) {}

    // Counts the rows from first_ to n, rounded up to whole steps. Example: base of 10, first 2,
    // limit 8, step 3 gives n = 8 and (8 - 2 + 2) / 3 = 2 rows, base rows 2 and 5. A limit or base
    // smaller than first_ gives n = first_ and so 0 rows.
    int Size() override {
        int64_t n = base_.GetSize();
        if (limit_ >= 0) n = std::min<int64_t>(n, limit_);
        if (n < first_) n = first_;
        int64_t k = step_ < 0 ? -int64_t(step_) : step_;
        return int((n - first_ + k - 1) / k);
    }
    // Insertion and removal map pos straight to first_ + pos, which holds only when rows are
    // contiguous, so resizing is offered for step 1 alone.
    bool CanResize() override { return step_ == 1 && base_.CanResize(); }
    bool Insert(int pos, int count, const c4_View &src, int srcRow, int *) override {
        if (!base_.InsertRows(first_ + pos, count)) return false;
        // The limit grows with the inserted rows so that they stay inside the slice; it is clamped
        // at INT_MAX to avoid overflow.
        if (limit_ >= 0) limit_ = int(std::min<int64_t>(INT_MAX, int64_t(limit_) + count));
        return Fill(pos, count, src, srcRow);
    }
    bool Remove(int pos, int count) override {
        if (!base_.RemoveRows(first_ + pos, count)) return false;
        // Removed rows shrink the limit, but never below first_, which keeps the size computation
        // at zero rather than negative.
        if (limit_ >= 0) limit_ = std::max(first_, limit_ - count);
        return true;
    }

protected:
    int BaseRow(int row) override {
        int size = Size();
        if (row < 0 || row >= size) return -1;
        // For a negative step the row is counted from the end. Example: first 0, step -2 over 5
        // base rows gives size 3, and rows 0, 1, 2 map to 0 + (-2)(0 - 3 + 1) = 4, then 2, then 0.
        // The sum is taken in 64 bits and anything outside 0 .. INT_MAX becomes -1.
        int64_t r = first_ + int64_t(step_) * (step_ > 0 ? row : row - size + 1);
        return r < 0 || r > INT_MAX ? -1 : int(r);
    }

private:
    int first_, limit_, step_;
};

// Presents the base rows listed in order_: row r of this view is base row order_[r], read from the
// integer property that index_ names. It has as many rows as order_ and may repeat or skip base
// rows.
class RemapViewer : public RowsOf {
public:
    RemapViewer(c4_View base, c4_View order, std::string indexName)
        : RowsOf(std::move(base)), order_(std::move(order)), index_(std::move(indexName)) {}

    int Size() override { return order_.GetSize(); }

protected:
    int BaseRow(int row) override {
        if (row < 0 || row >= order_.GetSize()) return -1;
        // The index property is looked up by name on each call; if order_ no longer has it, every
        // row maps to -1.
        int p = index_.In(order_);
        return p < 0 ? -1 : order_.GetInt(row, p);
    }

private:
    c4_View order_;
    PropLink index_;
};

// ---------------------------------------------------------------------------
// Named properties of one view, over all its rows or the listed ones

class ProjectViewer : public Viewer {
public:
    // With allRows each row is the base row of the same number and rows is ignored; otherwise row
    // r is base row rows[r]. One PropLink per field resolves that field's name in the base.
    ProjectViewer(c4_View base, std::vector<Field> fields, std::vector<int> rows, bool allRows, bool readOnly)
        : base_(std::move(base)),
          fields_(std::move(fields)),
          rows_(std::move(rows)),
          allRows_(allRows),
          readOnly_(readOnly) {
        for (const Field &f : fields_)
            links_.emplace_back(f.name);
    }

    int Size() override { return allRows_ ? base_.GetSize() : int(rows_.size()); }
    int NumProps() override { return int(fields_.size()); }
    Field PropField(int i) override { return fields_[size_t(i)]; }
    std::string_view PropName(int i) override { return fields_[size_t(i)].name; }
    char PropType(int i) override { return fields_[size_t(i)].type; }
    // A field is served only while the base still has a property of that name and of the same
    // type. Any mismatch, like a row or property out of range, yields nullptr rather than a cell.
    const c4_View *Cell(int row, int prop, int *cellRow, int *cellProp) override {
        if (row < 0 || row >= Size() || prop < 0 || prop >= int(fields_.size())) return nullptr;
        int p = links_[size_t(prop)].In(base_);
        if (p < 0 || base_.PropertyType(p) != fields_[size_t(prop)].type) return nullptr;
        *cellRow = allRows_ ? row : rows_[size_t(row)];
        *cellProp = p;
        return &base_;
    }
    bool CanSet() override { return !readOnly_ && base_.CanSet(); }
    // A listed-rows projection cannot grow, because rows_ is a fixed list that inserting into the
    // base would not extend.
    bool CanResize() override { return allRows_ && !readOnly_ && base_.CanResize(); }
    bool Insert(int pos, int count, const c4_View &src, int srcRow, int *) override {
        if (!base_.InsertRows(pos, count)) return false;
        // When src is invalid the new base rows are left blank; otherwise src's single row is
        // written into each of the count new rows.
        for (int k = 0; src.IsValid() && k < count; ++k) {
            if (!Replace(pos + k, src, srcRow)) return false;
        }
        return true;
    }
    bool Remove(int pos, int count) override { return base_.RemoveRows(pos, count); }

private:
    c4_View base_;
    std::vector<Field> fields_;
    std::vector<PropLink> links_;
    std::vector<int> rows_;
    bool allRows_;
    bool readOnly_;
};

std::vector<Field> FieldsOf(const c4_View &view) {
    return StructureOf(view).fields;
}

// ---------------------------------------------------------------------------
// Views made of the rows of two views

class Composed : public Viewer {
public:
    // Base of the views that combine two sources: props_ holds each visible property, the source
    // that supplies it, and one name link per view. Subclasses supply only Size and the Source
    // mapping.
    int NumProps() override { return int(props_.size()); }
    Field PropField(int i) override { return props_[size_t(i)].field; }
    std::string_view PropName(int i) override { return props_[size_t(i)].field.name; }
    char PropType(int i) override { return props_[size_t(i)].field.type; }
    const c4_View *Cell(int row, int prop, int *cellRow, int *cellProp) override {
        if (row < 0 || row >= Size() || prop < 0 || prop >= int(props_.size())) return nullptr;
        Prop &p = props_[size_t(prop)];
        int slot = 0;
        const c4_View *view = Source(p.source, row, cellRow, &slot);
        if (view == nullptr || *cellRow < 0 || *cellRow >= view->GetSize()) return nullptr;
        // slot, set by Source, picks the link for the view that actually holds the row. In
        // ConcatViewer, for example, a property listed from a is read from b for rows past a's
        // end.
        int i = p.links[slot].In(*view);
        if (i < 0 || view->PropertyType(i) != p.field.type) return nullptr;
        *cellProp = i;
        return view;
    }

    struct Prop {
        Field field;
        int source;
        PropLink links[2];  // one per view the property may come from
    };

    // Adds the properties of view (those not there yet) as coming from s.
    void AddProps(int s, const c4_View &view) {
        // Properties already present under an equal name are skipped, so when two views share a
        // name the view added first supplies it.
        for (Field &f : FieldsOf(view)) {
            bool known = false;
            for (const Prop &p : props_)
                known = known || NamesEqual(p.field.name, f.name);
            if (known) continue;
            std::string name = f.name;
            props_.push_back(Prop{std::move(f), s, {PropLink(name), PropLink(name)}});
        }
    }

    std::vector<Prop> props_;

protected:
    // The view and row behind a row of this view for a property of source
    // s; *slot tells the views a property can come from apart.
    virtual const c4_View *Source(int s, int row, int *sourceRow, int *slot) = 0;

    // Copies src's row into rows [pos, pos + count) through this view.
    bool Fill(int pos, int count, const c4_View &src, int srcRow) {
        for (int k = 0; src.IsValid() && k < count; ++k) {
            if (!Replace(pos + k, src, srcRow)) return false;
        }
        return true;
    }
};

// a's rows followed by b's rows. Only a's properties are listed; for rows of b each one is looked
// up by name in b through slot 1.
class ConcatViewer : public Composed {
public:
    ConcatViewer(c4_View a, c4_View b) : a_(std::move(a)), b_(std::move(b)) { AddProps(0, a_); }

    int Size() override { return int(std::min<int64_t>(INT_MAX, int64_t(a_.GetSize()) + b_.GetSize())); }
    bool CanSet() override { return a_.CanSet() && b_.CanSet(); }
    bool CanResize() override { return a_.CanResize() && b_.CanResize(); }
    bool Insert(int pos, int count, const c4_View &src, int srcRow, int *) override {
        int na = a_.GetSize();
        // An insertion at exactly a's size goes to the start of b rather than the end of a.
        bool ok = pos < na ? a_.InsertRows(pos, count) : b_.InsertRows(pos - na, count);
        return ok && Fill(pos, count, src, srcRow);
    }
    bool Remove(int pos, int count) override {
        int na = a_.GetSize();
        // Splits the removal at a's end. Example: a of 5 rows, pos 3, count 4 gives inA = min(7,
        // 5) - 3 = 2, so a loses rows 3 and 4 and b loses its rows 0 and 1.
        int inA = std::max(0, std::min(pos + count, na) - pos);
        if (inA > 0 && !a_.RemoveRows(pos, inA)) return false;
        return count == inA || b_.RemoveRows(std::max(0, pos - na), count - inA);
    }

protected:
    const c4_View *Source(int, int row, int *sourceRow, int *slot) override {
        int na = a_.GetSize();
        *slot = row < na ? 0 : 1;
        *sourceRow = row < na ? row : row - na;
        return row < na ? &a_ : &b_;
    }

private:
    c4_View a_, b_;
};

// Row r joins row r of a with row r of b, each property taken from the view that AddProps gave it.
// The size is a's, and rows past b's end give no cell for b's properties, since Composed::Cell
// checks the row range.
class PairViewer : public Composed {
public:
    PairViewer(c4_View a, c4_View b) : a_(std::move(a)), b_(std::move(b)) {
        AddProps(0, a_);
        AddProps(1, b_);
    }

    int Size() override { return a_.GetSize(); }
    bool CanSet() override { return a_.CanSet() && b_.CanSet(); }
    bool CanResize() override { return a_.CanResize() && b_.CanResize(); }
    bool Insert(int pos, int count, const c4_View &src, int srcRow, int *) override {
        // b gets its rows at pos, or at its end when it is shorter than pos, so it never receives
        // a gap.
        return a_.InsertRows(pos, count) && b_.InsertRows(std::min(pos, b_.GetSize()), count) &&
               Fill(pos, count, src, srcRow);
    }
    bool Remove(int pos, int count) override {
        // b loses rows only when pos lies inside it.
        return a_.RemoveRows(pos, count) && (pos >= b_.GetSize() || b_.RemoveRows(pos, count));
    }

protected:
    const c4_View *Source(int s, int row, int *sourceRow, int *) override {
        *sourceRow = row;
        return s == 0 ? &a_ : &b_;
    }

private:
    c4_View a_, b_;
};

// Every pairing of a row of a with a row of b, a's rows varying slowest; the size is clamped at
// INT_MAX.
class ProductViewer : public Composed {
public:
    ProductViewer(c4_View a, c4_View b) : a_(std::move(a)), b_(std::move(b)) {
        AddProps(0, a_);
        AddProps(1, b_);
    }

    int Size() override { return int(std::min<int64_t>(INT_MAX, int64_t(a_.GetSize()) * b_.GetSize())); }
    bool CanSet() override { return a_.CanSet() && b_.CanSet(); }

protected:
    const c4_View *Source(int s, int row, int *sourceRow, int *) override {
        // Example: with 3 rows in b, row 7 is a's row 7 / 3 = 2 and b's row 7 % 3 = 1. An empty b
        // gives no cells, matching a size of 0.
        int nb = b_.GetSize();
        if (nb == 0) return nullptr;
        *sourceRow = s == 0 ? row / nb : row % nb;
        return s == 0 ? &a_ : &b_;
    }

private:
    c4_View a_, b_;
};

// Rows made of a row of a and a row of b (or none), listed when made.
class PairsViewer : public Composed {
public:
    PairsViewer(c4_View a, c4_View b, std::vector<std::pair<int, int>> rows, bool readOnly)
        : a_(std::move(a)), b_(std::move(b)), rows_(std::move(rows)), readOnly_(readOnly) {}

    int Size() override { return int(rows_.size()); }
    bool CanSet() override { return !readOnly_ && a_.CanSet() && (!b_.IsValid() || b_.CanSet()); }

protected:
    const c4_View *Source(int s, int row, int *sourceRow, int *) override {
        *sourceRow = s == 0 ? rows_[size_t(row)].first : rows_[size_t(row)].second;
        return s == 0 ? &a_ : &b_;
    }

    c4_View a_, b_;
    std::vector<std::pair<int, int>> rows_;
    bool readOnly_;
};

// A row of the base and a row of that row's subview.
class FlattenViewer : public PairsViewer {
public:
    FlattenViewer(c4_View base, int subProp, std::vector<std::pair<int, int>> rows)
        : PairsViewer(base, c4_View(), std::move(rows), false),
          sub_(std::string(base.PropertyName(subProp))) {}

protected:
    const c4_View *Source(int s, int row, int *sourceRow, int *slot) override {
        if (s == 0) return PairsViewer::Source(s, row, sourceRow, slot);
        int parent = rows_[size_t(row)].first;
        *sourceRow = rows_[size_t(row)].second;
        // The subview of the last parent is kept, so consecutive rows of one parent, the order
        // FlattenView lists them in, fetch it once.
        if (parent != cachedRow_ || !cached_.IsValid()) {
            int p = sub_.In(a_);
            // The subview property is found again by name; if it is gone, source 1 supplies
            // nothing.
            cached_ = p < 0 ? c4_View() : a_.GetSubview(parent, p);
            cachedRow_ = parent;
        }
        return cached_.IsValid() ? &cached_ : nullptr;
    }

private:
    PropLink sub_;
    c4_View cached_;
    int cachedRow_ = -1;
};

// One row per group of equal keys; the group's rows (without the keys) as
// a subview.
class GroupByViewer : public Viewer {
public:
    GroupByViewer(c4_View base, std::vector<Field> keys, Field group, std::vector<int> sorted,
                  std::vector<int> starts)
        : base_(std::move(base)),
          keys_(std::move(keys)),
          group_(std::move(group)),
          sorted_(std::move(sorted)),
          starts_(std::move(starts)),
          groups_(starts_.size() - 1) {
        for (const Field &f : keys_)
            links_.emplace_back(f.name);
    }

    int Size() override { return int(starts_.size()) - 1; }
    int NumProps() override { return int(keys_.size()) + 1; }
    Field PropField(int i) override { return i < int(keys_.size()) ? keys_[size_t(i)] : group_; }
    std::string_view PropName(int i) override {
        return i < int(keys_.size()) ? std::string_view(keys_[size_t(i)].name)
                                     : std::string_view(group_.name);
    }
    char PropType(int i) override { return i < int(keys_.size()) ? keys_[size_t(i)].type : 'V'; }
    bool CanSet() override { return false; }
    // A key cell is read from the first base row of the group in sorted order; all rows of the
    // group hold equal keys. The group property itself is not a cell and is served by Subview.
    const c4_View *Cell(int row, int prop, int *cellRow, int *cellProp) override {
        if (row < 0 || row >= Size() || prop < 0 || prop >= int(keys_.size())) return nullptr;
        int p = links_[size_t(prop)].In(base_);
        if (p < 0) return nullptr;
        *cellRow = sorted_[size_t(starts_[size_t(row)])];
        *cellProp = p;
        return &base_;
    }
    // A group's subview is built on first use and kept in groups_. It is a read-only projection of
    // the non-key fields over that group's slice of sorted_. Other properties go to the default
    // Viewer::Subview.
    c4_View Subview(int row, int prop) override {
        if (prop != int(keys_.size())) return Viewer::Subview(row, prop);
        c4_View &group = groups_[size_t(row)];
        if (!group.IsValid()) {
            std::vector<int> rows(sorted_.begin() + starts_[size_t(row)],
                                  sorted_.begin() + starts_[size_t(row) + 1]);
            group = c4_View(
                std::make_shared<ProjectViewer>(base_, group_.sub->fields, std::move(rows), false, true));
        }
        return group;
    }

private:
    c4_View base_;
    std::vector<Field> keys_;
    std::vector<PropLink> links_;
    Field group_;
    std::vector<int> sorted_;  // base rows, sorted on the keys
    std::vector<int> starts_;  // where each group starts in sorted_, then the end
    std::vector<c4_View> groups_;
};

// Looks up named properties; error names the first missing one.
bool FindAll(const c4_View &view, const std::vector<std::string> &names, std::vector<int> *out,
             std::string *error) {
    // Indices are appended in the order of names; on the first unknown name the function stops,
    // and out keeps the indices found before it.
    for (const std::string &name : names) {
        int p = view.FindProperty(name);
        if (p < 0) {
            *error = "unknown property \"" + name + "\"";
            return false;
        }
        out->push_back(p);
    }
    return true;
}

// The rows of a sorted view on all properties, grouped where equal: each
// group's first row, for the groups whose size passes keep.
template <class Keep>
c4_View GroupsOf(const c4_View &view, Keep keep) {
    std::vector<int> rows = AllRows(view);
    SortRows(view, AllProps(view), &rows);
    std::vector<int> picked;
    // Scans runs of rows that compare equal on every property to the run's first row. keep gets
    // the run's length and decides whether the first row is picked.
    for (size_t i = 0; i < rows.size();) {
        size_t j = i + 1;
        while (j < rows.size() && CompareRowsOn(view, rows[i], view, rows[j]) == 0)
            ++j;
        if (keep(j - i)) picked.push_back(rows[i]);
        i = j;
    }
    // The result lists rows of view itself, in sorted order, read-only. For the set operations
    // those are rows of the concatenation of the two inputs.
    return c4_View(std::make_shared<ProjectViewer>(view, FieldsOf(view), std::move(picked), false, true));
}

}  // namespace

// ---------------------------------------------------------------------------
// Factories

c4_View CloneView(const c4_View &base) {
    // An empty detached view with base's structure.
    return c4_View::NewDetached(StructureOf(base));
}

// A detached copy filled column by column. Any failure to size it or to copy one value yields an
// invalid view instead of a partial copy.
c4_View CopyView(const c4_View &base) {
    c4_View copy = CloneView(base);
    if (!copy.SetSize(base.GetSize())) return c4_View();
    for (int i = 0; i < copy.NumProperties(); ++i) {
        for (int r = 0; r < base.GetSize(); ++r) {
            if (!CopyValue(copy, r, i, base, r, i)) return c4_View();
        }
    }
    return copy;
}

c4_View ReadOnlyView(const c4_View &base) {
    return c4_View(std::make_shared<ReadOnlyViewer>(base));
}

// Only oldName is checked. A missing name fills error and returns an invalid view.
c4_View RenameView(const c4_View &base, const std::string &oldName, const std::string &newName,
                   std::string *error) {
    if (base.FindProperty(oldName) < 0) {
        *error = "unknown property \"" + oldName + "\"";
        return c4_View();
    }
    return c4_View(std::make_shared<RenameViewer>(base, oldName, newName));
}

// A step of 0 becomes 1 and a negative first becomes 0; limit passes through unchanged, so a
// negative value keeps meaning no limit.
c4_View SliceView(const c4_View &base, int first, int limit, int step) {
    if (step == 0) step = 1;
    return c4_View(std::make_shared<SliceViewer>(base, std::max(first, 0), limit, step));
}

// All rows of base, restricted to and ordered by fields; resizable and settable as far as base is.
c4_View ProjectView(const c4_View &base, const std::vector<Field> &fields) {
    return c4_View(std::make_shared<ProjectViewer>(base, fields, std::vector<int>(), true, false));
}

// The row numbers are read from order's first property, which must be 32- or 64-bit integer ('I'
// or 'L'). That property is then followed by name.
c4_View RemapView(const c4_View &base, const c4_View &order, std::string *error) {
    char type = order.PropertyType(0);
    if (type != 'I' && type != 'L') {
        *error = "the order view needs an integer property first";
        return c4_View();
    }
    return c4_View(std::make_shared<RemapViewer>(base, order, std::string(order.PropertyName(0))));
}

// Properties named in firstProps come first, in the given order, with unknown or repeated names
// skipped; the rest follow in base order. The rows are a fixed list, so the view is settable but
// not resizable.
c4_View RowsView(const c4_View &base, std::vector<int> rows, const std::vector<std::string> &firstProps) {
    std::vector<Field> fields;
    std::vector<bool> taken(size_t(base.NumProperties()), false);
    for (const std::string &name : firstProps) {
        int p = base.FindProperty(name);
        if (p < 0 || taken[size_t(p)]) continue;
        taken[size_t(p)] = true;
        fields.push_back(base.FieldAt(p));
    }
    for (int p = 0; p < base.NumProperties(); ++p) {
        if (!taken[size_t(p)]) fields.push_back(base.FieldAt(p));
    }
    return c4_View(std::make_shared<ProjectViewer>(base, std::move(fields), std::move(rows), false, false));
}

c4_View ConcatView(const c4_View &a, const c4_View &b) {
    return c4_View(std::make_shared<ConcatViewer>(a, b));
}

c4_View PairView(const c4_View &a, const c4_View &b) {
    return c4_View(std::make_shared<PairViewer>(a, b));
}

c4_View ProductView(const c4_View &a, const c4_View &b) {
    return c4_View(std::make_shared<ProductViewer>(a, b));
}

// Fails unless subProp is a subview property. Parents with empty subviews contribute no rows.
c4_View FlattenView(const c4_View &base, int subProp, std::string *error) {
    if (base.PropertyType(subProp) != 'V') {
        *error = "bad property: must be a view";
        return c4_View();
    }
    std::vector<std::pair<int, int>> rows;
    for (int r = 0; r < base.GetSize(); ++r) {
        int n = base.GetSubview(r, subProp).GetSize();
        for (int k = 0; k < n; ++k)
            rows.emplace_back(r, k);
    }
    auto viewer = std::make_shared<FlattenViewer>(base, subProp, std::move(rows));
    // Every base property except the subview is supplied by the parent row (source 0).
    for (int i = 0; i < base.NumProperties(); ++i) {
        if (i == subProp) continue;
        Field f = base.FieldAt(i);
        std::string name = f.name;
        viewer->props_.push_back(Composed::Prop{std::move(f), 0, {PropLink(name), PropLink(name)}});
    }
    Field sub = base.FieldAt(subProp);
    // Then the subview's own fields, from source 1, except names a parent property already takes;
    // without a sub-layout only parent properties are shown.
    if (sub.sub != nullptr) {
        for (const Field &f : sub.sub->fields) {
            bool known = false;
            for (const auto &p : viewer->props_)
                known = known || NamesEqual(p.field.name, f.name);
            if (!known) viewer->props_.push_back(Composed::Prop{f, 1, {PropLink(f.name), PropLink(f.name)}});
        }
    }
    return c4_View(viewer);
}

// Needs every key in base. Rows are sorted on the keys and then on the other non-subview
// properties, so each group's rows come out in that order.
c4_View GroupByView(const c4_View &base, const std::vector<std::string> &keys, const std::string &name,
                    std::string *error) {
    std::vector<int> props;
    if (!FindAll(base, keys, &props, error)) return c4_View();
    std::vector<SortKey> sortKeys;
    std::vector<Field> keyFields;
    for (int p : props) {
        sortKeys.push_back(SortKey{p, false});
        keyFields.push_back(base.FieldAt(p));
    }
    // A group's rows are ordered by the properties they keep, as Metakit
    // orders them (subviews do not take part).
    auto rest = std::make_shared<Layout>();
    std::vector<SortKey> restKeys;
    for (int i = 0; i < base.NumProperties(); ++i) {
        if (std::find(props.begin(), props.end(), i) != props.end()) continue;
        rest->fields.push_back(base.FieldAt(i));
        if (base.PropertyType(i) != 'V') restKeys.push_back(SortKey{i, false});
    }
    std::vector<SortKey> order = sortKeys;
    order.insert(order.end(), restKeys.begin(), restKeys.end());
    Field group;
    group.name = name;
    group.type = 'V';
    group.sub = rest;
    std::vector<int> sorted = AllRows(base);
    SortRows(base, order, &sorted);
    std::vector<int> starts;
    // A group starts wherever any key differs from the previous sorted row. Example: keys a, a, b
    // give starts 0, 2 and the closing 3, so two groups. An empty base gives only the closing 0
    // and no groups.
    for (size_t i = 0; i < sorted.size(); ++i) {
        bool same = i > 0;
        for (size_t k = 0; same && k < props.size(); ++k) {
            int p = props[k];
            same = CompareValues(base.PropertyType(p), base, sorted[i - 1], p, base, sorted[i], p) == 0;
        }
        if (!same) starts.push_back(int(i));
    }
    starts.push_back(int(sorted.size()));
    return c4_View(std::make_shared<GroupByViewer>(base, std::move(keyFields), std::move(group),
                                                   std::move(sorted), std::move(starts)));
}

// Every key must exist in a. In b a key is used only when present there with a's type, otherwise
// it is left out of b's sort order.
c4_View JoinView(const c4_View &a, const std::vector<std::string> &keys, const c4_View &b, bool outer,
                 std::string *error) {
    std::vector<int> inA, inB;
    if (!FindAll(a, keys, &inA, error)) return c4_View();
    for (const std::string &key : keys)
        inB.push_back(b.FindProperty(key));
    // A key of b counts only where its type is that of a's.
    for (size_t k = 0; k < keys.size(); ++k) {
        if (inB[k] >= 0 && b.PropertyType(inB[k]) != a.PropertyType(inA[k])) inB[k] = -1;
    }
    std::vector<SortKey> sortA, sortB;
    for (size_t k = 0; k < keys.size(); ++k) {
        sortA.push_back(SortKey{inA[k], false});
        if (inB[k] >= 0) sortB.push_back(SortKey{inB[k], false});
    }
    std::vector<int> rowsA = AllRows(a), rowsB = AllRows(b);
    SortRows(a, sortA, &rowsA);
    SortRows(b, sortB, &rowsB);
    auto compare = [&](int ra, const c4_View &other, int rb, const std::vector<int> &in) {
        for (size_t k = 0; k < keys.size(); ++k) {
            int c = CompareValues(a.PropertyType(inA[k]), a, ra, inA[k], other, rb, in[k]);
            if (c != 0) return c;
        }
        return 0;
    };
    // Both sorted on the keys: merge.
    std::vector<std::pair<int, int>> rows;
    size_t j = 0;
    // Equal-key runs of a are matched against b: j skips b rows whose keys are smaller, and match
    // ends b's run of equal keys. Every a row of the run pairs with every b row of that run.
    // Example: a keys 1, 1, 2 and b keys 1, 3 give (a0, b0), (a1, b0), then for key 2 no match,
    // and with outer the pair (a2, -1).
    for (size_t i = 0; i < rowsA.size();) {
        size_t end = i + 1;
        while (end < rowsA.size() && compare(rowsA[i], a, rowsA[end], inA) == 0)
            ++end;
        while (j < rowsB.size() && compare(rowsA[i], b, rowsB[j], inB) > 0)
            ++j;
        size_t match = j;
        while (match < rowsB.size() && compare(rowsA[i], b, rowsB[match], inB) == 0)
            ++match;
        for (; i < end; ++i) {
            for (size_t k = j; k < match; ++k)
                rows.emplace_back(rowsA[i], rowsB[k]);
            if (outer && match == j) rows.emplace_back(rowsA[i], -1);
        }
        // b's matched run is consumed, because the next run of a has greater keys.
        j = match;
    }
    // The joined view is read-only. a's properties come first and b's are added only where the
    // name is new, so shared names such as the keys are read from a.
    auto viewer = std::make_shared<PairsViewer>(a, b, std::move(rows), true);
    viewer->AddProps(0, a);
    viewer->AddProps(1, b);
    return c4_View(viewer);
}

// One row for each distinct row of a.
c4_View UniqueView(const c4_View &a) {
    return GroupsOf(a, [](size_t) { return true; });
}

c4_View UnionView(const c4_View &a, const c4_View &b) {
    return GroupsOf(ConcatView(a, b), [](size_t) { return true; });
}

// Keeps only the rows that appear exactly twice in the concatenation of a and b.
c4_View IntersectView(const c4_View &a, const c4_View &b) {
    return GroupsOf(ConcatView(a, b), [](size_t n) { return n == 2; });
}

// Keeps only the rows that appear once in the concatenation of a and b.
c4_View DifferentView(const c4_View &a, const c4_View &b) {
    return GroupsOf(ConcatView(a, b), [](size_t n) { return n == 1; });
}

// The rows of a that also appear among the rows occurring once in a plus b.
c4_View MinusView(const c4_View &a, const c4_View &b) {
    return IntersectView(a, DifferentView(a, b));
}

}  // namespace mk
