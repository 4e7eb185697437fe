#include "mk/tcl/cursor.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "mk/tcl/workspace.h"

namespace mk4tcl {
namespace {

struct CursorRep {
    uint64_t epoch;
    uint64_t wsId;
    Cursor cursor;
};

void FreeCursorRep(Tcl_Obj *obj);
void DupCursorRep(Tcl_Obj *src, Tcl_Obj *dup);

// The string is always present and is the value; the rep is only a cache.
const Tcl_ObjType cursorType = {const_cast<char *>("mkCursor"), FreeCursorRep, DupCursorRep, nullptr,
                                nullptr};

CursorRep *RepOf(Tcl_Obj *obj) {
    return static_cast<CursorRep *>(obj->internalRep.twoPtrValue.ptr1);
}

void Retain(const CursorRep *rep) {
    if (rep->cursor.tempRow == 0) return;
    if (Workspace *ws = Workspace::ById(rep->wsId)) ws->RetainTemp(rep->cursor.tempRow);
}

void FreeCursorRep(Tcl_Obj *obj) {
    CursorRep *rep = RepOf(obj);
    if (rep->cursor.tempRow != 0) {
        if (Workspace *ws = Workspace::ById(rep->wsId)) ws->ReleaseTemp(rep->cursor.tempRow);
    }
    delete rep;
    obj->typePtr = nullptr;
}

void DupCursorRep(Tcl_Obj *src, Tcl_Obj *dup) {
    auto *rep = new CursorRep(*RepOf(src));
    Retain(rep);
    dup->internalRep.twoPtrValue.ptr1 = rep;
    dup->typePtr = &cursorType;
}

// Gives obj a new rep (which already holds its own reference to any
// temporary row).
void SetRep(Tcl_Obj *obj, CursorRep *rep) {
    Tcl_GetString(obj);
    if (obj->typePtr != nullptr && obj->typePtr->freeIntRepProc != nullptr) {
        obj->typePtr->freeIntRepProc(obj);
    }
    obj->internalRep.twoPtrValue.ptr1 = rep;
    obj->internalRep.twoPtrValue.ptr2 = nullptr;
    obj->typePtr = &cursorType;
}

// Reads the tokens of a path. After each token exactly one character is
// passed over unchecked, so ".", "!", "/" or " " all separate tokens.
class Tokens {
public:
    Tokens(const char *s, int len) : s_(s), len_(len) {}

    std::string_view Next() {
        int start = pos_;
        while (pos_ < len_ && IsNameChar(static_cast<unsigned char>(s_[pos_])))
            ++pos_;
        std::string_view token(s_ + start, size_t(pos_ - start));
        end_ = pos_;
        if (pos_ < len_) ++pos_;
        return token;
    }
    bool AtEnd() const { return pos_ >= len_; }
    // The text up to the end of the last token.
    std::string_view Consumed() const { return std::string_view(s_, size_t(end_)); }

private:
    const char *s_;
    int len_;
    int pos_ = 0;
    int end_ = 0;
};

// A row token: its leading digits (saturating), or -1 when it does not
// start with a digit (a negative or otherwise bad row names no row).
int RowOf(std::string_view token) {
    if (token.empty() || token[0] < '0' || token[0] > '9') return -1;
    long long n = 0;
    for (char c : token) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        if (n > INT_MAX) return INT_MAX;
    }
    return int(n);
}

// A view whose rows could not be read from the file is an error, not an
// empty view.
int CheckDamage(Tcl_Interp *interp, const Cursor &cursor) {
    std::string_view why = cursor.view.Damage();
    if (why.empty()) return TCL_OK;
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("damaged datafile: view %s: %.*s", cursor.path.c_str(),
                                           int(why.size()), why.data()));
    Tcl_SetErrorCode(interp, "MK", "DAMAGED", nullptr);
    return TCL_ERROR;
}

// Follows "!row.subview" steps from the view in out; the last row without
// a subview after it becomes the cursor's row.
int Descend(Tcl_Interp *interp, Tokens &tokens, Cursor *out) {
    while (!tokens.AtEnd()) {
        int row = RowOf(tokens.Next());
        if (row < 0) return TCL_OK;
        out->row = row;
        if (tokens.AtEnd()) return TCL_OK;
        std::string_view name = tokens.Next();
        int prop = out->view.FindProperty(name);
        if (prop < 0 || out->view.PropertyType(prop) != 'V') return TCL_OK;
        if (row >= out->view.GetSize()) return Fail(interp, "view index is out of range");
        out->view = out->view.GetSubview(row, prop);
        out->row = -1;
        out->path.assign(tokens.Consumed());
        if (CheckDamage(interp, *out) != TCL_OK) return TCL_ERROR;
    }
    return TCL_OK;
}

std::string TempPath(int n) {
    return "._!" + std::to_string(n) + "._";
}

// The view of "._!N._", the form in which temporary rows are named.
bool ParseTempRow(Workspace *ws, Tokens &tokens, Cursor *out) {
    if (tokens.Next() != "_") return false;
    int n = RowOf(tokens.Next());
    if (n <= 0 || tokens.Next() != "_") return false;
    c4_View view = ws->TempView(n);
    if (!view.IsValid()) return false;
    out->view = view;
    out->tempRow = n;
    out->path = TempPath(n);
    return true;
}

