// mk::file: opening and closing storages, commits (also into an aside
// storage), loading and saving database images through channels.
#include <cstring>
#include <string>

#include "mk/tcl/commands.h"
#include "mk/tcl/cursor.h"
#include "mk/tcl/workspace.h"

namespace mk4tcl {
namespace {

// A Tcl channel as the engine's byte stream.
class ChannelStream : public c4_Stream {
public:
    // Holds the channel without closing it; the caller has already switched it to binary through
    // BinaryChannel.
    explicit ChannelStream(Tcl_Channel chan) : chan_(chan) {}
    // Passes Tcl_Read's count straight through, so a short read at the end of the channel, or -1
    // on error, reaches the engine unchanged.
    int Read(void *buf, int len) override { return Tcl_Read(chan_, static_cast<char *>(buf), len); }
    bool Write(const void *buf, int len) override {
        // A write counts as done only when Tcl took every byte; a partial write and -1 both report
        // failure.
        return Tcl_Write(chan_, static_cast<const char *>(buf), len) == len;
    }

private:
    Tcl_Channel chan_;
};

// A tag must read back as one path token, or no later command could name it.
bool IsValidTag(const char *tag, int len) {
    // An empty tag is refused here. The cast keeps bytes above 127 from reaching IsNameChar as
    // negative values.
    if (len == 0) return false;
    for (int i = 0; i < len; ++i) {
        if (!IsNameChar(static_cast<unsigned char>(tag[i]))) return false;
    }
    return true;
}

// Opens a storage under a tag: mk::file open ?tag ?file? ?option ...??.
// Without a tag lists the open storages as tag and file name pairs.
int FileOpen(Workspace *ws, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    // A bare "mk::file open" gives a flat list such as {db data.mk tmp {}}, where an in-memory
    // storage shows an empty file name.
    if (objc == 2) {
        Tcl_Obj *list = Tcl_NewObj();
        for (const auto &slot : ws->slots()) {
            // Empty entries in the workspace's slot list are skipped.
            if (!slot) continue;
            Tcl_ListObjAppendElement(nullptr, list,
                                     Tcl_NewStringObj(slot->tag.data(), int(slot->tag.size())));
            Tcl_ListObjAppendElement(nullptr, list,
                                     Tcl_NewStringObj(slot->fileName.data(), int(slot->fileName.size())));
        }
        Tcl_SetObjResult(interp, list);
        return TCL_OK;
    }
    static const char *const options[] = {"-readonly", "-extend", "-nocommit", "-shared", nullptr};
    enum { kReadonly, kExtend, kNocommit, kShared };
    bool flags[4] = {false, false, false, false};
    // n ends as the count of words before the options. Example: "open db x.mk -readonly -nocommit"
    // has objc 6; both options are taken, n drops to 4, and objv[3] is the file. With "open db
    // -readonly", n drops to 3 and the storage is in memory.
    int n = objc;
    // Options are taken from the end, so a file name never starts with "-".
    while (n > 3 && Tcl_GetString(objv[n - 1])[0] == '-') {
        int index;
        // With flags 0, unique prefixes such as -r are accepted; an unknown word leaves Tcl's own
        // error message.
        if (Tcl_GetIndexFromObj(interp, objv[n - 1], options, "option", 0, &index) != TCL_OK)
            return TCL_ERROR;
        flags[index] = true;
        --n;
    }
    int tagLen;
    const char *tag = Tcl_GetStringFromObj(objv[2], &tagLen);
    // The duplicate check runs before the tag check, so an already open tag always gets the
    // "already open" error.
    if (ws->Find(std::string_view(tag, size_t(tagLen))) != nullptr) return Fail(interp, "file already open");
    if (!IsValidTag(tag, tagLen)) {
        Tcl_SetObjResult(interp,
                         Tcl_ObjPrintf("bad tag \"%s\": use letters, digits, \"_\", \"%%\" and \":\"", tag));
        return TCL_ERROR;
    }
    auto slot = std::make_unique<Slot>();
    slot->tag.assign(tag, size_t(tagLen));
    // An explicit empty file name also leads to an in-memory storage below.
    if (n > 3) slot->fileName = Tcl_GetString(objv[3]);
    slot->shared = flags[kShared];
    if (slot->fileName.empty()) {
        slot->storage = std::make_unique<c4_Storage>();
    } else {
        // -readonly wins over -extend. Without either, the mode is 1, the only mode that mk::file
        // space accepts.
        int mode = flags[kReadonly] ? 0 : (flags[kExtend] ? 2 : 1);
        slot->mode = mode;
        Tcl_DString native;
        // The name is converted from UTF-8 to the system encoding before it reaches the engine,
        // and the DString is freed once the storage is built.
        Tcl_UtfToExternalDString(nullptr, slot->fileName.data(), int(slot->fileName.size()), &native);
        slot->storage = std::make_unique<c4_Storage>(Tcl_DStringValue(&native), mode);
        Tcl_DStringFree(&native);
        // On failure the unique_ptr drops the slot, so nothing is added to the workspace.
        if (!slot->storage->IsOpen()) return Fail(interp, "file open failed");
        // A database that cannot be read (damaged, or a read failed) is an
        // error, not an empty storage.
        if (slot->storage->IsCorrupt()) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("file open failed: %s", slot->storage->Error().c_str()));
            return TCL_ERROR;
        }
        // Read-only files never autocommit; in-memory storages never reach this line.
        slot->autoCommit = mode > 0 && !flags[kNocommit];
    }
    ws->Add(std::move(slot));
    Tcl_SetObjResult(interp, objv[2]);
    return TCL_OK;
}

