// Committing: the changes of a storage written into its datafile, or into
// its aside storage, and a whole image saved to a stream. The columns are
// encoded by CommitWriter (encode.cpp); this file decides where and in
// which order the bytes reach the file.
//
// Design notes. A commit into the datafile keeps these rules; each step
// below names the ones it keeps.
//
// 1. After any one step (a write and the sync after it) the file opens as
//    the old state or as the new one. New columns go only into space the
//    old state does not use, and one last write switches: the 8-byte commit
//    tail at the end, or for a new database its tails.
//
// 2. Tails never cross a 512-byte boundary of the file, since a power cut
//    may tear a write there. Where the commit tail to rewrite in place
//    crosses one, the commit grows the file instead; new tails that would
//    cross one move up to the next boundary. A new database's tails switch
//    from nothing, so they may cross one.
//
// 3. In a payload file the old marker is cleared before the new state takes
//    over, and no copy of the marker lands within the last 4,096 bytes: the
//    search takes the occurrence farthest from the end within the first
//    window that holds one, so a marker or copy before the new one would win.
//    A commit that would write such a copy is refused before its first write.
//
// 4. Extend mode reuses only what its own session freed: nothing the file
//    held when it was opened (or rolled back) is written to, the header
//    included, and every commit adds a segment.
//
// 5. A failed step puts back what the commit changed (the old commit tail,
//    the file's old end, the old header, the old marker), so that the file
//    is the old state again and the commit can be retried.
//
// 6. Nothing of the tree in memory changes until the data is on disk: the
//    writer's finishers run last, and a failed commit leaves the storage as
//    it was.
#include <algorithm>
#include <climits>
#include <cstring>

#include "mk/aside.h"
#include "mk/encode.h"
#include "mk/load.h"
#include "mk/storage_impl.h"
#include "storage/payload_marker.h"
#include "storage/tail_offset.h"

