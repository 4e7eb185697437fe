// Row selection: the criteria and options of mk::select.
#pragma once

#include <tcl.h>

#include <string>
#include <vector>

#include "mk/mk.h"

namespace mk4tcl {

// Finds the rows of view that meet all criteria in words (criteria and
// options as mk::select takes them), in ascending order or as sorted.
// sortedOn, when given, gets the names of the properties sorted on.
int SelectRows(Tcl_Interp *interp, const c4_View &view, int objc, Tcl_Obj *const objv[],
               std::vector<int> *rows, std::vector<std::string> *sortedOn = nullptr);

}  // namespace mk4tcl
