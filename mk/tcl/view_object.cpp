/*
 * Wraps views as Tcl commands. Create allocates a ViewObject and registers it as the client data
 * of a new command, and DeleteViewObject frees it when that command is deleted. Every call on the
 * command first goes through Resolve, which either looks up the stored path again through
 * GetCursor or checks a held view's Dependencies. ViewObjectBody then dispatches on the subcommand
 * to the shared value and selection helpers. Rows of derived views are changed through whole-row
 * copies, so the view's own rules decide where a row goes, and ViewOfObject lets other commands
 * take a view object as an argument.
 */
#include "mk/tcl/view_object.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "mk/derived.h"
#include "mk/view.h"
#include "mk/tcl/cursor.h"
#include "mk/tcl/select.h"
#include "mk/tcl/values.h"
#include "mk/tcl/workspace.h"

namespace mk4tcl {
namespace {

// A view of a storage is kept as its path and resolved on every call;
// other views (subviews, select results, derived views) are held, and
// checked against the storages they lie in, so that a closed or reloaded
// storage gives an error instead of a dangling view.
struct ViewObject {
    // The id of the creating workspace, looked up through Workspace::ById on every call; a null
    // result is reported as an error.
    uint64_t wsId;
    Tcl_Obj *path;  // null for a held view
    // Used only when path is null; for a path object, Resolve ignores it.
    c4_View view;
    // The storages a held view lies in, each recorded with the root it had when the view was made.
    Dependencies deps;
};

constexpr const char *kReadOnly = "view is read-only";
constexpr const char *kFixedRows = "rows cannot be inserted or deleted in this view";

// Numbers the generated command names view0, view1 and so on. It only grows, and a name supplied
// by the caller skips it.
int objectCounter = 0;

int ObjectArgs(Tcl_Interp *interp, const char *usage) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("wrong # args: should be \"$obj %s\"", usage));
    return TCL_ERROR;
}

// TCL_OK when every storage a held view lies in is open and unchanged in
// structure since the view was made.
int CheckDependencies(Tcl_Interp *interp, const Dependencies &deps) {
    // Each dependency must still name an open slot. Its root, kept as a weak pointer, must still
    // be alive and must be the slot's current root; a storage whose root was replaced fails this
    // identity test.
    for (const Dependency &d : deps) {
        Slot *slot = Workspace::SlotBySerial(d.slot);
        if (slot == nullptr) return Fail(interp, "no storage with this name");
        std::shared_ptr<mk::Seq> root = d.root.lock();
        if (root == nullptr || root != slot->storage->Root().seq()) {
            return Fail(interp, "view is no longer valid: its storage was rolled back or reloaded");
        }
    }
    return TCL_OK;
}

// A held view is copied out with row -1 and its own dependencies. A path object is looked up
// afresh with its tag required to exist, and its dependencies are taken from the resulting cursor,
// so views derived from it record the current root.
int Resolve(Tcl_Interp *interp, ViewObject *obj, Cursor *out, Dependencies *deps) {
    if (obj->path == nullptr) {
        if (CheckDependencies(interp, obj->deps) != TCL_OK) return TCL_ERROR;
        out->view = obj->view;
        out->row = -1;
        *deps = obj->deps;
        return TCL_OK;
    }
    Workspace *ws = Workspace::ById(obj->wsId);
    if (ws == nullptr) return Fail(interp, "no storage with this name");
    if (GetCursor(interp, ws, obj->path, out, TagRule::kMustExist) != TCL_OK) return TCL_ERROR;
    *deps = DependenciesOf(*out);
    return TCL_OK;
}

// Declared ahead because the open subcommand builds path objects with it.
int Create(Tcl_Interp *interp, Workspace *ws, Tcl_Obj *path, const c4_View &view, Tcl_Obj *name,
           Dependencies deps);

