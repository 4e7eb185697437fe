/*
 * Filters and orders the row indices of one view for mk::select. SelectRows first parses the words
 * into criteria, sort keys and the -first and -count limits. It then scans rows from -first in
 * view order, keeping a row when every criterion holds for at least one of its properties, and
 * stops once -count rows are kept. The kept rows then go to mk::SortRows, so -count picks the
 * earliest matches and sorting reorders only those. Each Criterion is built once before the scan:
 * typed keys for equality and range tests, a compiled expression for -regexp, or plain text for
 * the other string matches.
 */
#include "mk/tcl/select.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>

#include "mk/sort.h"
#include "mk/tcl/commands.h"
#include "mk/tcl/cursor.h"
#include "mk/tcl/values.h"
#include "mk/tcl/workspace.h"

namespace mk4tcl {
namespace {

// kEqual comes last and has no entry in kOptions: only a bare prop-list and value pair produces
// it, while the other Kind values line up with kOptions by position.
enum Kind { kMin, kMax, kExact, kGlob, kRegexp, kKeyword, kFirst, kCount, kSort, kRsort, kGlobnc, kEqual };

const char *const kOptions[] = {"-min",   "-max",   "-exact", "-glob",  "-regexp", "-keyword",
                                "-first", "-count", "-sort",  "-rsort", "-globnc", nullptr};

// Holds a private copy of a regular expression's pattern, so that no other
// use of the argument value can free the compiled expression.
struct PatternObj {
    explicit PatternObj(Tcl_Obj *pattern) : obj(Tcl_DuplicateObj(pattern)) { Tcl_IncrRefCount(obj); }
    ~PatternObj() { Tcl_DecrRefCount(obj); }
    Tcl_Obj *obj;
};

// One criterion: holds when any of its properties matches.
struct Criterion {
    Kind kind = kEqual;
    std::vector<PropRef> props;
    // Runs parallel to props with one converted key each, and is filled only for equality, -min
    // and -max.
    std::vector<Key> keys;  // per property, for typed comparisons
    std::string text;       // pattern or word for string matching
    std::unique_ptr<PatternObj> pattern;
    // Compiled from pattern's own copy, so it is usable only while pattern lives.
    Tcl_RegExp regexp = nullptr;
};

struct SortKey {
    PropRef prop;
    // Set by -rsort.
    bool descending;
};

// "word" starts the value or follows a character that is not alphanumeric,
// ignoring case.
bool KeywordMatch(std::string value, std::string word) {
    // Tcl_UtfToLower lowercases in place and returns the new byte length, which can be shorter, so
    // the string is cut to it.
    value.resize(size_t(Tcl_UtfToLower(value.data())));
    word.resize(size_t(Tcl_UtfToLower(word.data())));
    bool afterAlnum = false;
    for (size_t p = 0; p < value.size();) {
        // A match is tried only at the start or after a non-alphanumeric character. Example:
        // "big-data" matches "data" at p 4 after the hyphen, while "bigdata" does not, because g
        // precedes it.
        if (!afterAlnum && value.compare(p, word.size(), word) == 0) return true;
        Tcl_UniChar ch = 0;
        // p advances by whole UTF-8 characters, so a multibyte character's class is tested as one
        // character.
        p += size_t(Tcl_UtfToUniChar(value.data() + p, &ch));
        afterAlnum = Tcl_UniCharIsAlnum(ch);
    }
    // An empty word already matches at p 0, so this line decides only for an empty value, which
    // matches nothing but an empty word.
    return word.empty();
}

int MatchOne(Tcl_Interp *interp, const Criterion &c, const c4_View &view, int row, size_t k, bool *match) {
    const PropRef &prop = c.props[k];
    switch (c.kind) {
        // Typed comparisons return before any formatting: -min keeps values at or above the key,
        // and -max keeps values at or below it.
        case kEqual:
            *match = CompareKey(view, row, prop, c.keys[k]) == 0;
            return TCL_OK;
        case kMin:
            *match = CompareKey(view, row, prop, c.keys[k]) >= 0;
            return TCL_OK;
        case kMax:
            *match = CompareKey(view, row, prop, c.keys[k]) <= 0;
            return TCL_OK;
        default:
            break;
    }
    // The remaining kinds compare the value's text form.
    std::string text = FormatValue(view, row, prop);
    switch (c.kind) {
        case kExact:
            *match = text == c.text;
            break;
        case kGlob:
        case kGlobnc:
            *match =
                Tcl_StringCaseMatch(text.c_str(), c.text.c_str(), c.kind == kGlobnc ? TCL_MATCH_NOCASE : 0);
            break;
        case kKeyword:
            *match = KeywordMatch(std::move(text), c.text);
            break;
        case kRegexp: {
            Tcl_Obj *value = Tcl_NewStringObj(text.data(), int(text.size()));
            Tcl_IncrRefCount(value);
            int found = Tcl_RegExpExecObj(interp, c.regexp, value, 0, 0, 0);
            Tcl_DecrRefCount(value);
            // A negative result is a regexp runtime error whose message is already in the
            // interpreter.
            if (found < 0) return TCL_ERROR;
            *match = found > 0;
            break;
        }
        default:
            *match = false;
    }
    return TCL_OK;
}

int NewCriterion(Tcl_Interp *interp, const c4_View &view, Kind kind, Tcl_Obj *props, Tcl_Obj *value,
                 Criterion *c) {
    c->kind = kind;
    int n;
    Tcl_Obj **names;
    if (Tcl_ListObjGetElements(interp, props, &n, &names) != TCL_OK) return TCL_ERROR;
    for (int i = 0; i < n; ++i)
        c->props.push_back(FindProp(view, names[i]));
    // Each property gets its own key because its type decides how the value converts, so with -min
    // {a b} 5, a and b may hold keys of different types.
    if (kind == kEqual || kind == kMin || kind == kMax) {
        for (const PropRef &prop : c->props) {
            c->keys.emplace_back();
            if (MakeKey(interp, prop.type, value, &c->keys.back()) != TCL_OK) return TCL_ERROR;
        }
    } else if (kind == kRegexp) {
        c->pattern = std::make_unique<PatternObj>(value);
        c->regexp = Tcl_GetRegExpFromObj(interp, c->pattern->obj, TCL_REG_ADVANCED);
        if (c->regexp == nullptr) return TCL_ERROR;
    } else {
        c->text = Tcl_GetString(value);
    }
    return TCL_OK;
}

}  // namespace

int SelectRows(Tcl_Interp *interp, const c4_View &view, int objc, Tcl_Obj *const objv[],
               std::vector<int> *rows, std::vector<std::string> *sortedOn) {
    std::vector<Criterion> criteria;
    std::vector<SortKey> sortKeys;
    int first = 0;
    int count = -1;
    for (int i = 0; i < objc;) {
        if (Tcl_GetString(objv[i])[0] != '-') {
            if (i + 1 >= objc) break;  // a dangling last word is ignored
            criteria.emplace_back();
            if (NewCriterion(interp, view, kEqual, objv[i], objv[i + 1], &criteria.back()) != TCL_OK) {
                return TCL_ERROR;
            }
            i += 2;
            continue;
        }
        int kind;
        if (Tcl_GetIndexFromObj(interp, objv[i], kOptions, "option", 0, &kind) != TCL_OK) return TCL_ERROR;
        bool takesOne = kind == kFirst || kind == kCount || kind == kSort || kind == kRsort;
        // Checks that objv[i+1], or objv[i+2] for two-argument options, exists. Example: with objc
        // 2, "-first 3" passes (1 < 2), while "-glob name" fails (2 >= 2).
        if (i + (takesOne ? 1 : 2) >= objc) return Fail(interp, "not enough arguments");
        switch (kind) {
            case kFirst:
                if (Tcl_GetIntFromObj(interp, objv[i + 1], &first) != TCL_OK) return TCL_ERROR;
                // A negative -first counts as 0.
                first = std::max(first, 0);
                break;
            case kCount:
                // Any negative count, like the default -1, means no limit; 0 keeps no rows.
                if (Tcl_GetIntFromObj(interp, objv[i + 1], &count) != TCL_OK) return TCL_ERROR;
                break;
            case kSort:
            case kRsort: {
                int n;
                Tcl_Obj **names;
                if (Tcl_ListObjGetElements(interp, objv[i + 1], &n, &names) != TCL_OK) return TCL_ERROR;
                for (int k = 0; k < n; ++k)
                    sortKeys.push_back(SortKey{FindProp(view, names[k]), kind == kRsort});
                break;
            }
            default:
                criteria.emplace_back();
                if (NewCriterion(interp, view, Kind(kind), objv[i + 1], objv[i + 2], &criteria.back()) !=
                    TCL_OK) {
                    return TCL_ERROR;
                }
        }
        i += takesOne ? 2 : 3;
    }

    rows->clear();
    int size = view.GetSize();
    // Without criteria the indices come straight from -first and -count: size 10, first 3 and
    // count 4 give 3 4 5 6, and a first past the end gives none.
    if (criteria.empty()) {
        int n = std::max(0, size - first);
        if (count >= 0) n = std::min(n, count);
        rows->resize(size_t(n));
        std::iota(rows->begin(), rows->end(), first);
    }
    for (int row = first; !criteria.empty() && row < size && (count < 0 || int(rows->size()) < count);
         ++row) {
        bool all = true;
        for (const Criterion &c : criteria) {
            bool any = false;
            // The properties of one criterion are tried only until one matches.
            for (size_t k = 0; k < c.props.size() && !any; ++k) {
                if (MatchOne(interp, c, view, row, k, &any) != TCL_OK) return TCL_ERROR;
            }
            if (!any) {
                all = false;
                break;
            }
        }
        if (all) rows->push_back(row);
    }
    // Properties the view lacks hold defaults everywhere: they do not order.
    std::vector<mk::SortKey> order;
    for (const SortKey &key : sortKeys) {
        if (key.prop.index < 0) continue;
        order.push_back(mk::SortKey{key.prop.index, key.descending});
        // sortedOn is appended to, never cleared, and gets names only for keys that take part in
        // ordering.
        if (sortedOn != nullptr) sortedOn->emplace_back(view.PropertyName(key.prop.index));
    }
    if (!order.empty()) mk::SortRows(view, order, rows);
    return TCL_OK;
}

// mk::select path ?criterion ...? ?option ...?: the indices of the rows
// that meet every criterion. Conversion and pattern errors are errors.
int SelectObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *ws = static_cast<Workspace *>(data);
    if (objc < 2) return WrongArgs(interp, "select path ?...?");
    Cursor cursor;
    if (GetCursor(interp, ws, objv[1], &cursor) != TCL_OK) return TCL_ERROR;
    std::vector<int> rows;
    if (SelectRows(interp, cursor.view, objc - 2, objv + 2, &rows) != TCL_OK) return TCL_ERROR;
    std::vector<Tcl_Obj *> items(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        items[i] = Tcl_NewIntObj(rows[i]);
    Tcl_SetObjResult(interp, Tcl_NewListObj(int(items.size()), items.data()));
    return TCL_OK;
}

}  // namespace mk4tcl
