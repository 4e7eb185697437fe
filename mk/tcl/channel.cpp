// mk::channel: a Tcl channel on one bytes value of a row (or, read only,
// on a string). Every operation
// resolves the row again from its cursor string, so a channel outliving
// its storage (or its row) fails with an I/O error instead of touching
// freed data. Writes go straight into the value.
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "mk/tcl/commands.h"
#include "mk/tcl/cursor.h"
#include "mk/tcl/values.h"
#include "mk/tcl/workspace.h"

namespace mk4tcl {
namespace {

struct ChannelRec {
    uint64_t wsId;
    Tcl_Obj *cursor;  // the row, as a cursor value
    Tcl_Obj *prop;    // the property name
    Tcl_WideInt pos = 0;
};

int channelCounter = 0;

// The row's view, row and property, or false when the row is gone. The
// property may be missing or hold neither bytes nor text: such a value
// reads as empty.
bool Resolve(ChannelRec *rec, Cursor *cursor, PropRef *prop) {
    Workspace *ws = Workspace::ById(rec->wsId);
    if (ws == nullptr) return false;
    Tcl_Interp *interp = ws->interp();
    Tcl_Obj *saved = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(saved);
    bool ok = GetCursor(interp, ws, rec->cursor, cursor, TagRule::kMustExist) == TCL_OK && cursor->row >= 0 &&
              cursor->row < cursor->view.GetSize();
    Tcl_SetObjResult(interp, saved);  // the channel's error is what the script sees
    Tcl_DecrRefCount(saved);
    if (!ok) return false;
    *prop = FindProp(cursor->view, rec->prop);
    return true;
}

bool HoldsBytes(const PropRef &prop) {
    return prop.index >= 0 && prop.type == 'B';
}

// What a read sees: a bytes value, or the text of a string (without the
// 00 that ends it in the file); other values read as empty.
std::string_view ReadableBytes(const Cursor &cursor, const PropRef &prop) {
    if (HoldsBytes(prop)) return cursor.view.GetBytes(cursor.row, prop.index);
    if (prop.index >= 0 && prop.type == 'S') return cursor.view.GetString(cursor.row, prop.index);
    return {};
}

int CloseProc(ClientData data, Tcl_Interp *) {
    auto *rec = static_cast<ChannelRec *>(data);
    Tcl_DecrRefCount(rec->cursor);
    Tcl_DecrRefCount(rec->prop);
    delete rec;
    return 0;
}

int InputProc(ClientData data, char *buf, int toRead, int *errorCode) {
    auto *rec = static_cast<ChannelRec *>(data);
    Cursor cursor;
    PropRef prop;
    if (!Resolve(rec, &cursor, &prop)) {
        *errorCode = EIO;
        return -1;
    }
    std::string_view bytes = ReadableBytes(cursor, prop);
    if (rec->pos >= Tcl_WideInt(bytes.size())) return 0;
    size_t n = std::min(size_t(toRead), bytes.size() - size_t(rec->pos));
    memcpy(buf, bytes.data() + rec->pos, n);
    rec->pos += Tcl_WideInt(n);
    return int(n);
}

int OutputProc(ClientData data, const char *buf, int toWrite, int *errorCode) {
    auto *rec = static_cast<ChannelRec *>(data);
    Cursor cursor;
    PropRef prop;
    if (!Resolve(rec, &cursor, &prop) || !HoldsBytes(prop)) {
        *errorCode = EIO;
        return -1;
    }
    try {
        std::string value(cursor.view.GetBytes(cursor.row, prop.index));
        if (Tcl_WideInt(value.size()) < rec->pos) value.resize(size_t(rec->pos), '\0');
        value.replace(size_t(rec->pos), std::min(value.size() - size_t(rec->pos), size_t(toWrite)), buf,
                      size_t(toWrite));
        if (!cursor.view.SetBytes(cursor.row, prop.index, value)) {
            *errorCode = EIO;
            return -1;
        }
    } catch (const std::exception &) {
        *errorCode = ENOMEM;
        return -1;
    }
    rec->pos += toWrite;
    return toWrite;
}

Tcl_WideInt WideSeekProc(ClientData data, Tcl_WideInt offset, int mode, int *errorCode) {
    auto *rec = static_cast<ChannelRec *>(data);
    Tcl_WideInt base = rec->pos;
    if (mode == SEEK_SET) {
        base = 0;
    } else if (mode == SEEK_END) {
        Cursor cursor;
        PropRef prop;
        if (!Resolve(rec, &cursor, &prop)) {
            *errorCode = EIO;
            return -1;
        }
        base = Tcl_WideInt(ReadableBytes(cursor, prop).size());
    }
    if (base + offset < 0 || base + offset > INT32_MAX) {
        *errorCode = EINVAL;
        return -1;
    }
    rec->pos = base + offset;
    return rec->pos;
}

int SeekProc(ClientData data, long offset, int mode, int *errorCode) {
    return int(WideSeekProc(data, offset, mode, errorCode));
}

// Always ready: there is nothing to wait for.
void WatchProc(ClientData, int) {}

int GetHandleProc(ClientData, int, ClientData *) {
    return TCL_ERROR;
}

const Tcl_ChannelType channelType = {
    const_cast<char *>("mkchannel"),
    TCL_CHANNEL_VERSION_5,
    CloseProc,
    InputProc,
    OutputProc,
    SeekProc,
    nullptr,  // setOptionProc
    nullptr,  // getOptionProc
    WatchProc,
    GetHandleProc,
    nullptr,  // close2Proc
    nullptr,  // blockModeProc
    nullptr,  // flushProc
    nullptr,  // handlerProc
    WideSeekProc,
    nullptr,  // threadActionProc
    nullptr,  // truncateProc
};

}  // namespace

// mk::channel cursor prop ?mode?: opens a channel on a bytes value or, to
// read it, a string value (read,
// write: emptied first, append: positioned at the end). Returns its name.
int ChannelObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *ws = static_cast<Workspace *>(data);
    static const char *const modes[] = {"read", "write", "append", nullptr};
    enum { kRead, kWrite, kAppend };
    if (objc < 3 || objc > 4) return WrongArgs(interp, "channel path prop ?mode?");
    int mode = kRead;
    if (objc > 3 && Tcl_GetIndexFromObj(interp, objv[3], modes, "option", 0, &mode) != TCL_OK)
        return TCL_ERROR;
    Cursor cursor;
    if (GetCursor(interp, ws, objv[1], &cursor, TagRule::kMustExist) != TCL_OK) return TCL_ERROR;
    if (CheckRow(interp, cursor) != TCL_OK) return TCL_ERROR;
    PropRef prop = FindProp(cursor.view, objv[2]);
    if (prop.index < 0) {
        // A property made for a channel holds bytes unless its name gives a type.
        int len;
        const char *name = Tcl_GetStringFromObj(objv[2], &len);
        bool typed = len >= 3 && name[len - 2] == ':';
        Tcl_Obj *definition = typed ? objv[2] : Tcl_ObjPrintf("%s:B", name);
        Tcl_IncrRefCount(definition);
        int code = EnsureProp(interp, cursor.view, definition, &prop);
        Tcl_DecrRefCount(definition);
        if (code != TCL_OK) return TCL_ERROR;
    }
    // Only bytes can be written; strings read as their text, other
    // properties as empty.
    if (prop.type != 'B' && mode != kRead) return Fail(interp, "unsupported property type");

    auto *rec = new ChannelRec;
    rec->wsId = ws->id();
    rec->cursor = NewCursorObj(ws, cursor, cursor.row);
    rec->prop = objv[2];
    Tcl_IncrRefCount(rec->cursor);
    Tcl_IncrRefCount(rec->prop);
    if (mode == kWrite) cursor.view.SetBytes(cursor.row, prop.index, {});
    if (mode == kAppend) rec->pos = Tcl_WideInt(cursor.view.GetBytes(cursor.row, prop.index).size());

    char name[32];
    snprintf(name, sizeof name, "mk%d", ++channelCounter);
    Tcl_Channel chan =
        Tcl_CreateChannel(&channelType, name, rec, mode == kRead ? TCL_READABLE : TCL_WRITABLE);
    // Every buffer the channel writes out rewrites the whole value: keep
    // them few for large values.
    if (mode != kRead) Tcl_SetChannelBufferSize(chan, 256 * 1024);
    Tcl_RegisterChannel(interp, chan);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
    return TCL_OK;
}

}  // namespace mk4tcl
