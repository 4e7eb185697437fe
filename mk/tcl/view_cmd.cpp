// mk::view: structure (layout, delete, info), size, sorted lookup, and
// view object commands.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "mk/layout.h"
#include "mk/tcl/commands.h"
#include "mk/tcl/cursor.h"
#include "mk/tcl/values.h"
#include "mk/tcl/view_object.h"
#include "mk/tcl/workspace.h"

namespace mk4tcl {
namespace {

// A "tag" or "tag.view" argument, split; view is empty for a bare tag.
// False when more follows the view name.
bool SplitViewPath(Tcl_Obj *obj, std::string_view *tag, std::string_view *view) {
    int len;
    const char *s = Tcl_GetStringFromObj(obj, &len);
    // The tag runs over the leading characters that IsNameChar accepts. Whichever character stops
    // it is skipped as the separator, so "db.v" gives tag "db" and view "v".
    int p = 0;
    while (p < len && IsNameChar(static_cast<unsigned char>(s[p])))
        ++p;
    *tag = std::string_view(s, size_t(p));
    *view = std::string_view();
    // A bare "db" is a valid path with an empty view.
    if (p >= len) return true;
    int start = ++p;
    while (p < len && IsNameChar(static_cast<unsigned char>(s[p])))
        ++p;
    *view = std::string_view(s + start, size_t(p - start));
    // This is false for "db.v.x", where p stops at the second separator, and for "db.", where the
    // view is empty.
    return p == len && !view->empty();
}

// One list element, quoted as Tcl quotes it.
void AppendElement(std::string *out, std::string_view element) {
    int flags;
    // Tcl_ScanCountedElement gives an upper bound on the quoted size and the flags that
    // Tcl_ConvertCountedElement needs. One more byte holds the terminator, and the string is then
    // cut to the length actually written.
    int size = Tcl_ScanCountedElement(element.data(), int(element.size()), &flags);
    std::string quoted(size_t(size) + 1, '\0');
    quoted.resize(
        size_t(Tcl_ConvertCountedElement(element.data(), int(element.size()), quoted.data(), flags)));
    out->append(quoted);
}

// The layout of a view as a Tcl list: "name" for strings, "name:T" for
// other values, {name {layout}} for subviews ({name {}} when recursive).
// Subview layouts are always braced, as scripts have always seen them.
std::string LayoutText(const mk::Layout &layout) {
    std::string out;
    for (const mk::Field &f : layout.fields) {
        if (!out.empty()) out.push_back(' ');
        if (f.type == 'V') {
            out.push_back('{');
            AppendElement(&out, f.name);
            out.append(" {");
            // A recursive subview, or one whose layout is null, prints as {name {}}.
            if (f.sub != nullptr && !f.recursive) out.append(LayoutText(*f.sub));
            out.append("}}");
        } else {
            std::string name = f.name;
            // Only S leaves the type off, so a string property reads back as a bare name.
            if (f.type != 'S') name.append({':', f.type});
            AppendElement(&out, name);
        }
    }
    return out;
}

Tcl_Obj *LayoutObj(const mk::Layout &layout) {
    std::string text = LayoutText(layout);
    return Tcl_NewStringObj(text.data(), int(text.size()));
}

// Turns a Tcl structure list into the engine's field list text
// ("a:I,b,c[x:D]"): {name {}} is a string property, {name ^} a recursive
// subview.
int StructureText(Tcl_Interp *interp, Tcl_Obj *structure, std::string *out) {
    int n;
    Tcl_Obj **elems;
    // For example, {a:I} {b {}} {c {x:D}} {d ^} becomes "a:I,b,c[x:D],d[^]", with nested lists
    // recursing inside brackets.
    if (Tcl_ListObjGetElements(interp, structure, &n, &elems) != TCL_OK) return TCL_ERROR;
    bool first = true;
    for (int i = 0; i < n; ++i) {
        int parts;
        Tcl_Obj **part;
        if (Tcl_ListObjGetElements(interp, elems[i], &parts, &part) != TCL_OK) return TCL_ERROR;
        // An empty element adds no field and no comma.
        if (parts == 0) continue;
        if (parts > 2) {
            Tcl_SetObjResult(interp,
                             Tcl_ObjPrintf("bad property definition \"%s\"", Tcl_GetString(elems[i])));
            return TCL_ERROR;
        }
        const char *name = Tcl_GetString(part[0]);
        // Commas and brackets are the field text's own separators. A name holding any of them, or
        // an empty name, is therefore rejected before anything of it is appended.
        if (name[strcspn(name, ",[]")] != '\0' || name[0] == '\0') {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad property name \"%s\"", name));
            return TCL_ERROR;
        }
        if (!first) out->push_back(',');
        first = false;
        out->append(name);
        if (parts == 2) {
            int subCount;
            if (strcmp(Tcl_GetString(part[1]), "^") == 0) {
                out->append("[^]");
            } else if (Tcl_ListObjLength(interp, part[1], &subCount) != TCL_OK) {
                return TCL_ERROR;
            } else if (subCount > 0) {
                out->push_back('[');
                if (StructureText(interp, part[1], out) != TCL_OK) return TCL_ERROR;
                out->push_back(']');
            }
        }
    }
    return TCL_OK;
}

