// Turning the in-memory tree back into columns: changed columns encoded in
// commit order, each placed in free space of the datafile or as the next
// aside column.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "mk/allocator.h"
#include "mk/column.h"
#include "mk/seq.h"

namespace mk {

// A new column: its position (~id for an aside column) and bytes; origin is
// where the column it replaces lay in the datafile.
struct PendingWrite {
    int64_t pos;
    std::vector<uint8_t> bytes;
    int64_t origin = 0;
};

// Encodes a tree in commit order, placing every new column through the
// allocator, or (GoAside) as the next aside columns. A normal commit keeps
// the position of every column that did not change, except that a commit
// into the datafile moves aside columns into it; a fresh image (save)
// writes every column anew. Nothing in the tree changes until the finishers
// run (after the data is safely written).
class CommitWriter {
public:
    CommitWriter(Allocator *alloc, bool fresh, bool bigEndian)
        : alloc_(alloc), fresh_(fresh), bigEndian_(bigEndian) {}

    // New columns become the aside columns that follow those of backing.
    void GoAside(const Backing *backing) {
        aside_ = backing;
        nextId_ = int64_t(backing->aside.size());
    }
    // The root column: reserved 0, the description, one row, its columns.
    void EncodeRoot(Seq &root, std::vector<uint8_t> *out);
    // A new place for bytes replacing the column at old.
    Ref Place(std::vector<uint8_t> bytes, const Ref &old = Ref());
    // The old reference when its stored bytes equal bytes, else Place(bytes).
    Ref KeepOrPlace(const Ref &old, std::vector<uint8_t> bytes, Backing *b, const char *what);
    // True once the data turned out too large for a datafile (over 2 GB).
    bool tooLarge() const { return tooLarge_; }

    std::vector<PendingWrite> writes;
    std::vector<std::function<void()>> finishers;

private:
    void EncodeSeq(Seq &seq, std::vector<uint8_t> *out);
    void EncodeInt(IntColumn &col, Backing *b, std::vector<uint8_t> *out);
    void EncodeBytes(BytesColumn &col, int rows, std::vector<uint8_t> *out);
    void EncodeSubviews(SubviewColumn &col, Backing *b, std::vector<uint8_t> *out);
    bool KeepsRow(const Layout &layout, std::string_view row) const;
    static void PutRef(std::vector<uint8_t> *out, const Ref &ref);

    bool Fits(int64_t bytes);
    // Whether an unchanged column may stay where ref puts it.
    bool Keeps(const Ref &ref) const { return !fresh_ && (aside_ != nullptr || ref.pos >= 0); }

    Allocator *alloc_;
    bool fresh_;
    bool bigEndian_;
    const Backing *aside_ = nullptr;
    int64_t nextId_ = 0;
    int64_t placed_ = 0;
    bool tooLarge_ = false;
};

}  // namespace mk