// A derived view takes no new properties: every one set must be there.
int CheckKnown(Tcl_Interp *interp, const c4_View &view, int objc, Tcl_Obj *const objv[]) {
    // Only the names at even positions are checked. A trailing odd name is left unchecked, as
    // SetPairs skips it too.
    for (int i = 0; i + 1 < objc; i += 2) {
        if (FindProp(view, objv[i]).index < 0) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("unknown property \"%s\"", Tcl_GetString(objv[i])));
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// Sets prop/value pairs on a row of a derived view at once: a copy of the
// row gets the values, then replaces it (so that a view keeping an index
// places the row once, by all its new values).
int SetDerived(Tcl_Interp *interp, c4_View &view, int row, int objc, Tcl_Obj *const objv[]) {
    if (!view.CanSet()) return Fail(interp, kReadOnly);
    if (CheckKnown(interp, view, objc, objv) != TCL_OK) return TCL_ERROR;
    // Working on a one-row copy means a failed value conversion leaves the view untouched.
    c4_View copy = mk::MaterializeRow(view, row);
    if (!copy.IsValid()) return Fail(interp, "view index is out of range");
    if (SetPairs(interp, copy, 0, objc, objv) != TCL_OK) return TCL_ERROR;
    Invalidate();  // the row may move, or replace another
    if (!view.ReplaceRow(row, copy, 0)) return Fail(interp, "cannot change this row of the view");
    return TCL_OK;
}

// Inserts a row with prop/value pairs into a derived view; *at gets where
// it went (a view keeping an index decides).
int InsertDerived(Tcl_Interp *interp, c4_View &view, int row, int objc, Tcl_Obj *const objv[], int *at) {
    if (!view.CanSet()) return Fail(interp, kReadOnly);
    if (!view.CanResize()) return Fail(interp, kFixedRows);
    if (CheckKnown(interp, view, objc, objv) != TCL_OK) return TCL_ERROR;
    // values is a clone of view grown to one row, so the pairs are set against the view's own
    // properties before that row is copied in.
    c4_View values = mk::CloneView(view);
    if (!values.SetSize(1)) return Fail(interp, "not enough memory");
    if (SetPairs(interp, values, 0, objc, objv) != TCL_OK) return TCL_ERROR;
    // InsertCopies writes the final position into *at, and that position can differ from the row
    // that was asked for.
    if (!view.InsertCopies(row, 1, values, 0, at)) return Fail(interp, "cannot insert a row into this view");
    return TCL_OK;
}

// The value list of a row: all non-subview properties as name/value pairs,
// one value, or several.
Tcl_Obj *RowValues(const c4_View &view, int row, int objc, Tcl_Obj *const objv[]) {
    // A single property returns its bare value, not a one-element list. "get 0 name" gives the
    // value itself, while "get 0 name age" gives a two-element list.
    if (objc == 1) return GetValue(view, row, FindProp(view, objv[0]));
    Tcl_Obj *list = Tcl_NewObj();
    // With no properties named, every non-subview property appears as its name followed by its
    // value.
    if (objc == 0) {
        for (int i = 0; i < view.NumProperties(); ++i) {
            c4_PropInfo info = view.Property(i);
            if (info.type == 'V') continue;
            Tcl_ListObjAppendElement(nullptr, list,
                                     Tcl_NewStringObj(info.name.data(), int(info.name.size())));
            Tcl_ListObjAppendElement(nullptr, list, GetValue(view, row, PropRef{i, info.type}));
        }
    }
    for (int i = 0; i < objc; ++i) {
        Tcl_ListObjAppendElement(nullptr, list, GetValue(view, row, FindProp(view, objv[i])));
    }
    return list;
}

int LoopRows(Tcl_Interp *interp, const c4_View &view, int objc, Tcl_Obj *const objv[]) {
    // The limit defaults to the row count when the loop starts, so rows added by the body do not
    // extend it.
    long first = 0, limit = view.GetSize(), step = 1;
    // The words are $obj loop var ?first? ?limit? ?step? body, so objc 5 supplies only first and
    // objc 7 supplies all three. Each bound is evaluated as a Tcl expression.
    if (objc > 4 && Tcl_ExprLongObj(interp, objv[3], &first) != TCL_OK) return TCL_ERROR;
    if (objc > 5 && Tcl_ExprLongObj(interp, objv[4], &limit) != TCL_OK) return TCL_ERROR;
    if (objc > 6 && Tcl_ExprLongObj(interp, objv[5], &step) != TCL_OK) return TCL_ERROR;
    if (step == 0) return Fail(interp, "increment has to be nonzero");
    Tcl_Obj *body = objv[objc - 1];
    // The direction follows the sign of step: first 10, limit 0 and step -3 visit 10, 7, 4 and 1.
    for (long i = first; step > 0 ? i < limit : i > limit; i += step) {
        // The variable is set afresh on each pass, so a body that changes it does not steer the
        // loop.
        if (Tcl_ObjSetVar2(interp, objv[2], nullptr, Tcl_NewLongObj(i), TCL_LEAVE_ERR_MSG) == nullptr) {
            return TCL_ERROR;
        }
        int code = Tcl_EvalObjEx(interp, body, 0);
        if (code == TCL_BREAK) break;
        if (code == TCL_ERROR) {
            Tcl_AppendObjToErrorInfo(
                interp, Tcl_ObjPrintf("\n    (\"loop\" body line %d)", Tcl_GetErrorLine(interp)));
        }
        // break ends the loop normally and continue goes on to the next pass. Errors, returns and
        // other codes leave with that code, and errors first gain the body's line in errorInfo.
        if (code != TCL_OK && code != TCL_CONTINUE) return code;
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// $obj option ?arg ...?: operations on the wrapped view.
int ViewObjectCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

int ViewObjectBody(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *obj = static_cast<ViewObject *>(data);
    static const char *const subcommands[] = {"close",  "delete", "exists", "find",   "get", "properties",
                                              "insert", "open",   "search", "select", "set", "size",
                                              "loop",   "view",   "info",   nullptr};
    enum {
        kClose,
        kDelete,
        kExists,
        kFind,
        kGet,
        kProperties,
        kInsert,
        kOpen,
        kSearch,
        kSelect,
        kSet,
        kSize,
        kLoop,
        kView,
        kInfo
    };
    struct Arity {
        int min, max;
        const char *usage;
    };
    // This table is indexed by the same enum, so its rows follow subcommands in order. A max of -1
    // means no upper bound, and the counts include $obj and the option word.
    static const Arity arity[] = {{2, 2, "close"},
                                  {3, 4, "delete index ?index2?"},
                                  {3, -1, "exists index ?prop ...?"},
                                  {2, -1, "find ?prop value ...?"},
                                  {3, -1, "get index ?prop ...?"},
                                  {2, 2, "properties"},
                                  {3, -1, "insert index ?prop value ...?"},
                                  {4, 4, "open index prop"},
                                  {4, 4, "search prop value"},
                                  {2, -1, "select ?...?"},
                                  {3, -1, "set index ?prop value ...?"},
                                  {2, 3, "size ?newsize?"},
                                  {4, 7, "loop var ?first? ?limit? ?step? body"},
                                  {3, -1, "view option ?arg ...?"},
                                  {2, 2, "info"}};
    if (objc < 2) return ObjectArgs(interp, "option ?arg ...?");
    int sub;
    if (Tcl_GetIndexFromObj(interp, objv[1], subcommands, "option", 0, &sub) != TCL_OK) return TCL_ERROR;
    if (objc < arity[sub].min || (arity[sub].max >= 0 && objc > arity[sub].max)) {
        return ObjectArgs(interp, arity[sub].usage);
    }
    // close is handled before Resolve, so an object can be closed even after its storage has gone;
    // deleting the command runs DeleteViewObject.
    if (sub == kClose) {
        Tcl_DeleteCommandFromToken(interp, Tcl_GetCommandFromObj(interp, objv[0]));
        return TCL_OK;
    }
    Cursor cursor;
    Dependencies deps;
    if (Resolve(interp, obj, &cursor, &deps) != TCL_OK) return TCL_ERROR;
    c4_View &view = cursor.view;
    const bool derived = view.IsDerived();
    Workspace *ws = Workspace::Of(interp);
    // The size is taken once, before any change, and bounds every index check below.
    int size = view.GetSize();
    switch (sub) {
        case kDelete: {
            int from, to;
            if (GetRowIndex(interp, objv[2], size, &from) != TCL_OK) return TCL_ERROR;
            to = from;
            if (objc > 3 && GetRowIndex(interp, objv[3], size, &to) != TCL_OK) return TCL_ERROR;
            // The checks apply to the indices GetRowIndex produced. When to is below from, nothing
            // is removed and the call still succeeds; "delete 2 4" removes rows 2, 3 and 4.
            if (from < 0) return Fail(interp, "view index is negative");
            if (to >= size) return Fail(interp, "view index is too large");
            if (derived && !view.CanSet()) return Fail(interp, kReadOnly);
            if (derived && !view.CanResize()) return Fail(interp, kFixedRows);
            Invalidate();
            if (to >= from && !view.RemoveRows(from, to - from + 1)) {
                return Fail(interp, "cannot delete these rows of the view");
            }
            Tcl_ResetResult(interp);
            return TCL_OK;
        }
        case kExists: {
            int row;
            if (GetRowIndex(interp, objv[2], size, &row) != TCL_OK) return TCL_ERROR;
            // An index outside the view answers 0 instead of raising an error.
            Tcl_SetObjResult(interp, Tcl_NewBooleanObj(row >= 0 && row < size));
            return TCL_OK;
        }
        case kFind: {
            if ((objc - 2) % 2 != 0) return Fail(interp, "bad args: must be prop value pairs");
            std::vector<PropRef> props;
            std::vector<Key> keys;
            for (int i = 2; i < objc; i += 2) {
                props.push_back(FindProp(view, objv[i]));
                keys.emplace_back();
                if (MakeKey(interp, props.back().type, objv[i + 1], &keys.back()) != TCL_OK) return TCL_ERROR;
            }
            // A view keeping an index narrows the rows to look at.
            int first = 0, count = size;
            if (derived) {
                // The key row holds only the properties the view has, without subviews, each under
                // the view's own name and type. objv[3 + 2 * k] is the value of the k-th pair.
                c4_View key = c4_View::NewDetached();
                key.SetSize(1);
                for (size_t k = 0; k < props.size(); ++k) {
                    if (props[k].index < 0 || props[k].type == 'V') continue;
                    PropRef at{key.AddTempProperty(view.PropertyName(props[k].index), props[k].type),
                               props[k].type};
                    if (at.index >= 0 && SetValue(interp, key, 0, at, objv[3 + 2 * k]) != TCL_OK)
                        return TCL_ERROR;
                }
                // RestrictSearch gives the range first to first + count to scan, and a false
                // result means no row can match.
                if (!view.RestrictSearch(key, 0, &first, &count)) return Fail(interp, "not found");
            }
            // Each row is tested against every pair with CompareKey. With no pairs, the first row
            // in range matches, so a non-empty plain view answers 0.
            for (int row = first; row < first + count; ++row) {
                bool all = true;
                for (size_t k = 0; k < props.size() && all; ++k)
                    all = CompareKey(view, row, props[k], keys[k]) == 0;
                if (all) {
                    Tcl_SetObjResult(interp, Tcl_NewIntObj(row));
                    return TCL_OK;
                }
            }
            return Fail(interp, "not found");
        }
        case kGet:
        case kSet: {
            int row;
            if (GetRowIndex(interp, objv[2], size, &row) != TCL_OK) return TCL_ERROR;
            // set with only an index has no pairs, so it falls through and returns the row's
            // values, like get without properties.
            if (sub == kSet && objc > 3) {
                if ((objc - 3) % 2 != 0) return Fail(interp, "bad args: must be prop value pairs");
                if (row < 0) return Fail(interp, "view index is out of range");
                // Only rows that are there: insert and size add rows.
                if (row >= size) return Fail(interp, "view index is out of range");
                if (derived) {
                    if (SetDerived(interp, view, row, objc - 3, objv + 3) != TCL_OK) return TCL_ERROR;
                    Tcl_ResetResult(interp);
                    return TCL_OK;
                }
                if (SetPairs(interp, view, row, objc - 3, objv + 3) != TCL_OK) return TCL_ERROR;
                Tcl_ResetResult(interp);
                return TCL_OK;
            }
            if (row < 0 || row >= size) return Fail(interp, "view index is out of range");
            Tcl_SetObjResult(interp, RowValues(view, row, sub == kGet ? objc - 3 : 0, objv + 3));
            return TCL_OK;
        }
        case kInsert: {
            int row;
            // Only the exact word end or an integer is accepted here; end means row size, which
            // appends the row.
            if (strcmp(Tcl_GetString(objv[2]), "end") == 0) {
                row = size;
            } else if (Tcl_GetIntFromObj(interp, objv[2], &row) != TCL_OK) {
                return TCL_ERROR;
            }
            if ((objc - 3) % 2 != 0) return Fail(interp, "bad args: must be prop value pairs");
            if (row < 0) return Fail(interp, "view index is negative");
            if (row > size) return Fail(interp, "view index is too large");
            // A storage's root keeps its one row, so no row can be inserted into it.
            if (cursor.root) return Fail(interp, kRootRows);
            Invalidate();
            if (derived) {
                if (InsertDerived(interp, view, row, objc - 3, objv + 3, &row) != TCL_OK) return TCL_ERROR;
                Tcl_SetObjResult(interp, Tcl_NewIntObj(row));
                return TCL_OK;
            }
            if (!view.InsertRows(row, 1)) return Fail(interp, "view index is out of range");
            // If a pair fails, the inserted row is removed again, so a failed insert leaves the
            // size unchanged.
            if (SetPairs(interp, view, row, objc - 3, objv + 3) != TCL_OK) {
                view.RemoveRows(row, 1);
                return TCL_ERROR;
            }
            Tcl_SetObjResult(interp, Tcl_NewIntObj(row));
            return TCL_OK;
        }
        case kOpen: {
            int row;
            if (GetRowIndex(interp, objv[2], size, &row) != TCL_OK) return TCL_ERROR;
            if (row < 0 || row >= size) return Fail(interp, "view index is out of range");
            PropRef prop = FindProp(view, objv[3]);
            if (prop.index < 0 || prop.type != 'V') return Fail(interp, "bad property: must be a view");
            // A held view's subview is held as well and shares the parent's dependencies. A path
            // view's subview gets the parent's path followed by !row.name, such as "...!2.items",
            // and is resolved afresh like any path object.
            if (obj->path == nullptr)
                return NewHeldViewObject(interp, ws, view.GetSubview(row, prop.index), deps);
            c4_PropInfo info = view.Property(prop.index);
            Tcl_Obj *path = Tcl_ObjPrintf("%s!%d.%s", cursor.path.c_str(), row, info.name.c_str());
            // The reference held across Create keeps the temporary path alive, while Create stores
            // its own string built from the cursor.
            Tcl_IncrRefCount(path);
            int code = Create(interp, ws, path, c4_View(), nullptr, {});
            Tcl_DecrRefCount(path);
            return code;
        }
        case kSearch: {
            PropRef prop = FindProp(view, objv[2]);
            if (prop.index < 0 || prop.type == 'V') return Fail(interp, "unsupported property type");
            Key key;
            if (MakeKey(interp, prop.type, objv[3], &key) != TCL_OK) return TCL_ERROR;
            // This is the same lower-bound search as mk::view locate, on a single property the
            // rows must be sorted by. A miss answers -1 instead of failing.
            int lo = 0, hi = size;
            while (lo < hi) {
                int mid = lo + (hi - lo) / 2;
                if (CompareKey(view, mid, prop, key) < 0) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            bool found = lo < size && CompareKey(view, lo, prop, key) == 0;
            Tcl_SetObjResult(interp, Tcl_NewIntObj(found ? lo : -1));
            return TCL_OK;
        }
        case kSelect: {
            std::vector<int> rows;
            std::vector<std::string> sortedOn;
            if (SelectRows(interp, view, objc - 2, objv + 2, &rows, &sortedOn) != TCL_OK) return TCL_ERROR;
            // Sorted: the rows themselves (sort properties first); else their
            // indices.
            // No match: an empty view without properties either way.
            if (rows.empty()) return NewHeldViewObject(interp, ws, c4_View::NewDetached(), {});
            if (!sortedOn.empty())
                return NewHeldViewObject(interp, ws, mk::RowsView(view, rows, sortedOn), deps);
            c4_View result = c4_View::NewDetached();
            int index = result.AddTempProperty("index", 'I');
            result.SetSize(int(rows.size()));
            for (size_t i = 0; i < rows.size(); ++i)
                result.SetInt(int(i), index, rows[i]);
            return NewHeldViewObject(interp, ws, result, {});
        }
        case kSize: {
            if (objc > 2) {
                int n;
                if (Tcl_GetIntFromObj(interp, objv[2], &n) != TCL_OK) return TCL_ERROR;
                if (n < 0) return Fail(interp, "view index is negative");
                if (cursor.root) return Fail(interp, kRootRows);
                // These are the same guards as for delete, after the root check, because a
                // storage's root keeps its one row.
                if (derived && !view.CanSet()) return Fail(interp, kReadOnly);
                if (derived && !view.CanResize()) return Fail(interp, kFixedRows);
                Invalidate();
                if (!view.SetSize(n)) return Fail(interp, "view index is out of range");
            }
            Tcl_SetObjResult(interp, Tcl_NewIntObj(view.GetSize()));
            return TCL_OK;
        }
        case kLoop:
            return LoopRows(interp, view, objc, objv);
        case kView:
            // A storage's root keeps its one row: views of it change nothing.
            return DeriveView(interp, ws, cursor.root ? mk::ReadOnlyView(view) : view, deps, objc, objv);
        default:  // properties, info
            Tcl_SetObjResult(interp, PropertyList(view));
            return TCL_OK;
    }
}

int ViewObjectCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    // Any std::exception that escapes the body, such as std::bad_alloc from a vector, is reported
    // as "not enough memory" instead of passing into Tcl's C code.
    try {
        return ViewObjectBody(data, interp, objc, objv);
    } catch (const std::exception &) {
        return Fail(interp, "not enough memory");
    }
}

// Runs when the command is deleted, and releases the path reference that Create took.
void DeleteViewObject(ClientData data) {
    auto *obj = static_cast<ViewObject *>(data);
    if (obj->path != nullptr) Tcl_DecrRefCount(obj->path);
    delete obj;
}

int Create(Tcl_Interp *interp, Workspace *ws, Tcl_Obj *path, const c4_View &view, Tcl_Obj *name,
           Dependencies deps) {
    // path starts as null and is set only after GetCursor succeeds, so the error branch deletes an
    // object that holds no reference.
    auto *obj = new ViewObject{ws->id(), nullptr, view, std::move(deps)};
    if (path != nullptr) {
        Cursor cursor;
        if (GetCursor(interp, ws, path, &cursor, TagRule::kMustExist) != TCL_OK) {
            delete obj;
            return TCL_ERROR;
        }
        // The stored path is the text of the cursor's path, which is what Resolve looks up on each
        // later call.
        obj->path = Tcl_NewStringObj(cursor.path.data(), int(cursor.path.size()));
        Tcl_IncrRefCount(obj->path);
    }
    // A caller's name replaces any command already of that name, as Tcl_CreateObjCommand does.
    std::string command = name != nullptr ? Tcl_GetString(name) : "view" + std::to_string(objectCounter++);
    Tcl_CreateObjCommand(interp, command.c_str(), ViewObjectCmd, obj, DeleteViewObject);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(command.c_str(), -1));
    return TCL_OK;
}

}  // namespace

Dependencies DependenciesOf(const Cursor &cursor) {
    Dependencies deps;
    // A slot serial of 0 means the cursor lies in no storage, which gives no dependencies.
    if (Slot *slot = cursor.slot != 0 ? Workspace::SlotBySerial(cursor.slot) : nullptr) {
        deps.push_back(Dependency{cursor.slot, slot->storage->Root().seq()});
    }
    return deps;
}

int NewViewObject(Tcl_Interp *interp, Workspace *ws, Tcl_Obj *path, Tcl_Obj *name) {
    // Without a path, the object holds a new detached view with no dependencies. With a path, it
    // is path-backed and may take a caller's name.
    if (path == nullptr) return Create(interp, ws, nullptr, c4_View::NewDetached(), nullptr, {});
    return Create(interp, ws, path, c4_View(), name, {});
}

int NewHeldViewObject(Tcl_Interp *interp, Workspace *ws, const c4_View &view, Dependencies deps) {
    // An invalid view is reported as a memory failure, and no command is made.
    if (!view.IsValid()) return Fail(interp, "not enough memory");
    return Create(interp, ws, nullptr, view, nullptr, std::move(deps));
}

int ViewOfObject(Tcl_Interp *interp, Tcl_Obj *obj, c4_View *view, Dependencies *deps) {
    Tcl_CmdInfo info;
    // Comparing objProc with ViewObjectCmd proves that the client data is a ViewObject before it
    // is cast.
    if (!Tcl_GetCommandInfo(interp, Tcl_GetString(obj), &info) || info.objProc != ViewObjectCmd) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("no view object named \"%s\"", Tcl_GetString(obj)));
        return TCL_ERROR;
    }
    Cursor cursor;
    if (Resolve(interp, static_cast<ViewObject *>(info.objClientData), &cursor, deps) != TCL_OK)
        return TCL_ERROR;
    *view = cursor.root ? mk::ReadOnlyView(cursor.view) : cursor.view;
    return TCL_OK;
}

}  // namespace mk4tcl
