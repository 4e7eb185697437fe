// The state behind a c4_Storage: its strategy, the tree of sequences and
// what the last commit left for the next one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mk/column.h"
#include "mk/commit.h"
#include "mk/seq.h"
#include "storage/strategy.h"

namespace mk {

class StorageImpl {
public:
    StorageImpl(std::unique_ptr<c4_Strategy> strategy, int mode, bool inMemory);

    // Reads the tree from the strategy (after open or for a rollback).
    bool Load();
    bool Commit();
    bool SaveTo(c4_Stream &stream);
    bool LoadFrom(c4_Stream &stream);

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

private:
    bool Fail(const std::string &message);
    static bool WithinCells(Seq &seq, int64_t *budget);
    bool WriteAt(int64_t pos, const uint8_t *bytes, int64_t len);
    bool WriteAll(const std::vector<PendingWrite> &writes);
    bool Sync();
    void Undo(int64_t end);
    bool MarkerAt(int64_t pos);
    bool WriteMarker(int64_t pos, bool whole);
    bool DropTrailer(int64_t end);
    bool NoMarkerCopyBefore(int64_t end, int64_t fileEnd);
    void FinishCommit(std::vector<std::function<void()>> &finishers);

    Ref committedRoot_;                                 // size 0: nothing committed yet
    int64_t dbEnd_ = 0;                                 // relative end of the committed database
    std::vector<std::pair<int64_t, int64_t>> carried_;  // kept reserved by the last commit
};

}  // namespace mk
