// The value operations that every view shares, whatever lies behind it.
#pragma once

#include "mk/mk.h"

namespace mk {

// Comparison as Metakit does it: strings ignoring ASCII case, bytes
// exactly, numbers numerically, subviews row by row then by size. A
// property index of -1 stands for the default value of the type.
int CompareValues(char type, const c4_View &a, int rowA, int propA, const c4_View &b, int rowB, int propB);
// Copies one value (subviews deeply) into a cell of the same type; srcProp
// -1 stores the default.
bool CopyValue(c4_View &dst, int row, int prop, const c4_View &src, int srcRow, int srcProp);

// Rows of two views compared on a's properties (b's matched by name).
int CompareRowsOn(const c4_View &a, int rowA, const c4_View &b, int rowB);

// All properties of a view, subview structures included.
Layout StructureOf(const c4_View &view);
// A stand-alone one-row copy of a row of any view, with all its properties
// (subviews copied deeply).
c4_View MaterializeRow(const c4_View &src, int srcRow);

}  // namespace mk