// mk::view layout tag ?structure? / tag.view ?structure?.
int ViewLayout(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    std::string_view tag, name;
    bool plain = SplitViewPath(objv[2], &tag, &name);
    // The storage is looked up before the path is checked, so an unknown tag reports "no storage
    // with this name" even when the path is malformed.
    Slot *slot = ws->Find(tag);
    if (slot == nullptr) return Fail(interp, "no storage with this name");
    c4_Storage &storage = *slot->storage;
    // A bare tag with no structure lists every view of the storage as {name {layout}}; views whose
    // layout comes back null are skipped.
    if (objc == 3 && plain && name.empty()) {
        std::string text;
        for (const std::string &view : storage.ViewNames()) {
            auto layout = storage.ViewLayout(view);
            if (layout == nullptr) continue;
            if (!text.empty()) text.push_back(' ');
            text.push_back('{');
            AppendElement(&text, view);
            text.append(" {" + LayoutText(*layout) + "}}");
        }
        Tcl_SetObjResult(interp, Tcl_NewStringObj(text.data(), int(text.size())));
        return TCL_OK;
    }
    if (!plain || name.empty()) return Fail(interp, "unrecognized view name");
    if (objc == 3) {
        auto layout = storage.ViewLayout(name);
        if (layout == nullptr) {
            storage.AddTemporaryView(name);  // as a path naming it would
            return Fail(interp, "no view with this name");
        }
        Tcl_SetObjResult(interp, LayoutObj(*layout));
        return TCL_OK;
    }
    std::string fields;
    if (StructureText(interp, objv[3], &fields) != TCL_OK) return TCL_ERROR;
    Invalidate();
    if (!storage.SetStructure(name, fields)) return Fail(interp, storage.Error().c_str());
    // On success the result is the path argument as it was given.
    Tcl_SetObjResult(interp, objv[2]);
    return TCL_OK;
}

// mk::view delete tag.view.
int ViewDelete(Workspace *ws, Tcl_Interp *interp, Tcl_Obj *path) {
    std::string_view tag, name;
    bool plain = SplitViewPath(path, &tag, &name);
    Slot *slot = ws->Find(tag);
    if (slot == nullptr) return Fail(interp, "no storage with this name");
    if (!plain || name.empty()) return Fail(interp, "unrecognized view name");
    Invalidate();
    // The view's name is checked for form first, so "unrecognized view name" comes before "no view
    // with this name".
    if (!slot->storage->DeleteView(name)) return Fail(interp, "no view with this name");
    Tcl_SetObjResult(interp, path);
    return TCL_OK;
}

// mk::view locate path ?-force? key ...: binary search in a view sorted on
// its first properties; -force inserts a missing key where it belongs.
int ViewLocate(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    Cursor cursor;
    if (GetCursor(interp, ws, objv[2], &cursor) != TCL_OK) return TCL_ERROR;
    int i = 3;
    // -force is recognized only directly after the path, and every word after it is taken as a
    // key.
    bool force = objc > i && strcmp(Tcl_GetString(objv[i]), "-force") == 0;
    if (force) ++i;
    int nkeys = objc - i;
    if (nkeys == 0) return Fail(interp, "no key specified");
    // Keys pair with the view's first properties in order, so there can be no more keys than there
    // are properties.
    if (nkeys > cursor.view.NumProperties()) return Fail(interp, "unsupported property type");
    std::vector<PropRef> props(static_cast<size_t>(nkeys));
    std::vector<Key> keys(static_cast<size_t>(nkeys));
    for (int k = 0; k < nkeys; ++k) {
        // Key types come from the view's own properties, not from name suffixes, and a subview
        // property cannot be a key.
        props[k] = PropRef{k, cursor.view.Property(k).type};
        if (props[k].type == 'V') return Fail(interp, "unsupported property type");
        if (MakeKey(interp, props[k].type, objv[i + k], &keys[k]) != TCL_OK) return TCL_ERROR;
    }
    auto compare = [&](int row) {
        for (int k = 0; k < nkeys; ++k) {
            int c = CompareKey(cursor.view, row, props[k], keys[k]);
            if (c != 0) return c;
        }
        return 0;
    };
    // This is a lower-bound search: lo ends at the first row not below the keys, given rows sorted
    // on these properties as CompareKey orders them. For rows 1, 3, 5 and key 4, mid 1 (3 < 4)
    // sets lo to 2, then mid 2 (5 > 4) sets hi to 2, so lo is 2.
    int lo = 0, hi = cursor.view.GetSize();
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (compare(mid) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // On a miss, -force inserts at lo, which keeps the order. In the example above it inserts 4 at
    // row 2 and returns 2; without -force a miss is an error.
    if (lo >= cursor.view.GetSize() || compare(lo) != 0) {
        if (!force) return Fail(interp, "key not found");
        Invalidate();
        if (!cursor.view.InsertRows(lo, 1)) return Fail(interp, "view index is out of range");
        for (int k = 0; k < nkeys; ++k) {
            if (SetValue(interp, cursor.view, lo, props[k], objv[i + k]) != TCL_OK) {
                // A failed SetValue removes the half-filled row, so the view keeps its size.
                cursor.view.RemoveRows(lo, 1);
                return TCL_ERROR;
            }
        }
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(lo));
    return TCL_OK;
}

}  // namespace

