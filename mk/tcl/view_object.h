// View object commands: a Tcl command wrapping one view, made by
// mk::view open (a view of a storage, named by its path), mk::view new (a
// stand-alone view in memory), and by the object commands themselves
// (subviews, select results, derived views).
#pragma once

#include <tcl.h>

#include <memory>
#include <vector>

#include "mk/mk.h"

namespace mk4tcl {

class Workspace;
struct Cursor;

// A storage a view object's view lies in: the object is usable while that
// storage is open and has not been read anew (rollback, load, aside).
struct Dependency {
    uint64_t slot;
    std::weak_ptr<mk::Seq> root;  // the storage's tree when the view was made
};
using Dependencies = std::vector<Dependency>;

// The storage a cursor's view lies in, if any.
Dependencies DependenciesOf(const Cursor &cursor);

// Makes an object command for the view at path, or for a new empty
// stand-alone view when path is null. name, when given, names the command;
// otherwise it is "viewN". Leaves the command name as the result.
int NewViewObject(Tcl_Interp *interp, Workspace *ws, Tcl_Obj *path, Tcl_Obj *name);

// Makes an object command "viewN" for a view held by the command (a
// subview, select result or derived view), usable while deps hold.
int NewHeldViewObject(Tcl_Interp *interp, Workspace *ws, const c4_View &view, Dependencies deps);

// The view of the object command named by obj, with what it depends on.
// Error when obj names no view object or its storage is gone.
int ViewOfObject(Tcl_Interp *interp, Tcl_Obj *obj, c4_View *view, Dependencies *deps);

// $obj view op ?arg ...? (objv[0] is the object, objv[1] "view"): makes a
// derived view of view as a new object command (restrict gives a search
// result instead).
int DeriveView(Tcl_Interp *interp, Workspace *ws, const c4_View &view, const Dependencies &deps, int objc,
               Tcl_Obj *const objv[]);

// mk::view restrict path hashview nkeys ?key ...?.
int ViewRestrict(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

// The properties of a view as mk::view info lists them.
Tcl_Obj *PropertyList(const c4_View &view);

}  // namespace mk4tcl
