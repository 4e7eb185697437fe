// Turning the in-memory tree back into columns: first-fit allocation of
// file space, encoding of changed columns in commit order, and the walk
// that finds every byte the committed state still uses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mk/column.h"
#include "mk/seq.h"

namespace mk {

// First-fit allocator over the free space of a datafile.
class Allocator {
public:
    // Marks [start, end) as in use; call before Finalize.
    void Reserve(int64_t start, int64_t end);
    // The reservations so far, sorted, overlapping and adjacent ones merged.
    std::vector<std::pair<int64_t, int64_t>> Used() const;
    // Turns the reservations into a list of free gaps.
    void Finalize();
    // Lowest free position where size bytes fit.
    int64_t Allocate(int64_t size);
    // End of the highest byte in use.
    int64_t limit() const { return end_; }

private:
    std::vector<std::pair<int64_t, int64_t>> used_;
    std::vector<std::pair<int64_t, int64_t>> gaps_;
    int64_t end_ = 0;
};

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

// Reserves every column that the state rooted at root uses (root column,
// data, sizes, memo columns and memo items, subview columns, recursively).
// False with a message when the stored tree is damaged.
bool ReserveCommitted(Backing *backing, const Ref &root, Allocator *alloc, std::string *error);

// Parses a root column into its layout and root sequence.
bool ParseRoot(Backing *backing, const Ref &root, std::shared_ptr<Seq> *out, std::string *error);

}  // namespace mk