Slot *FindSlot(Workspace *ws, Tcl_Interp *interp, Tcl_Obj *tag) {
    int len;
    const char *s = Tcl_GetStringFromObj(tag, &len);
    Slot *slot = ws->Find(std::string_view(s, size_t(len)));
    if (slot == nullptr) Fail(interp, "no storage with this name");
    return slot;
}

// mk::file end FILE: where the database in a file ends.
int FileEnd(Tcl_Interp *interp, Tcl_Obj *name) {
    int len;
    const char *s = Tcl_GetStringFromObj(name, &len);
    Tcl_DString native;
    Tcl_UtfToExternalDString(nullptr, s, len, &native);
    std::string error;
    int64_t end = len == 0 ? -1 : c4_Storage::EndOfData(Tcl_DStringValue(&native), &error);
    Tcl_DStringFree(&native);
    if (end < 0) return Fail(interp, error.empty() ? "no such file" : error.c_str());
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(end));
    return TCL_OK;
}

// The channel named by obj, switched to binary, if it is open for mode.
Tcl_Channel BinaryChannel(Tcl_Interp *interp, Tcl_Obj *obj, int mode) {
    int actual;
    Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(obj), &actual);
    if (chan == nullptr || (actual & mode) == 0) return nullptr;
    if (Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) return nullptr;
    return chan;
}

}  // namespace

int WrongArgs(Tcl_Interp *interp, const char *usage) {
    // usage follows the mk:: prefix, so "file option ?tag ...?" becomes "mk::file option ?tag
    // ...?".
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("wrong # args: should be \"mk::%s\"", usage));
    return TCL_ERROR;
}