int Parse(Tcl_Interp *interp, Workspace *ws, const char *s, int len, TagRule rule, Cursor *out) {
    Tokens tokens(s, len);
    std::string_view tag = tokens.Next();
    Slot *slot = tag.empty() ? nullptr : ws->Find(tag);
    if (slot == nullptr) {
        if (tag.empty()) {
            Tokens temp = tokens;
            if (ParseTempRow(ws, temp, out)) return Descend(interp, temp, out);
        }
        if (rule == TagRule::kMustExist) return Fail(interp, "no storage with this name");
        // Scripts may probe with unknown tags: they get a fresh temporary view
        // (empty: setting a row adds it) and never reach a real storage. The
        // path's rows count as usual, also those of a temporary row that is
        // gone ("._!N._!row").
        int n = ws->NewTempRow(false);
        out->view = ws->TempView(n);
        out->tempRow = n;
        out->path = TempPath(n);
        out->standIn = true;
        for (int skip = tag.empty() ? 3 : 1; skip > 0 && !tokens.AtEnd(); --skip)
            tokens.Next();
        return Descend(interp, tokens, out);
    }
    c4_View root = slot->storage->Root();
    out->slot = slot->serial;
    out->path.assign(tag);
    std::string_view name = tokens.AtEnd() ? std::string_view() : tokens.Next();
    if (name.empty()) {
        out->view = root;
        out->root = true;
        return TCL_OK;
    }
    int index = root.FindProperty(name);
    out->view = index >= 0 ? root.GetSubview(0, index) : slot->storage->AddTemporaryView(name);
    if (!out->view.IsValid()) return Fail(interp, "no view with this name");
    out->path.assign(tokens.Consumed());
    if (CheckDamage(interp, *out) != TCL_OK) return TCL_ERROR;
    return Descend(interp, tokens, out);
}

}  // namespace

bool IsNameChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '%' || c == ':' || c >= 0x80;
}

int Fail(Tcl_Interp *interp, const char *message) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
    return TCL_ERROR;
}

int GetRowIndex(Tcl_Interp *interp, Tcl_Obj *obj, int size, int *out) {
    if (strcmp(Tcl_GetString(obj), "end") == 0) {
        *out = size - 1;
        return TCL_OK;
    }
    return Tcl_GetIntFromObj(interp, obj, out);
}

const Cursor *PeekCursor(Tcl_Interp *interp, Workspace *ws, Tcl_Obj *obj) {
    if (obj->typePtr != &cursorType || RepOf(obj)->epoch != Epoch() || RepOf(obj)->wsId != ws->id()) {
        Cursor unused;
        if (GetCursor(interp, ws, obj, &unused) != TCL_OK) return nullptr;
    }
    return &RepOf(obj)->cursor;
}

int GetCursor(Tcl_Interp *interp, Workspace *ws, Tcl_Obj *obj, Cursor *out, TagRule rule) {
    if (obj->typePtr == &cursorType) {
        CursorRep *rep = RepOf(obj);
        if (rep->epoch == Epoch() && rep->wsId == ws->id() &&
            !(rule == TagRule::kMustExist && rep->cursor.standIn)) {
            *out = rep->cursor;
            return TCL_OK;
        }
    }
    int len;
    const char *s = Tcl_GetStringFromObj(obj, &len);
    Cursor cursor;
    if (Parse(interp, ws, s, len, rule, &cursor) != TCL_OK) return TCL_ERROR;
    auto *rep = new CursorRep{Epoch(), ws->id(), cursor};
    Retain(rep);
    if (cursor.standIn) ws->ReleaseTemp(cursor.tempRow);  // the hold of NewTempRow
    SetRep(obj, rep);
    *out = std::move(cursor);
    return TCL_OK;
}

void KeepCursor(Tcl_Obj *obj, Workspace *ws, uint64_t epochBefore) {
    if (obj->typePtr != &cursorType || Epoch() != epochBefore + 1) return;
    CursorRep *rep = RepOf(obj);
    if (rep->epoch != epochBefore || rep->wsId != ws->id() || rep->cursor.standIn) return;
    rep->epoch = Epoch();
}

Tcl_Obj *NewCursorObj(Workspace *ws, const Cursor &base, int row) {
    // Every mk::row append and every mk::loop step names a row this way:
    // the path is built in one piece, without the formatting machinery of
    // snprintf or a second allocation for the suffix.
    std::string path = base.path;
    if (row >= 0) {
        char suffix[16] = {'!'};
        path.append(suffix, std::to_chars(suffix + 1, suffix + sizeof suffix, row).ptr);
    }
    Tcl_Obj *obj = Tcl_NewStringObj(path.data(), int(path.size()));
    auto *rep = new CursorRep{Epoch(), ws->id(), base};
    rep->cursor.row = row;
    rep->cursor.standIn = false;  // named by its own temporary path from now on
    Retain(rep);
    SetRep(obj, rep);
    return obj;
}

Cursor TempCursor(Workspace *ws, int n) {
    Cursor cursor;
    cursor.view = ws->TempView(n);
    cursor.path = TempPath(n);
    cursor.tempRow = n;
    return cursor;
}

int CheckRow(Tcl_Interp *interp, const Cursor &cursor) {
    if (cursor.row < 0 || cursor.row >= cursor.view.GetSize()) {
        return Fail(interp, "view index is out of range");
    }
    return TCL_OK;
}

}  // namespace mk4tcl
