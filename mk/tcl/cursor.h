// Paths and cursors: "tag.view!row.subview!row..." strings resolved to a
// view and a row. A resolution is cached in the Tcl value (type mkCursor)
// and redone from the string whenever the process-wide change count has
// moved on since (see Invalidate in workspace.h).
#pragma once

#include <tcl.h>

#include <string>

#include "mk/mk.h"

namespace mk4tcl {

class Workspace;

struct Cursor {
    c4_View view;
    int row = -1;          // the cursor's row; -1 when the path names no row
    std::string path;      // the text naming the view, without the row
    int tempRow = 0;       // the temporary row the view lies in, 0 if none
    bool standIn = false;  // the tag was unknown: view is a fresh temporary one
    bool root = false;     // the storage's root view (its rows must stay one)
    uint64_t slot = 0;     // serial of the storage the view lies in, 0 if none
};

enum class TagRule {
    kStandIn,    // an unknown tag resolves to a fresh temporary view
    kMustExist,  // an unknown tag is the error "no storage with this name"
};

// Resolves a path or cursor value. Errors (a row in the middle of the path
// that does not exist, an unknown tag under kMustExist) are left in the
// interpreter result.
int GetCursor(Tcl_Interp *interp, Workspace *ws, Tcl_Obj *obj, Cursor *out, TagRule rule = TagRule::kStandIn);

// The same, without a copy: the resolution cached in obj, valid until obj
// changes type or the next structural change. Null on error.
const Cursor *PeekCursor(Tcl_Interp *interp, Workspace *ws, Tcl_Obj *obj);

// After the one Invalidate of a change that leaves obj naming the same
// view (a row appended to that view), marks obj's resolution, made under
// the count before that change, as current again. Any other change since,
// a stand-in view (which a fresh resolution would replace) or a resolution
// that was already stale leaves obj to be resolved again.
void KeepCursor(Tcl_Obj *obj, Workspace *ws, uint64_t epochBefore);

// A new cursor value on base's view at a row: "path!row", or the bare path
// for a negative row. The value already holds its resolution.
Tcl_Obj *NewCursorObj(Workspace *ws, const Cursor &base, int row);

// The path of temporary row n (its view, row unset).
Cursor TempCursor(Workspace *ws, int n);

// TCL_OK when the cursor's row exists, else "view index is out of range".
int CheckRow(Tcl_Interp *interp, const Cursor &cursor);

// The characters of path tokens (tags, view and property names, rows):
// letters, digits, "_", "%", ":" and every byte of a non-ASCII character.
bool IsNameChar(unsigned char c);

// A row index argument: an integer, or "end" for size - 1.
int GetRowIndex(Tcl_Interp *interp, Tcl_Obj *obj, int size, int *out);

// The root of a storage keeps exactly one row, holding the top-level views.
inline constexpr const char *kRootRows = "cannot change the rows of a storage's root";

// Reports one of the binding's fixed messages as the command's error.
int Fail(Tcl_Interp *interp, const char *message);

}  // namespace mk4tcl
