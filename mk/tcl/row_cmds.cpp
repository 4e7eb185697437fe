// Row-level commands: mk::get, mk::set, mk::row, mk::cursor and mk::loop.
#include <algorithm>
#include <climits>
#include <cstring>

#include "mk/tcl/commands.h"
#include "mk/tcl/cursor.h"
#include "mk/tcl/values.h"
#include "mk/tcl/workspace.h"

namespace mk4tcl {
namespace {

// mk::row create ?prop value ...?: a new temporary row.
int RowCreate(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    int n = ws->NewTempRow(true);
    Cursor cursor = TempCursor(ws, n);
    int code = SetPairs(interp, cursor.view, 0, objc - 2, objv + 2);
    if (code == TCL_OK) Tcl_SetObjResult(interp, NewCursorObj(ws, cursor, 0));
    ws->ReleaseTemp(n);
    return code;
}

// mk::row append path ?prop value ...? (or one list of pairs): a new last
// row. A failed conversion removes the row again.
int RowAppend(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    Cursor cursor;
    if (GetCursor(interp, ws, objv[2], &cursor) != TCL_OK) return TCL_ERROR;
    if (cursor.root) return Fail(interp, kRootRows);
    // Pairs as separate words are used in place: no list per row.
    int count = objc - 3;
    Tcl_Obj *const *elems = objv + 3;
    if (objc == 4) {
        Tcl_Obj **listElems;
        if (Tcl_ListObjGetElements(interp, objv[3], &count, &listElems) != TCL_OK) return TCL_ERROR;
        elems = listElems;
    }
    int n = cursor.view.GetSize();
    const uint64_t epoch = Epoch();
    Invalidate();
    int code = TCL_OK;
    if (!cursor.view.SetSize(n + 1)) {
        code = Fail(interp, "view index is out of range");
    } else if ((code = SetPairs(interp, cursor.view, n, count, elems)) != TCL_OK) {
        cursor.view.RemoveRows(n, 1);
    } else {
        // A new last row moves no other row: the path still names this
        // view, and a loop of appends need not resolve it for every row.
        KeepCursor(objv[2], ws, epoch);
    }
    if (code == TCL_OK) Tcl_SetObjResult(interp, NewCursorObj(ws, cursor, n));
    return code;
}

// mk::row option ?cursor ...?: creates, appends, inserts, deletes and
// replaces rows. Results are the new row's cursor or the cursor argument.
}  // namespace

int RowObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *ws = static_cast<Workspace *>(data);
    static const char *const subcommands[] = {"create", "append", "delete", "insert", "replace", nullptr};
    enum { kCreate, kAppend, kDelete, kInsert, kReplace };
    const char *usage = "row option ?cursor ...?";
    if (objc < 2) return WrongArgs(interp, usage);
    int sub;
    if (Tcl_GetIndexFromObj(interp, objv[1], subcommands, "option", 0, &sub) != TCL_OK) return TCL_ERROR;
    if (sub == kCreate) return RowCreate(ws, interp, objc, objv);
    if (objc < 3 || (sub == kInsert && objc < 4)) return WrongArgs(interp, usage);
    if (sub == kAppend) return RowAppend(ws, interp, objc, objv);

    Cursor cursor;
    if (GetCursor(interp, ws, objv[2], &cursor) != TCL_OK) return TCL_ERROR;
    if (cursor.root) return Fail(interp, kRootRows);
    switch (sub) {
        case kDelete: {
            if (CheckRow(interp, cursor) != TCL_OK) return TCL_ERROR;
            int count = 1;
            if (objc > 3 && Tcl_GetIntFromObj(interp, objv[3], &count) != TCL_OK) return TCL_ERROR;
            if (count > 0) {
                Invalidate();
                cursor.view.RemoveRows(cursor.row, count);
            }
            break;
        }
        case kInsert: {
            if (cursor.row < 0) return Fail(interp, "view index is negative");
            if (cursor.row > cursor.view.GetSize()) return Fail(interp, "view index is too large");
            int count;
            if (Tcl_GetIntFromObj(interp, objv[3], &count) != TCL_OK) return TCL_ERROR;
            count = std::max(count, 0);
            if (objc > 4) {
                Cursor source;
                if (GetCursor(interp, ws, objv[4], &source) != TCL_OK) return TCL_ERROR;
                if (CheckRow(interp, source) != TCL_OK) return TCL_ERROR;
                Invalidate();
                if (!cursor.view.InsertCopies(cursor.row, count, source.view, source.row)) {
                    return Fail(interp, "view index is out of range");
                }
            } else {
                Invalidate();
                if (!cursor.view.InsertRows(cursor.row, count))
                    return Fail(interp, "view index is out of range");
            }
            break;
        }
        case kReplace: {
            if (CheckRow(interp, cursor) != TCL_OK) return TCL_ERROR;
            Invalidate();
            if (objc > 3) {
                Cursor source;
                if (GetCursor(interp, ws, objv[3], &source) != TCL_OK) return TCL_ERROR;
                if (CheckRow(interp, source) != TCL_OK) return TCL_ERROR;
                cursor.view.ReplaceRow(cursor.row, source.view, source.row);
            } else {
                cursor.view.ResetRow(cursor.row);
            }
            break;
        }
    }
    Tcl_SetObjResult(interp, objv[2]);
    return TCL_OK;
}

