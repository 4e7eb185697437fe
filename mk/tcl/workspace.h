// The binding's per-interpreter state: the storages open under their tags
// and the temporary rows of mk::row create / mk::cursor create.
#pragma once

#include <tcl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mk/mk.h"

namespace mk4tcl {

class Workspace;

// One storage open under a tag.
struct Slot {
    std::string tag;
    std::string fileName;  // as the script gave it; empty for an in-memory storage
    std::unique_ptr<c4_Storage> storage;
    int mode = 1;  // 0 read-only, 1 read-write, 2 extend
    bool autoCommit = false;
    bool shared = false;  // also found by the tag from other interpreters
    Workspace *owner = nullptr;
    uint64_t serial = 0;  // unique for the life of the process
};

// Counts the changes that can make a resolved path point elsewhere: opening,
// closing, committing, restructuring, inserting or deleting rows. A path
// resolved under an older count is resolved again from its string.
uint64_t Epoch();
void Invalidate();

class Workspace {
public:
    // The workspace of an interpreter, made on first use and deleted (closing
    // its storages) with the interpreter.
    static Workspace *Of(Tcl_Interp *interp);
    // A live workspace by its id, or null once deleted.
    static Workspace *ById(uint64_t id);
    // An open storage by its serial number, in any live workspace.
    static Slot *SlotBySerial(uint64_t serial);

    uint64_t id() const { return id_; }
    Tcl_Interp *interp() const { return interp_; }

    // The storage under a tag: this interpreter's own, else a shared one.
    Slot *Find(std::string_view tag) const;
    // This interpreter's storages in slot order (null for free slots).
    const std::vector<std::unique_ptr<Slot>> &slots() const { return slots_; }
    // Takes an opened storage into the first free slot.
    Slot *Add(std::unique_ptr<Slot> slot);
    // Commits when in auto-commit mode (failures are not reported), then
    // closes the storage and frees its slot.
    static void Close(Slot *slot);
    void CloseAll();

    // Temporary rows: each is a stand-alone view (one row, or none for the
    // stand-in of an unknown tag), alive while some cursor value refers to
    // it. Numbers start at 1 and are reused. A new one comes with one
    // reference, which the caller releases once a cursor value holds it.
    int NewTempRow(bool withRow);
    c4_View TempView(int n) const;  // invalid when n is not in use
    void RetainTemp(int n);
    void ReleaseTemp(int n);

private:
    explicit Workspace(Tcl_Interp *interp);
    ~Workspace();
    static void DeleteProc(ClientData data, Tcl_Interp *interp);
    static void ExitProc(ClientData data);

    struct TempRow {
        c4_View view;
        int refs = 0;
    };

    Tcl_Interp *interp_;
    uint64_t id_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<TempRow> temps_;  // index 0 unused
};

}  // namespace mk4tcl
