// View object commands: a Tcl command wrapping one view, made by
// mk::view open (a view of a storage, named by its path) and mk::view new
// (a stand-alone view in memory).
#pragma once

#include <tcl.h>

#include "mk/mk.h"

namespace mk4tcl {

class Workspace;

// Makes an object command for the view at path, or for a new empty
// stand-alone view when path is null. name, when given, names the command;
// otherwise it is "viewN". Leaves the command name as the result.
int NewViewObject(Tcl_Interp *interp, Workspace *ws, Tcl_Obj *path, Tcl_Obj *name);

// The properties of a view as mk::view info lists them.
Tcl_Obj *PropertyList(const c4_View &view);

}  // namespace mk4tcl
