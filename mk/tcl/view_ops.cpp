// Derived views of view objects ($obj view op ...) and mk::view restrict.
#include <algorithm>
#include <string>
#include <vector>

#include "mk/derived.h"
#include "mk/tcl/commands.h"
#include "mk/tcl/cursor.h"
#include "mk/tcl/values.h"
#include "mk/tcl/view_object.h"
#include "mk/tcl/workspace.h"

namespace mk4tcl {
namespace {

// One operation: its name, the words it takes (with "$obj view op"; -1:
// no limit) and its usage text.
struct Op {
    const char *name;
    // min and max count every word of the command, the three fixed words "$obj view op" included,
    // so min 3 means the operation takes no arguments of its own; for example "range" allows 5 to
    // 6 words, which is start and end plus an optional step.
    int min, max;
    const char *usage;
};

// These constants must list the operations in the same order as kOps, because
// Tcl_GetIndexFromObjStruct yields a position in that table and the switches below compare it
// against these names.
enum {
    kBlocked,
    kClone,
    kConcat,
    kCopy,
    kDifferent,
    kDup,
    kFlatten,
    kGroupBy,
    kHash,
    kIndexed,
    kIntersect,
    kJoin,
    kMap,
    kMinus,
    kOrdered,
    kPair,
    kProduct,
    kProject,
    kRange,
    kReadOnly,
    kRename,
    kRestrict,
    kUnion,
    kUnique
};

// The entry with a null name ends the table for Tcl_GetIndexFromObjStruct, which steps through it
// by sizeof(Op).
const Op kOps[] = {{"blocked", 3, 3, "blocked"},
                   {"clone", 3, 3, "clone"},
                   {"concat", 4, 4, "concat view"},
                   {"copy", 3, 3, "copy"},
                   {"different", 4, 4, "different view"},
                   {"dup", 3, 3, "dup"},
                   {"flatten", 4, 4, "flatten prop"},
                   {"groupby", 5, -1, "groupby subview prop ?prop ...?"},
                   {"hash", 4, 5, "hash map ?numkeys?"},
                   {"indexed", 6, -1, "indexed map unique prop ?prop ...?"},
                   {"intersect", 4, 4, "intersect view"},
                   {"join", 5, -1, "join view prop ?prop ...?"},
                   {"map", 4, 4, "map view"},
                   {"minus", 4, 4, "minus view"},
                   {"ordered", 3, 4, "ordered ?numkeys?"},
                   {"pair", 4, 4, "pair view"},
                   {"product", 4, 4, "product view"},
                   {"project", 4, -1, "project prop ?prop ...?"},
                   {"range", 5, 6, "range start end ?step?"},
                   {"readonly", 3, 3, "readonly"},
                   {"rename", 5, 5, "rename oprop nprop"},
                   {"restrict", 6, 6, "restrict index pos count"},
                   {"union", 4, 4, "union view"},
                   {"unique", 3, 3, "unique"},
                   {nullptr, 0, 0, nullptr}};

// A property name without a ":T" type suffix.
std::string BareName(Tcl_Obj *obj) {
    int len;
    const char *s = Tcl_GetStringFromObj(obj, &len);
    // Any single character after the colon is dropped, as long as the name keeps at least one
    // character: "x:S" becomes "x", but ":S" and "ab" stay as they are.
    if (len >= 3 && s[len - 2] == ':') len -= 2;
    return std::string(s, size_t(len));
}

// Bare names of the objc arguments, in order; the vector is empty when objc is 0.
std::vector<std::string> Names(int objc, Tcl_Obj *const objv[]) {
    std::vector<std::string> names;
    for (int i = 0; i < objc; ++i)
        names.push_back(BareName(objv[i]));
    return names;
}

// A property argument naming a subview property (of the view, or to be).
bool IsViewProp(const c4_View &view, Tcl_Obj *name) {
    // Only the type FindProp reports is checked, not its index, so a name absent from the view
    // passes when FindProp still reports 'V' for it.
    return FindProp(view, name).type == 'V';
}

// The result of a restricted search: {0 pos count} for the rows that may
// match, {-1 0 0} when none can.
int RestrictResult(Tcl_Interp *interp, bool found, int pos, int count) {
    // When found is false, pos and count are ignored and zeros are reported.
    Tcl_Obj *result[3] = {Tcl_NewIntObj(found ? 0 : -1), Tcl_NewIntObj(found ? pos : 0),
                          Tcl_NewIntObj(found ? count : 0)};
    Tcl_SetObjResult(interp, Tcl_NewListObj(3, result));
    return TCL_OK;
}

}  // namespace

// Looks up the operation, checks the word count, gathers the dependencies of any second view,
// builds the derived view, then wraps it in a held object that depends on both views' storages.
int DeriveView(Tcl_Interp *interp, Workspace *ws, const c4_View &view, const Dependencies &deps, int objc,
               Tcl_Obj *const objv[]) {
    int op;
    // Flag 0 lets unique abbreviations through: "gr" selects groupby, while "p" is rejected
    // because pair, product and project all share it.
    if (Tcl_GetIndexFromObjStruct(interp, objv[2], kOps, sizeof(Op), "option", 0, &op) != TCL_OK)
        return TCL_ERROR;
    // For example, "$obj view hash m" (4 words) and "hash m 2" (5) pass, but "hash m 2 x" (6)
    // fails.
    if (objc < kOps[op].min || (kOps[op].max >= 0 && objc > kOps[op].max)) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("wrong # args: should be \"$obj view %s\"", kOps[op].usage));
        return TCL_ERROR;
    }
    // Kept as a copy, so that adding the second view's storages never changes the caller's list.
    Dependencies needs = deps;
    // The view argument of the operations that combine two views.
    c4_View other;
    // The second view, which for hash and indexed is the map, is always objv[3]; the result lives
    // only as long as both views' storages do.
    switch (op) {
        case kConcat:
        case kDifferent:
        case kHash:
        case kIndexed:
        case kIntersect:
        case kJoin:
        case kMap:
        case kMinus:
        case kPair:
        case kProduct:
        case kUnion: {
            Dependencies more;
            if (ViewOfObject(interp, objv[3], &other, &more) != TCL_OK) return TCL_ERROR;
            needs.insert(needs.end(), more.begin(), more.end());
            break;
        }
        default:
            break;
    }
    std::string error;
    c4_View result;
    // These may add rows to the views below them while being made.
    if (op == kBlocked || op == kHash || op == kIndexed) Invalidate();
    switch (op) {
        case kBlocked:
            result = mk::BlockedView(view, &error);
            break;
        case kClone:
            result = mk::CloneView(view);
            // Clone and copy give a view that stands alone, so with no dependencies the object
            // stays usable after the storage closes.
            needs.clear();
            break;
        case kConcat:
            result = mk::ConcatView(view, other);
            break;
        case kCopy:
            result = mk::CopyView(view);
            needs.clear();
            break;
        case kDup:
            // Another handle on the same rows: writes through it change the
            // original (copy is the one that stands alone).
            result = view;
            break;
        case kDifferent:
            result = mk::DifferentView(view, other);
            break;
        case kFlatten: {
            PropRef prop = FindProp(view, objv[3]);
            if (prop.index < 0 || prop.type != 'V') return Fail(interp, "bad property: must be a view");
            result = mk::FlattenView(view, prop.index, &error);
            break;
        }
        case kGroupBy:
            if (!IsViewProp(view, objv[3])) return Fail(interp, "bad property: must be a view");
            // objv[3] names the subview that holds each group, and objv[4] onward name the
            // grouping properties; for example "groupby rows:V name" groups rows by name.
            result = mk::GroupByView(view, Names(objc - 4, objv + 4), BareName(objv[3]), &error);
            break;
        case kHash:
        case kOrdered: {
            int keys = 1;
            // numkeys is the optional last word. The threshold for hash is one higher because the
            // map takes objv[3]: "ordered 2" has 4 words, which is more than 3, so keys becomes 2,
            // while "hash m" has 4 words, which is not more than 4, so keys stays 1.
            if (objc > (op == kHash ? 4 : 3) && Tcl_GetIntFromObj(interp, objv[objc - 1], &keys) != TCL_OK) {
                return TCL_ERROR;
            }
            result =
                op == kHash ? mk::HashView(view, other, keys, &error) : mk::OrderedView(view, keys, &error);
            break;
        }
        case kIndexed: {
            int unique;
            // The second view is the map; objv[4] is any Tcl boolean form such as 1, 0, yes or no,
            // and the key properties start at objv[5].
            if (Tcl_GetBooleanFromObj(interp, objv[4], &unique) != TCL_OK) return TCL_ERROR;
            result = mk::IndexedView(view, other, Names(objc - 5, objv + 5), unique != 0, &error);
            break;
        }
        case kIntersect:
            result = mk::IntersectView(view, other);
            break;
        case kJoin:
            // The view to join with is objv[3], and the join properties start at objv[4].
            result = mk::JoinView(view, Names(objc - 4, objv + 4), other, false, &error);
            break;
        case kMap:
            result = mk::RemapView(view, other, &error);
            break;
        case kMinus:
            result = mk::MinusView(view, other);
            break;
        case kPair:
            result = mk::PairView(view, other);
            break;
        case kProduct:
            result = mk::ProductView(view, other);
            break;
        case kProject: {
            std::vector<mk::Field> fields;
            for (int i = 3; i < objc; ++i) {
                PropRef prop = FindProp(view, objv[i]);
                // An existing property keeps its whole field; a new one is built from the bare
                // name and the type FindProp gives, and a new subview gets an empty layout.
                mk::Field f = prop.index >= 0 ? view.FieldAt(prop.index) : mk::Field();
                if (prop.index < 0) {
                    f.name = BareName(objv[i]);
                    f.type = prop.type;
                    if (!mk::IsValueType(f.type)) return Fail(interp, "unsupported property type");
                    if (f.type == 'V') f.sub = std::make_shared<mk::Layout>();
                }
                fields.push_back(std::move(f));
            }
            result = mk::ProjectView(view, fields);
            break;
        }
        case kRange: {
            // Both ends name rows of the view; the end is inclusive.
            int size = view.GetSize(), first, last, step = 1;
            if (GetRowIndex(interp, objv[3], size, &first) != TCL_OK ||
                GetRowIndex(interp, objv[4], size, &last) != TCL_OK ||
                (objc > 5 && Tcl_GetIntFromObj(interp, objv[5], &step) != TCL_OK)) {
                return TCL_ERROR;
            }
            // The checks run after GetRowIndex, so both ends must land within 0 to size-1,
            // whatever form the words took.
            if (first < 0 || first >= size || last < 0 || last >= size)
                return Fail(interp, "view index is out of range");
            // A zero step is rejected before it reaches SliceView.
            if (step == 0) return Fail(interp, "increment has to be nonzero");
            result = mk::SliceView(view, first, last + 1, step);
            break;
        }
        case kReadOnly:
            result = mk::ReadOnlyView(view);
            break;
        case kRename: {
            PropRef prop = FindProp(view, objv[3]);
            std::string from =
                prop.index >= 0 ? std::string(view.PropertyName(prop.index)) : BareName(objv[3]);
            result = mk::RenameView(view, from, BareName(objv[4]), &error);
            break;
        }
        case kRestrict: {
            // Which of count rows from pos may equal row index of the view,
            // as the view's index narrows them: {0 pos count}, or {-1 0 0}
            // when none can.
            int size = view.GetSize(), row, pos, count;
            if (GetRowIndex(interp, objv[3], size, &row) != TCL_OK ||
                Tcl_GetIntFromObj(interp, objv[4], &pos) != TCL_OK ||
                Tcl_GetIntFromObj(interp, objv[5], &count) != TCL_OK) {
                return TCL_ERROR;
            }
            if (row < 0 || row >= size) return Fail(interp, "view index is out of range");
            // The search window is kept inside the view: with 10 rows, pos 8 and count 5 become 8
            // and 2, and a negative pos becomes 0.
            pos = std::clamp(pos, 0, size);
            count = std::clamp(count, 0, size - pos);
            // The view is searched against its own row, and the result is returned directly
            // without making any object command.
            bool found = view.RestrictSearch(view, row, &pos, &count);
            return RestrictResult(interp, found, pos, count);
        }
        case kUnion:
            result = mk::UnionView(view, other);
            break;
        default:  // unique
            result = mk::UniqueView(view);
            break;
    }
    // An invalid result that set no error text is reported as a memory failure.
    if (!result.IsValid()) return Fail(interp, error.empty() ? "not enough memory" : error.c_str());
    // needs holds the original dependencies plus the second view's, or nothing after clone or
    // copy.
    return NewHeldViewObject(interp, ws, result, std::move(needs));
}

