#include "mk/tcl/workspace.h"

#include <algorithm>

namespace mk4tcl {
namespace {

constexpr const char *kAssocKey = "mk4tcl";

uint64_t epoch = 1;
uint64_t nextWorkspaceId = 1;
uint64_t nextSlotSerial = 1;
bool exitHandlerSet = false;

// Every live workspace, for shared storages and for closing at exit.
std::vector<Workspace *> &LiveWorkspaces() {
    static std::vector<Workspace *> live;
    return live;
}

}  // namespace

uint64_t Epoch() {
    return epoch;
}
void Invalidate() {
    ++epoch;
}

Workspace *Workspace::Of(Tcl_Interp *interp) {
    auto *ws = static_cast<Workspace *>(Tcl_GetAssocData(interp, kAssocKey, nullptr));
    if (ws == nullptr) {
        ws = new Workspace(interp);
        Tcl_SetAssocData(interp, kAssocKey, DeleteProc, ws);
    }
    return ws;
}

Workspace *Workspace::ById(uint64_t id) {
    for (Workspace *ws : LiveWorkspaces()) {
        if (ws->id_ == id) return ws;
    }
    return nullptr;
}

Slot *Workspace::SlotBySerial(uint64_t serial) {
    for (Workspace *ws : LiveWorkspaces()) {
        for (const auto &slot : ws->slots_) {
            if (slot && slot->serial == serial) return slot.get();
        }
    }
    return nullptr;
}

Workspace::Workspace(Tcl_Interp *interp) : interp_(interp), id_(nextWorkspaceId++) {
    temps_.resize(1);
    LiveWorkspaces().push_back(this);
    if (!exitHandlerSet) {
        exitHandlerSet = true;
        Tcl_CreateExitHandler(ExitProc, nullptr);
    }
}

Workspace::~Workspace() {
    CloseAll();
    auto &live = LiveWorkspaces();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    Invalidate();
}

void Workspace::DeleteProc(ClientData data, Tcl_Interp *) {
    delete static_cast<Workspace *>(data);
}

// At process exit interpreters are not necessarily deleted: close (and so
// auto-commit) every storage still open.
void Workspace::ExitProc(ClientData) {
    // At exit only the commits matter: a workspace whose storages cannot
    // commit is left as it is, its memory and file mappings going with the
    // process (a kit saves unmapping its payload at every exit).
    for (Workspace *ws : LiveWorkspaces()) {
        bool commits = false;
        for (const auto &slot : ws->slots_) {
            commits = commits || (slot && (slot->storage->IsWritable() || slot->storage->IsAsideOfAnother()));
        }
        if (commits) ws->CloseAll();
    }
}

Slot *Workspace::Find(std::string_view tag) const {
    for (const auto &slot : slots_) {
        if (slot && slot->tag == tag) return slot.get();
    }
    for (Workspace *ws : LiveWorkspaces()) {
        if (ws == this) continue;
        for (const auto &slot : ws->slots_) {
            if (slot && slot->shared && slot->tag == tag) return slot.get();
        }
    }
    return nullptr;
}

Slot *Workspace::Add(std::unique_ptr<Slot> slot) {
    slot->owner = this;
    slot->serial = nextSlotSerial++;
    Invalidate();
    for (auto &free : slots_) {
        if (!free) {
            free = std::move(slot);
            return free.get();
        }
    }
    slots_.push_back(std::move(slot));
    return slots_.back().get();
}

void Workspace::Close(Slot *slot) {
    if (slot->autoCommit && slot->storage->IsWritable()) slot->storage->Commit();
    Invalidate();
    for (auto &owned : slot->owner->slots_) {
        if (owned.get() == slot) {
            owned.reset();
            break;
        }
    }
}

void Workspace::CloseAll() {
    // A storage is closed before its aside storage, so that its auto-commit
    // still reaches the aside, which then commits that too. Storages that
    // are asides of each other close in slot order.
    for (;;) {
        Slot *next = nullptr;
        for (auto &slot : slots_) {
            if (!slot) continue;
            if (next == nullptr) next = slot.get();
            if (!slot->storage->IsAsideOfAnother()) {
                next = slot.get();
                break;
            }
        }
        if (next == nullptr) return;
        Close(next);
    }
}

int Workspace::NewTempRow(bool withRow) {
    size_t n = 1;
    while (n < temps_.size() && temps_[n].refs > 0)
        ++n;
    if (n == temps_.size()) temps_.emplace_back();
    temps_[n].view = c4_View::NewDetached();
    if (withRow) temps_[n].view.SetSize(1);
    temps_[n].refs = 1;
    return int(n);
}

c4_View Workspace::TempView(int n) const {
    if (n <= 0 || size_t(n) >= temps_.size() || temps_[n].refs <= 0) return c4_View();
    return temps_[n].view;
}

void Workspace::RetainTemp(int n) {
    if (n > 0 && size_t(n) < temps_.size()) ++temps_[n].refs;
}

void Workspace::ReleaseTemp(int n) {
    if (n > 0 && size_t(n) < temps_.size() && temps_[n].refs > 0 && --temps_[n].refs == 0) {
        temps_[n].view = c4_View();
    }
}

}  // namespace mk4tcl