// mk::get cursor ?-size? ?prop ...?: the row as a flat name/value list of
// its non-subview properties, one value, or a list of values (sizes with
// -size).
int GetObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *ws = static_cast<Workspace *>(data);
    if (objc < 2) return WrongArgs(interp, "get cursor ?prop ...?");
    // Reading changes no Tcl value's type, so the cached resolution holds.
    const Cursor *found = PeekCursor(interp, ws, objv[1]);
    if (found == nullptr || CheckRow(interp, *found) != TCL_OK) return TCL_ERROR;
    const Cursor &cursor = *found;
    int first = 2;
    bool sizes = false;
    if (objc > 2) {
        int len;
        const char *word = Tcl_GetStringFromObj(objv[2], &len);
        if (len >= 2 && word[0] == '-' && strncmp(word, "-size", size_t(len)) == 0) {
            sizes = true;
            first = 3;
        }
    }
    auto value = [&](const PropRef &prop) {
        return sizes ? Tcl_NewIntObj(ValueSize(cursor.view, cursor.row, prop))
                     : GetValue(cursor.view, cursor.row, prop);
    };
    // A value that could not be read (damage, a failed read of the file,
    // no memory for it) is an error, not an empty value.
    const uint64_t failedBefore = cursor.view.FailedReads();
    if (objc == first) {
        Tcl_Obj *list = Tcl_NewObj();
        for (int i = 0; i < cursor.view.NumProperties(); ++i) {
            c4_PropInfo info = cursor.view.Property(i);
            if (info.type == 'V') continue;
            Tcl_ListObjAppendElement(nullptr, list,
                                     Tcl_NewStringObj(info.name.data(), int(info.name.size())));
            Tcl_ListObjAppendElement(nullptr, list, value(PropRef{i, info.type}));
        }
        Tcl_SetObjResult(interp, list);
    } else if (objc == first + 1) {
        Tcl_SetObjResult(interp, value(FindProp(cursor.view, objv[first])));
    } else {
        Tcl_Obj *list = Tcl_NewObj();
        for (int i = first; i < objc; ++i) {
            Tcl_ListObjAppendElement(nullptr, list, value(FindProp(cursor.view, objv[i])));
        }
        Tcl_SetObjResult(interp, list);
    }
    if (cursor.view.FailedReads() != failedBefore) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(cursor.view.LastFailedRead().c_str(), -1));
        return TCL_ERROR;
    }
    return TCL_OK;
}

// mk::set cursor prop value ?prop value ...?: sets values, first growing
// the view when the row lies beyond its end. On a conversion error the
// view gets its old size back. Returns the cursor argument.
int SetObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *ws = static_cast<Workspace *>(data);
    if (objc < 3) return WrongArgs(interp, "set cursor prop ?value prop value ...?");
    if (objc < 4) return GetObjCmd(data, interp, objc, objv);
    Cursor cursor;
    if (GetCursor(interp, ws, objv[1], &cursor) != TCL_OK) return TCL_ERROR;
    if (cursor.row < 0) return Fail(interp, "view index is out of range");
    int oldSize = cursor.view.GetSize();
    if (cursor.row >= oldSize) {
        if (cursor.root) return Fail(interp, kRootRows);
        Invalidate();
        if (!cursor.view.SetSize(cursor.row + 1)) return Fail(interp, "view index is out of range");
    }
    if (SetPairs(interp, cursor.view, cursor.row, objc - 2, objv + 2) != TCL_OK) {
        if (cursor.view.GetSize() != oldSize) cursor.view.SetSize(oldSize);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, objv[1]);
    return TCL_OK;
}