// mk::view restrict path hashview nkeys ?key ...?: looks key values up in
// path through the hash map hashview over its first nkeys properties;
// returns {0 position count} for the rows that can match, {-1 0 0} when
// none can.
int ViewRestrict(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    // Six words are the minimum, so at least one key value must follow nkeys.
    if (objc < 6) return Fail(interp, "too few args");
    Cursor base, map;
    int keys;
    if (GetCursor(interp, ws, objv[2], &base) != TCL_OK || GetCursor(interp, ws, objv[3], &map) != TCL_OK ||
        Tcl_GetIntFromObj(interp, objv[4], &keys) != TCL_OK) {
        return TCL_ERROR;
    }
    std::string error;
    // The epoch is bumped before HashView, since building the hash view may add rows to the views
    // below it.
    Invalidate();
    c4_View hash = mk::HashView(base.view, map.view, keys, &error);
    if (!hash.IsValid()) return Fail(interp, error.c_str());
    // The key row: the first keys properties of path, as many values as given.
    c4_View key = c4_View::NewDetached();
    key.SetSize(1);
    // The loop stops at whichever runs out first, nkeys or the given values, so nkeys 2 with one
    // value sets only the first property.
    for (int k = 0; k < keys && 5 + k < objc; ++k) {
        PropRef prop{key.AddTempProperty(base.view.PropertyName(k), base.view.PropertyType(k)),
                     base.view.PropertyType(k)};
        if (prop.index < 0) return Fail(interp, "unsupported property type");
        if (SetValue(interp, key, 0, prop, objv[5 + k]) != TCL_OK) return TCL_ERROR;
    }
    // The search starts over the whole hash view, from position 0.
    int pos = 0, count = hash.GetSize();
    bool found = hash.RestrictSearch(key, 0, &pos, &count);
    return RestrictResult(interp, found, pos, count);
}

}  // namespace mk4tcl
