// Derived views: views computed from other views, in the forms Metakit
// offers. Unless noted, a derived view is live (it reads the current values
// of the views it comes from) and values set through it go to those views.
//
// The rows of relational results (groupby, join, unique and the set
// operations) are determined when the view is made; values stay live but
// cannot be changed. Views that keep an index (hash, ordered, indexed,
// blocked) keep it, and the rows below them, consistent with every insert,
// change and removal made through them.
//
// Factories return an invalid view with *error set when their arguments do
// not fit (a missing property, a view of the wrong shape).
#pragma once

#include <string>
#include <vector>

#include "mk/mk.h"

namespace mk {

// ---- Copies and pass-through views

// An empty stand-alone view with the same properties.
c4_View CloneView(const c4_View &base);
// A stand-alone copy of all rows (subviews copied deeply).
c4_View CopyView(const c4_View &base);
// The same rows; nothing can be changed through it.
c4_View ReadOnlyView(const c4_View &base);
// The same rows, with property oldName called newName.
c4_View RenameView(const c4_View &base, const std::string &oldName, const std::string &newName,
                   std::string *error);
// Rows first, first+step, ... before limit (limit -1: the end); a negative
// step takes the same rows from the last to the first. Rows can be
// inserted and removed when step is 1.
c4_View SliceView(const c4_View &base, int first, int limit, int step);
// Only these properties, in that order (those base lacks read as defaults).
c4_View ProjectView(const c4_View &base, const std::vector<Field> &props);
// Row i is row order[i] of base, order's first (integer) property giving it.
c4_View RemapView(const c4_View &base, const c4_View &order, std::string *error);
// The given rows of base, with the named properties first.
c4_View RowsView(const c4_View &base, std::vector<int> rows, const std::vector<std::string> &firstProps);

// ---- Combinations

// The rows of a followed by those of b (properties of a).
c4_View ConcatView(const c4_View &a, const c4_View &b);
// Rows of a and b side by side (properties of a, then those of b not in a).
c4_View PairView(const c4_View &a, const c4_View &b);
// Every row of a with every row of b.
c4_View ProductView(const c4_View &a, const c4_View &b);
// One row per row of a subview of each row of base: base's other
// properties followed by the subview's. Rows with empty subviews are left
// out.
c4_View FlattenView(const c4_View &base, int subProp, std::string *error);
// One row per distinct combination of keys (sorted), with a subview
// property name holding the group's rows without the keys.
c4_View GroupByView(const c4_View &base, const std::vector<std::string> &keys, const std::string &name,
                    std::string *error);
// Rows of a joined with the rows of b equal on keys (sorted on the keys);
// outer keeps rows of a without a match.
c4_View JoinView(const c4_View &a, const std::vector<std::string> &keys, const c4_View &b, bool outer,
                 std::string *error);

// ---- Set operations on whole rows (results sorted on all properties)

c4_View UniqueView(const c4_View &a);
c4_View UnionView(const c4_View &a, const c4_View &b);
// Rows in both (assuming neither has duplicates).
c4_View IntersectView(const c4_View &a, const c4_View &b);
// Rows in just one of them.
c4_View DifferentView(const c4_View &a, const c4_View &b);
// Rows of a that are not in b.
c4_View MinusView(const c4_View &a, const c4_View &b);

// ---- Views that keep an index

// base's rows with a hash index on its first numKeys properties, kept in
// map (properties _H:I and _R:I, as Metakit stores them). Keys are unique:
// inserting an existing key replaces that row.
c4_View HashView(const c4_View &base, const c4_View &map, int numKeys, std::string *error);
// base kept sorted (and unique) on its first numKeys properties.
c4_View OrderedView(const c4_View &base, int numKeys, std::string *error);
// base's rows in the order of the named properties, kept in map (its first,
// integer, property lists row numbers of base); unique refuses duplicates
// by replacing the equal row.
c4_View IndexedView(const c4_View &base, const c4_View &map, const std::vector<std::string> &props,
                    bool unique, std::string *error);
// The rows of the subviews _B of base's rows as one view (Metakit's blocked
// layout: blocks of rows, and in the last row the rows that separate them).
c4_View BlockedView(const c4_View &base, std::string *error);

}  // namespace mk