// mk::cursor create|position|incr var ?...?: cursors held in variables.
// Returns the variable's new value, or the row index for a bare position.
int CursorObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *ws = static_cast<Workspace *>(data);
    static const char *const subcommands[] = {"create", "position", "incr", nullptr};
    enum { kCreate, kPosition, kIncr };
    if (objc < 3 || objc > 5) return WrongArgs(interp, "cursor option cursorname ?...?");
    int sub;
    if (Tcl_GetIndexFromObj(interp, objv[1], subcommands, "option", 0, &sub) != TCL_OK) return TCL_ERROR;

    Cursor cursor;
    int row = 0;
    int temp = 0;
    if (sub == kCreate) {
        if (objc > 3) {
            if (GetCursor(interp, ws, objv[3], &cursor) != TCL_OK) return TCL_ERROR;
        } else {
            temp = ws->NewTempRow(false);  // an empty temporary view
            cursor = TempCursor(ws, temp);
        }
        if (objc > 4 && GetRowIndex(interp, objv[4], cursor.view.GetSize(), &row) != TCL_OK) {
            if (temp) ws->ReleaseTemp(temp);
            return TCL_ERROR;
        }
    } else {
        Tcl_Obj *current = Tcl_ObjGetVar2(interp, objv[2], nullptr, TCL_LEAVE_ERR_MSG);
        if (current == nullptr) return TCL_ERROR;
        if (GetCursor(interp, ws, current, &cursor) != TCL_OK) return TCL_ERROR;
        if (sub == kPosition) {
            if (objc == 3) {
                Tcl_SetObjResult(interp, Tcl_NewIntObj(cursor.row));
                return TCL_OK;
            }
            if (GetRowIndex(interp, objv[3], cursor.view.GetSize(), &row) != TCL_OK) return TCL_ERROR;
        } else {
            int step = 1;
            if (objc > 3 && GetRowIndex(interp, objv[3], cursor.view.GetSize(), &step) != TCL_OK)
                return TCL_ERROR;
            row = int(std::clamp<long long>((long long)cursor.row + step, INT_MIN, INT_MAX));
        }
    }
    Tcl_Obj *value = NewCursorObj(ws, cursor, row);
    if (temp) ws->ReleaseTemp(temp);
    Tcl_Obj *set = Tcl_ObjSetVar2(interp, objv[2], nullptr, value, TCL_LEAVE_ERR_MSG);
    if (set == nullptr) return TCL_ERROR;
    Tcl_SetObjResult(interp, set);
    return TCL_OK;
}

// mk::loop var ?path ?first ?limit ?step???? body: runs body with var set
// to each cursor in turn; var ends on the first index that fails the test.
int LoopObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *ws = static_cast<Workspace *>(data);
    if (objc < 3 || objc > 7) return WrongArgs(interp, "loop cursor ?path first limit incr? {cmds}");
    Tcl_Obj *var = objv[1];
    Tcl_Obj *body = objv[objc - 1];
    Tcl_Obj *path = objc > 3 ? objv[2] : Tcl_ObjGetVar2(interp, var, nullptr, TCL_LEAVE_ERR_MSG);
    if (path == nullptr) return TCL_ERROR;
    Tcl_IncrRefCount(path);  // the variable may be changed by the body
    Cursor cursor;
    long first = 0, limit = 0, step = 1;
    int code = GetCursor(interp, ws, path, &cursor);
    if (code == TCL_OK) limit = cursor.view.GetSize();
    if (code == TCL_OK && objc > 4) code = Tcl_ExprLongObj(interp, objv[3], &first);
    if (code == TCL_OK && objc > 5) code = Tcl_ExprLongObj(interp, objv[4], &limit);
    if (code == TCL_OK && objc > 6) code = Tcl_ExprLongObj(interp, objv[5], &step);
    if (code == TCL_OK && step == 0) code = Fail(interp, "increment must be nonzero");
    uint64_t epoch = Epoch();
    for (long i = first; code == TCL_OK; i += step) {
        if (Epoch() != epoch) {
            // The body changed the structure: resolve the path afresh.
            if ((code = GetCursor(interp, ws, path, &cursor)) != TCL_OK) break;
            epoch = Epoch();
        }
        int row = int(std::clamp<long>(i, INT_MIN, INT_MAX));
        if (Tcl_ObjSetVar2(interp, var, nullptr, NewCursorObj(ws, cursor, row), TCL_LEAVE_ERR_MSG) ==
            nullptr) {
            code = TCL_ERROR;
            break;
        }
        if (step > 0 ? i >= limit : i <= limit) break;
        code = Tcl_EvalObjEx(interp, body, 0);
        if (code == TCL_CONTINUE) {
            code = TCL_OK;
        } else if (code == TCL_BREAK) {
            code = TCL_OK;
            break;
        } else if (code == TCL_ERROR) {
            Tcl_AppendObjToErrorInfo(
                interp, Tcl_ObjPrintf("\n    (\"mk::loop\" body line %d)", Tcl_GetErrorLine(interp)));
        }
    }
    Tcl_DecrRefCount(path);
    if (code == TCL_OK) Tcl_ResetResult(interp);
    return code;
}

}  // namespace mk4tcl
