// The state behind a c4_Storage: its strategy, the tree of sequences and
// what the last commit left for the next one.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "mk/column.h"
#include "mk/encode.h"
#include "mk/seq.h"
#include "storage/strategy.h"

class c4_Storage;

namespace mk {

class AsideLink;

bool HostIsBigEndian();
// A root of no views and one row, as a storage without a database has.
std::shared_ptr<Seq> EmptyRoot(Backing *backing);

class StorageImpl {
public:
    StorageImpl(std::unique_ptr<c4_Strategy> strategy, int mode, bool inMemory);
    ~StorageImpl();

    // Reads the tree from the strategy (after open or for a rollback), with
    // the aside columns applied when an aside storage is declared.
    bool Load();
    // Writes the changes: into the aside storage when one is declared,
    // unless full asks to write everything (aside columns included) into the
    // datafile, which leaves the aside empty.
    bool Commit(bool full);
    // Drops the changes and reads the datafile again, with what the aside
    // storage holds now; full also drops the aside storage.
    bool Rollback(bool full);
    // Routes later commits into the storage whose state is target, then
    // rolls back. On failure (a damaged aside) no aside is declared.
    bool SetAside(c4_Storage *storage, StorageImpl *target);
    bool HasAside() const { return aside_ != nullptr; }
    bool SaveTo(c4_Stream &stream);
    bool LoadFrom(c4_Stream &stream);

    // What the committed state occupies in the datafile (see c4_Storage).
    std::vector<std::pair<int64_t, int64_t>> UsedSpace();

    // Index of a top-level view (a subview property of the root), or -1.
    int FindView(std::string_view name) const;
    std::shared_ptr<Seq> ViewSeq(int index) const;

    std::unique_ptr<c4_Strategy> strategy;
    Backing backing;
    std::shared_ptr<Seq> root;
    int mode;
    bool inMemory;
    bool opened = true;
    bool damagedAtLoad = false;
    std::string error;
    // The rows of stored views deleted since they were read: such a view
    // stays readable as a temporary one until the next commit, but laid out
    // again it starts empty (Metakit brings the deleted rows back).
    std::vector<std::weak_ptr<Seq>> deletedViews;
    // Links of the storages that use this one as their aside storage.
    std::vector<AsideLink *> asideUsers;

private:
    struct FilePlan;

    bool Fail(const std::string &message);
    void DropAside();

    // Loading (load.cpp).
    bool ApplyAside();
    bool Reload();
    static bool WithinCells(Seq &seq, int64_t *budget);

    // Committing (commit.cpp), in the order of its steps.
    bool EncodeChanges(CommitWriter &writer, const Ref &current, bool dropTemps,
                       std::vector<uint8_t> *rootBytes, bool *unchanged);
    bool CommitAside();
    bool CommitToFile();
    bool FindEnd(FilePlan *plan);
    bool ReserveInUse(const FilePlan &plan, Allocator *alloc);
    bool PlaceTails(int64_t limit, FilePlan *plan);
    bool CommitInPlace(const FilePlan &plan, const std::vector<PendingWrite> &writes);
    bool CommitNewDatabase(const FilePlan &plan, const std::vector<PendingWrite> &writes);
    bool CommitGrowing(const FilePlan &plan, const std::vector<PendingWrite> &writes);
    void AdoptCommit(const FilePlan &plan);
    // Runs what a commit leaves to do once written; dropTemps also drops the
    // temporary properties and views.
    void FinishCommit(std::vector<std::function<void()>> &finishers, bool dropTemps);
    bool WriteAt(int64_t pos, const uint8_t *bytes, int64_t len);
    bool WriteAll(const std::vector<PendingWrite> &writes);
    bool Sync();
    void Undo(int64_t end);
    bool MarkerAt(int64_t pos);
    bool WriteMarker(int64_t pos, bool whole);
    bool DropTrailer(int64_t end);
    struct Span {
        int64_t pos;
        const uint8_t *bytes;
        int64_t len;
    };
    bool NoMarkerCopyBefore(int64_t end, int64_t fileEnd, const std::vector<PendingWrite> &writes,
                            std::initializer_list<Span> spans);

    Ref committedRoot_;  // in the datafile; size 0: nothing committed yet
    Ref currentRoot_;    // the state loaded or committed last (maybe aside)
    std::unique_ptr<AsideLink> aside_;
    int64_t dbEnd_ = 0;                                 // relative end of the committed database
    std::vector<std::pair<int64_t, int64_t>> carried_;  // kept reserved by the last commit
    int64_t extendFloor_ = -1;  // extend mode: the end the file had before this session's commits
};

}  // namespace mk