namespace mk {
namespace {

void PutBig32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// An 8-byte mark: four leading bytes, then a big-endian 32-bit value.
std::vector<uint8_t> Mark(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t value) {
    std::vector<uint8_t> m = {a, b, c, d, 0, 0, 0, 0};
    PutBig32(m.data() + 4, value);
    return m;
}

// The file header (kind 0x1A) or a segment mark (0x0A): the letters of the
// byte order, then a length.
std::vector<uint8_t> Header(bool bigEndian, uint8_t kind, uint32_t length) {
    return Mark(bigEndian ? 'L' : 'J', bigEndian ? 'J' : 'L', kind, 0, length);
}

// Skip tail (distance back to the header) followed by the commit tail.
std::vector<uint8_t> Tails(int64_t at, const Ref &root) {
    std::vector<uint8_t> t = Mark(0x80, 0, 0, 0, uint32_t(at));
    std::vector<uint8_t> c =
        Mark(0x80, uint8_t(root.size >> 16), uint8_t(root.size >> 8), uint8_t(root.size), uint32_t(root.pos));
    t.insert(t.end(), c.begin(), c.end());
    return t;
}

// The unit that a disk writes whole (or a divisor of it).
constexpr int64_t kSectorSize = 512;

// True when len bytes at an absolute file offset span two sectors.
bool CrossesSector(int64_t offset, int64_t len) {
    return offset / kSectorSize != (offset + len - 1) / kSectorSize;
}

// True when a commit would write nothing: the new root column equals the
// one in effect, or there is none and no views (a storage without views is
// not written at all).
bool RootUnchanged(Backing &backing, const Ref &current, const std::vector<uint8_t> &rootBytes,
                   const Seq &root) {
    if (current.size == 0) return root.NumPersistent() == 0;
    const uint8_t *old = backing.At(current, "root column");
    return old != nullptr && int64_t(rootBytes.size()) == current.size &&
           memcmp(old, rootBytes.data(), rootBytes.size()) == 0;
}

}  // namespace

std::vector<std::pair<int64_t, int64_t>> StorageImpl::UsedSpace() {
    if (inMemory || committedRoot_.size == 0) return {};
    // The same reservations the next commit starts from.
    Allocator alloc;
    alloc.Reserve(0, 8);
    alloc.Reserve(dbEnd_ - 16, dbEnd_);
    for (const auto &c : carried_)
        alloc.Reserve(c.first, c.second);
    std::string why;
    if (!ReserveCommitted(&backing, committedRoot_, &alloc, &why)) return {};
    // The slot kept for the next segment mark may lie past the end.
    std::vector<std::pair<int64_t, int64_t>> used;
    for (auto region : alloc.Used()) {
        region.second = std::min(region.second, dbEnd_);
        if (region.first < region.second) used.push_back(region);
    }
    return used;
}

bool StorageImpl::WriteAt(int64_t pos, const uint8_t *bytes, int64_t len) {
    strategy->DataWrite(t4_i32(pos), bytes, int(len));
    return strategy->_failure == 0;
}

bool StorageImpl::WriteAll(const std::vector<PendingWrite> &writes) {
    for (const PendingWrite &w : writes) {
        if (!WriteAt(w.pos, w.bytes.data(), int64_t(w.bytes.size()))) return false;
    }
    return true;
}

bool StorageImpl::Sync() {
    strategy->DataCommit(0);
    return strategy->_failure == 0;
}

// Cuts the file back to where the committed database ended before a failed
// growing commit, so that its last bytes are the old tails again.
void StorageImpl::Undo(int64_t end) {
    strategy->DataTruncate(t4_i32(end));
}

// Keeps rule 6: called only once the commit's data is on disk, or when
// there was nothing to write.
void StorageImpl::FinishCommit(std::vector<std::function<void()>> &finishers, bool dropTemps) {
    for (auto &f : finishers)
        f();
    if (!dropTemps) return;
    // Temporary properties and views do not survive a commit.
    std::vector<Seq *> work = {root.get()};
    while (!work.empty()) {
        Seq *seq = work.back();
        work.pop_back();
        seq->DropTemps();
        for (int i = 0; i < seq->NumProps(); ++i) {
            if (seq->field(i).type != 'V') continue;
            static_cast<SubviewColumn *>(seq->column(i))->ForEachHeld([&work](Seq &kid) {
                work.push_back(&kid);
            });
        }
    }
}

// True when the payload marker lies at a relative position.
bool StorageImpl::MarkerAt(int64_t pos) {
    uint8_t marker[kPayloadMarkerSize];
    uint8_t found[kPayloadMarkerSize];
    AssemblePayloadMarker(marker);
    return pos >= INT32_MIN && pos <= INT32_MAX &&
           strategy->DataRead(t4_i32(pos), found, kPayloadMarkerSize) == kPayloadMarkerSize &&
           memcmp(found, marker, kPayloadMarkerSize) == 0;
}

// Writes the payload marker at a relative position, or (whole false) zeros
// over it, which leaves no marker there.
bool StorageImpl::WriteMarker(int64_t pos, bool whole) {
    uint8_t marker[kPayloadMarkerSize] = {};
    if (whole) AssemblePayloadMarker(marker);
    return WriteAt(pos, marker, kPayloadMarkerSize);
}

// Before anything of a commit into a payload file is written: false (with
// error set) when a copy of the marker would lie within the search's first
// window before position end (relative) once the writes (the columns and
// the given spans) land on the file's present bytes, the window being the
// last 4,096 bytes of a file that ends at fileEnd. The search would take the
// copy, being farther from the end, and miss the database; refused before
// the first write, the copy never reaches the file.
bool StorageImpl::NoMarkerCopyBefore(int64_t end, int64_t fileEnd, const std::vector<PendingWrite> &writes,
                                     std::initializer_list<Span> spans) {
    const int64_t from = std::max<int64_t>(fileEnd - kFirstTailWindow, -int64_t(strategy->_baseOffset));
    if (end - from < kPayloadMarkerSize) return true;
    // Bytes past the file's present end read as zeros.
    std::vector<uint8_t> bytes(size_t(end - from), 0);
    strategy->DataRead(t4_i32(from), bytes.data(), int(bytes.size()));
    if (strategy->_failure != 0) return Fail("I/O error during commit");
    auto overlay = [&](int64_t pos, const uint8_t *data, int64_t len) {
        const int64_t lo = std::max(pos, from);
        const int64_t hi = std::min(pos + len, end);
        if (lo < hi) memcpy(bytes.data() + (lo - from), data + (lo - pos), size_t(hi - lo));
    };
    for (const PendingWrite &w : writes)
        overlay(w.pos, w.bytes.data(), int64_t(w.bytes.size()));
    for (const Span &span : spans)
        overlay(span.pos, span.bytes, span.len);
    uint8_t marker[kPayloadMarkerSize];
    AssemblePayloadMarker(marker);
    if (FindPattern(bytes.data(), int32_t(bytes.size()), marker, kPayloadMarkerSize) >= 0) {
        return Fail("I/O error during commit: data near the end holds the payload marker");
    }
    return true;
}

// Cuts a payload file back to a relative end just past its marker, dropping
// the bytes that trailed the marker: they were written for the file as it
// was and do not describe it once it changes. The file still opens as the
// same state. The mapping is renewed so that nothing reads the cut bytes.
bool StorageImpl::DropTrailer(int64_t end) {
    c4_Strategy &s = *strategy;
    if (s.FileSize() <= int64_t(s._baseOffset) + end) return s._failure == 0;
    if (!s.DataTruncate(t4_i32(end)) || !Sync()) return false;
    s._tailOffset = kPayloadMarkerSize;
    s.ResetFileMapping();
    backing.Remapped();
    return true;
}

bool StorageImpl::Commit(bool full) {
    if (inMemory) return Fail("cannot commit temporary dataset");
    if (aside_ != nullptr && !full) return CommitAside();
    if (!CommitToFile()) return false;
    currentRoot_ = committedRoot_;
    if (aside_ != nullptr) {
        // Everything the aside held is in the datafile now. Its change view
        // is emptied (unless it no longer holds just this storage's columns),
        // so that declaring it again later applies nothing stale.
        if (!aside_->lost() && aside_->Rows() == int64_t(backing.aside.size())) aside_->Clear();
        backing.aside.clear();
        backing.Remapped();
    }
    return true;
}

// The opening of every commit: the tree encoded (each changed column placed
// by the writer), refused when it turned out damaged or too large, and
// finished at once, with nothing written, when its root column equals
// current's.
bool StorageImpl::EncodeChanges(CommitWriter &writer, const Ref &current, bool dropTemps,
                                std::vector<uint8_t> *rootBytes, bool *unchanged) {
    writer.EncodeRoot(*root, rootBytes);
    if (backing.corrupt()) return Fail("I/O error during commit: " + backing.error());
    if (writer.tooLarge()) return Fail("I/O error during commit: datafile too large");
    *unchanged = RootUnchanged(backing, current, *rootBytes, *root);
    if (*unchanged) FinishCommit(writer.finishers, dropTemps);
    return true;
}

// A commit into the aside storage: every changed column becomes a new row
// of its change view, the root column last. The datafile is not touched.
// Keeps rule 6.
bool StorageImpl::CommitAside() {
    if (damagedAtLoad || backing.corrupt()) {
        return Fail("I/O error during commit: " + backing.error());
    }
    if (aside_->lost()) return Fail("I/O error during commit: the aside storage is closed");
    if (aside_->Rows() != int64_t(backing.aside.size())) {
        return Fail("I/O error during commit: the aside storage changed since it was read");
    }
    // The storage keeps the state it was read in plus its changes: what a
    // new layout dropped, and the temporary properties and views, stay
    // readable until the storage is read anew (as Metakit has them after
    // a commit aside).
    CommitWriter writer(nullptr, false, backing.bigEndian);
    writer.GoAside(&backing);
    std::vector<uint8_t> rootBytes;
    bool unchanged = false;
    if (!EncodeChanges(writer, currentRoot_, false, &rootBytes, &unchanged)) return false;
    if (unchanged) return true;
    const Ref rootRef = writer.Place(std::move(rootBytes), committedRoot_);
    if (rootRef.size >= (1 << 24)) return Fail("I/O error during commit: root column too large");
    std::vector<AsideColumn> columns;
    for (PendingWrite &w : writer.writes)
        columns.push_back(AsideColumn{w.origin, std::move(w.bytes)});
    std::string why;
    if (!aside_->Append(columns, &why)) return Fail("I/O error during commit: " + why);
    for (AsideColumn &c : columns)
        backing.aside.push_back(std::move(c));
    backing.Remapped();
    currentRoot_ = rootRef;
    FinishCommit(writer.finishers, false);
    return true;
}

// Where a commit into the datafile finds the committed database and puts
// the new state. Positions are relative to the database's start.
struct StorageImpl::FilePlan {
    bool payload = false;  // the database ends at a payload marker
    int64_t markerAt = 0;  // where that marker lies
    int64_t marker = 0;    // bytes of marker that follow the tails
    int64_t end = 0;       // end of the committed database, marker included (0: none)
    int64_t tailsEnd = 0;  // where the committed database's tails end
    Ref root;              // the new root column
    bool inPlace = false;  // switch by rewriting the commit tail where it is
    int64_t newTails = 0;  // where the tails go when the file grows
};

// A commit into the file: find the committed database's end, reserve what
// it uses, encode the changes into the space left, then switch to the new
// state in one of three ways (in place, a new database, growing) and adopt
// it.
bool StorageImpl::CommitToFile() {
    if (mode <= 0 || !strategy->IsValid()) return Fail("I/O error during commit: datafile is read-only");
    if (damagedAtLoad || backing.corrupt()) {
        return Fail("I/O error during commit: " + backing.error());
    }
    FilePlan plan;
    Allocator alloc;
    if (!FindEnd(&plan) || !ReserveInUse(plan, &alloc)) return false;

    CommitWriter writer(&alloc, false, backing.bigEndian);
    std::vector<uint8_t> rootBytes;
    bool unchanged = false;
    if (!EncodeChanges(writer, committedRoot_, true, &rootBytes, &unchanged)) return false;
    if (unchanged) return true;
    plan.root = writer.Place(std::move(rootBytes));
    if (plan.root.size >= (1 << 24)) return Fail("I/O error during commit: root column too large");
    if (!PlaceTails(alloc.limit(), &plan)) return false;

    const bool ok = plan.inPlace    ? CommitInPlace(plan, writer.writes)
                    : plan.end == 0 ? CommitNewDatabase(plan, writer.writes)
                                    : CommitGrowing(plan, writer.writes);
    if (!ok) return false;
    AdoptCommit(plan);
    FinishCommit(writer.finishers, true);
    return true;
}

// Step 1: where the committed database ends. A database that ends at a
// payload marker (tail offset above 0) keeps the file a payload file: the
// new state's tails are again followed by the marker, which then ends the
// file.
bool StorageImpl::FindEnd(FilePlan *plan) {
    c4_Strategy &s = *strategy;
    s._failure = 0;
    t4_i32 fileSize = s.FileSize();
    if (fileSize < 0) return Fail("I/O error during commit");

    plan->payload = s._tailOffset > 0;
    if (plan->payload) {
        plan->markerAt = int64_t(fileSize) - s._tailOffset - s._baseOffset;
        if (!MarkerAt(plan->markerAt)) {
            return Fail("I/O error during commit: the payload marker is no longer where the file had it");
        }
        // The database ends at the marker; the marker counts as in use, what
        // trailed it does not. Without a database the new one starts where
        // the marker is.
        plan->marker = kPayloadMarkerSize;
        plan->end = committedRoot_.size == 0 ? 0 : plan->markerAt + kPayloadMarkerSize;
    } else {
        plan->end = int64_t(fileSize) - s._baseOffset;
        if (committedRoot_.size == 0 && plan->end != 0) {
            // Nothing committed here yet, yet the file grew: start a new database
            // after its bytes.
            s.SetBase(fileSize);
            plan->end = 0;
        }
    }
    plan->tailsEnd = plan->payload ? dbEnd_ : plan->end;
    return true;
}

// Step 2: the space that the committed state, its tails and the slot for
// the next segment mark use, so that the new columns go elsewhere. Keeps
// rules 1 and 4.
bool StorageImpl::ReserveInUse(const FilePlan &plan, Allocator *alloc) {
    const int64_t E = plan.end;
    if (mode == 2 && extendFloor_ < 0) extendFloor_ = E;
    alloc->Reserve(0, 8);
    if (E > 0) {
        if (mode == 2) alloc->Reserve(0, extendFloor_ + 8);
        alloc->Reserve(plan.tailsEnd - 16, E);
        alloc->Reserve(E, E + 8);
        for (const auto &c : carried_)
            alloc->Reserve(c.first, c.second);
        std::string why;
        if (!ReserveCommitted(&backing, committedRoot_, alloc, &why)) {
            return Fail("I/O error during commit: " + why);
        }
    }
    alloc->Finalize();
    if (plan.payload && alloc->limit() > E + 8) {
        // Columns past the marker would be lost with the trailer.
        return Fail("I/O error during commit: damaged datafile: column lies outside the database");
    }
    return true;
}

// Step 3: how the commit switches to the new state, the columns being
// placed up to limit: in place when everything went into free space and the
// commit tail to rewrite lies within one sector, else by growing the file,
// with the new tails moved on to the next sector where they would cross
// one (a new database's tails switch from nothing, so they may cross one).
// Keeps rules 2 and 4.
bool StorageImpl::PlaceTails(int64_t limit, FilePlan *plan) {
    const int64_t base = strategy->_baseOffset;
    const int64_t E = plan->end;
    // Extend mode always adds a segment: no commit happens in place.
    plan->inPlace = mode != 2 && E > 0 && limit == E + 8 && dbEnd_ == plan->tailsEnd &&
                    !CrossesSector(base + plan->tailsEnd - 8, 8);
    int64_t T = std::max(E, limit);
    if (E > 0 && CrossesSector(base + T, 16 + plan->marker)) T += kSectorSize - (base + T) % kSectorSize;
    if (T + 16 + plan->marker + base > INT32_MAX) {
        return Fail("I/O error during commit: datafile too large");
    }
    plan->newTails = T;
    return true;
}

// Step 4, in place: everything went into free space, so the old state stays
// valid until the 8-byte commit tail is replaced. A payload marker stays
// where it is. Keeps rules 1, 2 and 5.
bool StorageImpl::CommitInPlace(const FilePlan &plan, const std::vector<PendingWrite> &writes) {
    c4_Strategy &s = *strategy;
    const int64_t tailsEnd = plan.tailsEnd;
    std::vector<uint8_t> tail = Tails(tailsEnd - 16, plan.root);
    uint8_t oldTail[8];
    if (plan.payload && !DropTrailer(plan.end)) return Fail("I/O error during commit");
    if (s.DataRead(t4_i32(tailsEnd - 8), oldTail, 8) != 8) return Fail("I/O error during commit");
    error = "I/O error during commit";
    bool ok = (!plan.payload ||
               NoMarkerCopyBefore(tailsEnd, plan.end, writes, {{tailsEnd - 8, tail.data() + 8, 8}})) &&
              WriteAll(writes) && Sync();
    if (ok && !(WriteAt(tailsEnd - 8, tail.data() + 8, 8) && Sync())) {
        // The switch may have reached the file without being made durable:
        // put the old commit tail back.
        s._failure = 0;
        WriteAt(tailsEnd - 8, oldTail, 8);
        Sync();
        ok = false;
    }
    return ok;
}

// Step 4, a new database: its tails come last, so until they are on disk
// the file does not end in a database and opens empty, as before. In a
// payload file the database starts at the marker (its header replaces it)
// and its tails come with a new marker in one write. Keeps rules 1, 3
// and 5.
bool StorageImpl::CommitNewDatabase(const FilePlan &plan, const std::vector<PendingWrite> &writes) {
    c4_Strategy &s = *strategy;
    const int64_t T = plan.newTails;
    if (plan.payload) {
        s.SetBase(t4_i32(s._baseOffset + plan.markerAt));
        if (!DropTrailer(plan.marker)) return Fail("I/O error during commit");
    }
    std::vector<uint8_t> header = Header(backing.bigEndian, 0x1A, uint32_t(T + 16));
    std::vector<uint8_t> tails = Tails(T, plan.root);
    if (plan.payload) {
        tails.resize(size_t(16 + plan.marker));
        AssemblePayloadMarker(tails.data() + 16);
    }
    error = "I/O error during commit";
    const bool ok =
        (!plan.payload || NoMarkerCopyBefore(T, T + 16 + plan.marker, writes, {{0, header.data(), 8}})) &&
        WriteAt(0, header.data(), 8) && WriteAll(writes) && Sync() &&
        WriteAt(T, tails.data(), int64_t(tails.size())) && Sync();
    if (!ok) {
        Undo(0);
        if (plan.payload) {
            // Back to the marker without a database that the file was.
            s._failure = 0;
            s._tailOffset = WriteMarker(0, true) && Sync() ? kPayloadMarkerSize : 0;
        }
    }
    return ok;
}

// Step 4, growing: first the old state's tails move to the new end (with a
// marker after them in a payload file), so that the file keeps opening as
// the old state while the columns, the segment mark and the header's new
// length are written and the old marker is zeroed; then one 8-byte write
// of the commit tail switches. Keeps rules 1, 2, 3, 4 and 5.
bool StorageImpl::CommitGrowing(const FilePlan &plan, const std::vector<PendingWrite> &writes) {
    c4_Strategy &s = *strategy;
    const int64_t E = plan.end;
    const int64_t T = plan.newTails;
    const int64_t marker = plan.marker;
    std::vector<uint8_t> oldTails = Tails(T, committedRoot_);
    std::vector<uint8_t> newTails = Tails(T, plan.root);
    if (plan.payload) {
        oldTails.resize(size_t(16 + marker));
        AssemblePayloadMarker(oldTails.data() + 16);
    }
    std::vector<uint8_t> segment = Header(backing.bigEndian, 0x0A, uint32_t(T + 16 - E));
    std::vector<uint8_t> header = Header(backing.bigEndian, 0x1A, uint32_t(T + 16));
    uint8_t oldHeader[8];
    // Extend mode leaves the header as the file had it.
    const bool rewriteHeader = mode == 1 && s.DataRead(0, oldHeader, 8) == 8;
    if (plan.payload && !DropTrailer(E)) return Fail("I/O error during commit");
    error = "I/O error during commit";
    const uint8_t zeros[kPayloadMarkerSize] = {};
    bool ok = (!plan.payload || NoMarkerCopyBefore(T, T + 16 + marker, writes,
                                                   {{E, segment.data(), 8},
                                                    {0, header.data(), rewriteHeader ? 8 : 0},
                                                    {E - marker, zeros, marker}})) &&
              WriteAt(T, oldTails.data(), int64_t(oldTails.size())) && Sync() && WriteAll(writes) &&
              WriteAt(E, segment.data(), 8) && (!rewriteHeader || WriteAt(0, header.data(), 8)) && Sync();
    const bool zeroed = ok && plan.payload;
    if (zeroed) ok = WriteMarker(E - marker, false) && Sync();
    ok = ok && WriteAt(T + 8, newTails.data() + 8, 8) && Sync();
    if (ok) return true;

    s._failure = 0;
    if (zeroed && !(WriteMarker(E - marker, true) && Sync())) {
        // The old marker cannot be put back: the file keeps opening as the
        // old state through the copy of its tails at the end, as long as
        // that copy's commit tail is the old one.
        s._failure = 0;
        WriteAt(T + 8, oldTails.data() + 8, 8);
        Sync();
        s.ResetFileMapping();
        backing.Remapped();
        dbEnd_ = T + 16;
        return false;
    }
    Undo(E);
    if (rewriteHeader) {
        s._failure = 0;
        WriteAt(0, oldHeader, 8);
        Sync();
    }
    return false;
}

// Step 5: the new state is the committed one. What the committed tails and
// the slot after them occupied stays reserved for the next commit (see
// ReserveInUse). Keeps rule 6 with FinishCommit, which runs after it.
void StorageImpl::AdoptCommit(const FilePlan &plan) {
    c4_Strategy &s = *strategy;
    s.ResetFileMapping();
    if (plan.payload) s._tailOffset = kPayloadMarkerSize;
    backing.Remapped();
    s._rootPos = t4_i32(plan.root.pos);
    s._rootLen = t4_i32(plan.root.size);
    committedRoot_ = plan.root;
    carried_.clear();
    if (plan.end > 0) {
        carried_.emplace_back(plan.tailsEnd - 16, plan.end);
        carried_.emplace_back(plan.end, plan.end + 8);
    }
    dbEnd_ = plan.inPlace ? plan.tailsEnd : plan.newTails + 16;
}

bool StorageImpl::SaveTo(c4_Stream &stream) {
    Allocator alloc;
    alloc.Reserve(0, 8);
    alloc.Finalize();
    CommitWriter writer(&alloc, true, backing.bigEndian);
    std::vector<uint8_t> rootBytes;
    writer.EncodeRoot(*root, &rootBytes);
    if (backing.corrupt()) return Fail(backing.error());
    if (writer.tooLarge()) return Fail("save to channel failed: data too large");
    Ref rootRef = writer.Place(std::move(rootBytes));
    int64_t T = alloc.limit();
    if (T + 16 > INT32_MAX) return Fail("save to channel failed: data too large");
    c4_StreamStrategy image;
    std::vector<uint8_t> header = Header(backing.bigEndian, 0x1A, uint32_t(T + 16));
    image.DataWrite(0, header.data(), 8);
    for (const PendingWrite &w : writer.writes) {
        image.DataWrite(t4_i32(w.pos), w.bytes.data(), int(w.bytes.size()));
    }
    std::vector<uint8_t> tails = Tails(T, rootRef);
    image.DataWrite(t4_i32(T), tails.data(), 16);
    if (image._failure != 0 || !image.WriteTo(&stream)) return Fail("save to channel failed");
    return true;
}

}  // namespace mk