// mk::file option ?tag ...?: storages. Results are the tag (or what the
// subcommand reports); errors are the binding's fixed messages.
int FileObjCmd(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *ws = static_cast<Workspace *>(data);
    static const char *const subcommands[] = {"open", "end",   "close", "commit",     "rollback", "load",
                                              "save", "views", "aside", "autocommit", "space",    nullptr};
    enum { kOpen, kEnd, kClose, kCommit, kRollback, kLoad, kSave, kViews, kAside, kAutocommit, kSpace };
    const char *usage = "file option ?tag ...?";
    // Six words at most caps open at a tag, a file and three options.
    if (objc < 2 || objc > 6) return WrongArgs(interp, usage);
    int sub;
    if (Tcl_GetIndexFromObj(interp, objv[1], subcommands, "option", 0, &sub) != TCL_OK) return TCL_ERROR;
    // open is routed before the objc check below because it also works with no tag.
    if (sub == kOpen) return FileOpen(ws, interp, objc, objv);
    if (objc < 3) return WrongArgs(interp, usage);
    // end takes a file name, not a tag, so it needs no open storage.
    if (sub == kEnd) return FileEnd(interp, objv[2]);
    if (sub == kAside && objc != 4) return Fail(interp, "mk::file aside: needs 2 storage args");
    if (sub == kAutocommit && objc != 3) return Fail(interp, "mk::file autocommit: too many args");
    if ((sub == kLoad || sub == kSave) && objc < 4) return WrongArgs(interp, usage);

    Slot *slot = FindSlot(ws, interp, objv[2]);
    if (slot == nullptr) return TCL_ERROR;
    c4_Storage &storage = *slot->storage;
    // Commit and rollback take "-full" (that exact word) to reach past an
    // aside storage; other words are ignored.
    const bool full = objc > 3 && strcmp(Tcl_GetString(objv[3]), "-full") == 0;
    switch (sub) {
        case kClose:
            // objv[2] belongs to the caller, so it is still returned as the result after the slot
            // is closed.
            Workspace::Close(slot);
            break;
        case kCommit:
            if (storage.IsInMemory()) return Fail(interp, "cannot commit temporary dataset");
            // Invalidate comes before each subcommand here that can change data, as the row
            // commands do before changing structure.
            Invalidate();
            // A read-only storage fails with the same I/O message as a failed write.
            if (!storage.IsWritable() || !storage.Commit(full))
                return Fail(interp, "I/O error during commit");
            break;
        case kRollback:
            if (storage.IsInMemory()) return Fail(interp, "cannot rollback temporary dataset");
            Invalidate();
            if (!storage.Rollback(full)) {
                Tcl_SetObjResult(interp, Tcl_ObjPrintf("rollback failed: %s", storage.Error().c_str()));
                return TCL_ERROR;
            }
            break;
        case kLoad: {
            Tcl_Channel chan = BinaryChannel(interp, objv[3], TCL_READABLE);
            if (chan == nullptr) return Fail(interp, "load from channel failed");
            ChannelStream stream(chan);
            Invalidate();
            if (!storage.LoadFrom(stream)) return Fail(interp, "load error");
            break;
        }
        case kSave: {
            Tcl_Channel chan = BinaryChannel(interp, objv[3], TCL_WRITABLE);
            if (chan == nullptr) return Fail(interp, "save to channel failed");
            ChannelStream stream(chan);
            // Saving changes no data, so it skips Invalidate.
            if (!storage.SaveTo(stream)) return Fail(interp, "save to channel failed");
            break;
        }
        case kViews: {
            Tcl_Obj *list = Tcl_NewObj();
            for (const std::string &name : storage.ViewNames()) {
                Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(name.data(), int(name.size())));
            }
            Tcl_SetObjResult(interp, list);
            // views returns the names instead of the tag.
            return TCL_OK;
        }
        case kAside: {
            Slot *aside = FindSlot(ws, interp, objv[3]);
            if (aside == nullptr) return TCL_ERROR;
            Invalidate();
            if (!storage.SetAside(*aside->storage)) {
                Tcl_SetObjResult(interp, Tcl_ObjPrintf("mk::file aside: %s", storage.Error().c_str()));
                return TCL_ERROR;
            }
            break;
        }
        case kAutocommit:
            // This only switches autocommit on; only -nocommit at open leaves a file storage
            // without it.
            slot->autoCommit = true;
            break;
        case kSpace: {
            // A debugging aid: where the committed state lies in the file.
            if (storage.IsInMemory() || slot->mode != 1) {
                return Fail(interp, "storage is not persistent");
            }
            Tcl_Obj *list = Tcl_NewObj();
            // Each region adds its two values to one flat list, so two regions give four numbers.
            for (const auto &region : storage.UsedSpace()) {
                Tcl_ListObjAppendElement(nullptr, list, Tcl_NewWideIntObj(region.first));
                Tcl_ListObjAppendElement(nullptr, list, Tcl_NewWideIntObj(region.second));
            }
            Tcl_SetObjResult(interp, list);
            return TCL_OK;
        }
    }
    Tcl_SetObjResult(interp, objv[2]);
    return TCL_OK;
}

}  // namespace mk4tcl