// The properties of a view: "name" for strings, "name:T" otherwise, "name:V"
// for subviews.
Tcl_Obj *PropertyList(const c4_View &view) {
    // Unlike LayoutText, this lists only this level of the view and shows subviews as name:V.
    Tcl_Obj *list = Tcl_NewObj();
    for (int i = 0; i < view.NumProperties(); ++i) {
        c4_PropInfo info = view.Property(i);
        Tcl_Obj *name = Tcl_NewStringObj(info.name.data(), int(info.name.size()));
        if (info.type != 'S') Tcl_AppendPrintfToObj(name, ":%c", info.type);
        Tcl_ListObjAppendElement(nullptr, list, name);
    }
    return list;
}

// mk::view option view ?arg?: structure, size and lookups of views.
int ViewObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *ws = static_cast<Workspace *>(data);
    static const char *const subcommands[] = {"layout",   "delete", "size", "properties", "locate",
                                              "restrict", "open",   "new",  "info",       nullptr};
    // The enum follows the order of subcommands, because Tcl_GetIndexFromObj returns the position
    // in that table.
    enum { kLayout, kDelete, kSize, kProperties, kLocate, kRestrict, kOpen, kNew, kInfo };
    const char *usage = "view option view ?arg?";
    if (objc < 2) return WrongArgs(interp, usage);
    int sub;
    if (Tcl_GetIndexFromObj(interp, objv[1], subcommands, "option", 0, &sub) != TCL_OK) return TCL_ERROR;
    // new needs no view path, so it is handled before the check that one was given. A third word
    // is allowed but is not passed on.
    if (sub == kNew) {
        if (objc > 3) return Fail(interp, "wrong number of args");
        return NewViewObject(interp, ws, nullptr, nullptr);
    }
    // open takes a path and an optional command name.
    if (sub == kOpen && (objc < 3 || objc > 4)) return Fail(interp, "wrong number of args");
    if (objc < 3) return WrongArgs(interp, usage);
    switch (sub) {
        case kLayout:
            if (objc > 4) return WrongArgs(interp, usage);
            return ViewLayout(ws, interp, objc, objv);
        case kDelete:
            return ViewDelete(ws, interp, objv[2]);
        case kLocate:
            return ViewLocate(ws, interp, objc, objv);
        case kRestrict:
            return ViewRestrict(ws, interp, objc, objv);
        case kOpen:
            return NewViewObject(interp, ws, objv[2], objc > 3 ? objv[3] : nullptr);
        default:
            break;
    }
    // Only size, properties and info reach this point, and each resolves the path to a view.
    Cursor cursor;
    if (GetCursor(interp, ws, objv[2], &cursor) != TCL_OK) return TCL_ERROR;
    if (sub == kSize) {
        if (objc > 3) {
            int size;
            if (Tcl_GetIntFromObj(interp, objv[3], &size) != TCL_OK) return TCL_ERROR;
            // Negative sizes are refused before the root check, and a storage's root view cannot
            // be resized.
            if (size < 0) return Fail(interp, "view index is negative");
            if (cursor.root) return Fail(interp, kRootRows);
            Invalidate();
            if (!cursor.view.SetSize(size)) return Fail(interp, "view index is out of range");
        }
        Tcl_SetObjResult(interp, Tcl_NewIntObj(cursor.view.GetSize()));
        return TCL_OK;
    }
    // properties and info give the same list.
    Tcl_SetObjResult(interp, PropertyList(cursor.view));
    return TCL_OK;
}

}  // namespace mk4tcl
