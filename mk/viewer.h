// Viewers: what lies behind a derived view. A viewer presents rows and
// properties computed from other views; values are read from, and stored
// into, the cells of those views ("cells"), so a derived view always shows
// their current contents. Viewers that keep an index (hash, ordered,
// indexed, blocked) change the views below them so that the index stays
// consistent with every row inserted, changed or removed through them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "mk/layout.h"
#include "mk/mk.h"

namespace mk {

// Stores one value into a cell (a view, its row and property).
using CellStore = std::function<bool(c4_View &view, int row, int prop)>;

class Viewer {
public:
    virtual ~Viewer() = default;

    virtual int Size() = 0;
    virtual int NumProps() = 0;
    // Property i: name, type and (subviews) the structure of its rows.
    virtual Field PropField(int i) = 0;
    virtual std::string_view PropName(int i) = 0;
    virtual char PropType(int i) { return PropField(i).type; }
    // The cell holding the value of (row, prop), or null when there is none
    // (the value then reads as the default of its type). The pointer is
    // valid until the next call on this viewer.
    virtual const c4_View *Cell(int row, int prop, int *cellRow, int *cellProp) = 0;
    // The subview of (row, prop); by default the subview in its cell.
    virtual c4_View Subview(int row, int prop);

    virtual bool CanSet() { return true; }
    virtual bool CanResize() { return false; }
    // Stores a value through the view: store writes it into the cell.
    virtual bool Set(int row, int prop, const CellStore &store);
    // Overwrites a row with the values of src's row (properties matched by
    // name and type; the others get their defaults).
    virtual bool Replace(int row, const c4_View &src, int srcRow);
    // Inserts count rows at pos: copies of src's row, or default rows when
    // src is invalid. *at gets the place of the (first) row.
    virtual bool Insert(int pos, int count, const c4_View &src, int srcRow, int *at);
    virtual bool Remove(int pos, int count);
    // Where rows equal to key's row on the view's key properties lie: the
    // first such row (or where it would go), with *count the number of them.
    // -1 when the view keeps no index or key lacks one of its properties.
    virtual int Lookup(const c4_View &key, int keyRow, int *count);
};

// A viewer over rows of one view (maybe some, maybe reordered) with all its
// properties.
class RowsOf : public Viewer {
public:
    explicit RowsOf(c4_View base) : base_(std::move(base)) {}

    int NumProps() override { return base_.NumProperties(); }
    bool CanSet() override { return base_.CanSet(); }
    Field PropField(int i) override { return base_.FieldAt(i); }
    std::string_view PropName(int i) override { return base_.PropertyName(i); }
    char PropType(int i) override { return base_.PropertyType(i); }
    const c4_View *Cell(int row, int prop, int *cellRow, int *cellProp) override {
        if (prop < 0 || prop >= base_.NumProperties()) return nullptr;
        int r = BaseRow(row);
        if (r < 0 || r >= base_.GetSize()) return nullptr;
        *cellRow = r;
        *cellProp = prop;
        return &base_;
    }

protected:
    // The row of base behind a row of this view, or -1.
    virtual int BaseRow(int row) = 0;

    // Copies src's row into rows [pos, pos + count) through this view.
    bool Fill(int pos, int count, const c4_View &src, int srcRow) {
        if (!src.IsValid()) return true;
        for (int k = 0; k < count; ++k) {
            if (!Replace(pos + k, src, srcRow)) return false;
        }
        return true;
    }

    c4_View base_;
};

// A property of a derived view that lives in another view under a name:
// its index there, looked up again whenever that view's properties moved.
class PropLink {
public:
    PropLink() = default;
    explicit PropLink(std::string name) : name_(std::move(name)) {}

    int In(const c4_View &view) {
        if (index_ < 0 || index_ >= view.NumProperties() || !NamesEqual(view.PropertyName(index_), name_)) {
            index_ = view.FindProperty(name_);
        }
        return index_;
    }
    const std::string &name() const { return name_; }

private:
    std::string name_;
    int index_ = -1;
};

}  // namespace mk
