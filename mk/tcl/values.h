// Values: properties as scripts name them, and the conversions between
// property values and Tcl values (reading, writing, comparing, formatting).
#pragma once

#include <tcl.h>

#include <cstdint>
#include <string>

#include "mk/mk.h"

namespace mk4tcl {

// A property of a view as a script names it: "name", or "name:T" to give
// the type of a property the view may lack. Names ignore ASCII case.
struct PropRef {
    int index = -1;   // in the view; -1 when the view lacks it (reads as the default)
    char type = 'S';  // I L F D S B V (M is B)
};

// Looks a property up; when the view lacks it the type comes from the
// name's suffix, S without one.
PropRef FindProp(const c4_View &view, Tcl_Obj *name);
// The same, but adds a temporary property when the view lacks it. Error
// "unsupported property type" for a type letter the engine does not know.
int EnsureProp(Tcl_Interp *interp, c4_View &view, Tcl_Obj *name, PropRef *out);

// The value of a row as mk::get returns it (V: the subview's row count).
Tcl_Obj *GetValue(const c4_View &view, int row, const PropRef &prop);
// The stored size as mk::get -size returns it (-1 for a property the view
// lacks).
int ValueSize(const c4_View &view, int row, const PropRef &prop);
// Converts and stores a value (I keeps the low 32 bits, F is narrowed to
// float). Conversion errors are Tcl's; V is "unsupported property type".
int SetValue(Tcl_Interp *interp, c4_View &view, int row, const PropRef &prop, Tcl_Obj *value);

// Sets prop/value pairs on a row; a trailing property without value is
// ignored. New property names become temporary properties.
int SetPairs(Tcl_Interp *interp, c4_View &view, int row, int objc, Tcl_Obj *const objv[]);

// A value converted once to a property's type, to compare rows with.
struct Key {
    char type = 'S';
    int64_t i = 0;
    double d = 0;
    std::string bytes;  // S and B
};
int MakeKey(Tcl_Interp *interp, char type, Tcl_Obj *value, Key *out);
// Row value against key: <0, 0, >0. Numbers numerically, strings ignoring
// ASCII case, bytes exactly.
int CompareKey(const c4_View &view, int row, const PropRef &prop, const Key &key);

// The text of a value as mk::get shows it, for string matching.
std::string FormatValue(const c4_View &view, int row, const PropRef &prop);

}  // namespace mk4tcl
