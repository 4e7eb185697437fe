// Loading: a storage's state read from its datafile (or a stream image),
// with the aside columns applied, and read again for a rollback or when an
// aside storage is declared.
#include "mk/load.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "mk/aside.h"
#include "mk/storage_impl.h"
#include "mk/varint.h"

namespace mk {

// ---------------------------------------------------------------------------
// Walking the committed state

namespace {

class UsedWalker {
public:
    UsedWalker(Backing *b, Allocator *alloc) : b_(b), alloc_(alloc) { budget_ = 4 * b->Bytes() + 4096; }

    bool Fail(const char *what) {
        error = std::string("damaged datafile: ") + what;
        return false;
    }

    // Aside columns (negative positions) take no file space.
    bool Use(const Ref &ref) {
        if (!b_->Contains(ref)) {
            return Fail(ref.pos >= 0 ? "column lies outside the file"
                                     : "column names no aside column of its size");
        }
        if (ref.pos >= 0) alloc_->Reserve(ref.pos, ref.pos + ref.size);
        return true;
    }

    bool ReadRef(const uint8_t **p, const uint8_t *end, Ref *ref) {
        int64_t size, pos = 0;
        if (!GetVarint(p, end, &size) || size < 0) return Fail("bad column reference");
        if (size > 0 && !GetVarint(p, end, &pos)) return Fail("bad column reference");
        *ref = Ref{pos, size};
        return Use(*ref);
    }

    bool Memos(const Ref &memo) {
        if (memo.size == 0) return true;
        const uint8_t *p = b_->At(memo, "memo column");
        const uint8_t *end = p + memo.size;
        while (p < end) {
            int64_t skip;
            Ref item;
            if (!GetVarint(&p, end, &skip) || skip < 0) return Fail("bad memo column");
            if (!ReadRef(&p, end, &item)) return false;
        }
        return true;
    }

    bool Columns(const std::shared_ptr<const Layout> &layout, int64_t rows, const uint8_t **p,
                 const uint8_t *end, int depth) {
        if (rows == 0) return true;
        for (const Field &f : layout->fields) {
            Ref a, sizes, memo;
            if (!ReadRef(p, end, &a)) return false;
            if (f.type == 'S' || f.type == 'B') {
                if (a.size > 0 && !ReadRef(p, end, &sizes)) return false;
                if (!ReadRef(p, end, &memo) || !Memos(memo)) return false;
            } else if (f.type == 'V' && a.size > 0) {
                std::shared_ptr<const Layout> kid = f.recursive ? layout : f.sub;
                if (!Subviews(kid, rows, a, depth + 1)) return false;
            }
        }
        return true;
    }

    bool Subviews(const std::shared_ptr<const Layout> &layout, int64_t rows, const Ref &ref, int depth) {
        budget_ -= ref.size;
        if (budget_ < 0 || depth > kMaxSubviewDepth) return Fail("subviews nested too deeply");
        const uint8_t *p = b_->At(ref, "subview column");
        const uint8_t *end = p + ref.size;
        for (int64_t r = 0; r < rows; ++r) {
            int64_t reserved, n;
            if (!GetVarint(&p, end, &reserved) || reserved != 0 || !GetVarint(&p, end, &n) || n < 0) {
                return Fail("bad subview column");
            }
            if (!Columns(layout, n, &p, end, depth)) return false;
        }
        return p == end || Fail("bad subview column");
    }

    std::string error;

private:
    Backing *b_;
    Allocator *alloc_;
    int64_t budget_;
};

}  // namespace

bool ReserveCommitted(Backing *backing, const Ref &root, Allocator *alloc, std::string *error) {
    UsedWalker walker(backing, alloc);
    std::shared_ptr<Seq> seq;
    if (!ParseRoot(backing, root, &seq, error) || !walker.Use(root)) {
        if (error->empty()) *error = walker.error;
        return false;
    }
    // Re-read the references after the description.
    const uint8_t *p = backing->At(root, "root column");
    const uint8_t *end = p + root.size;
    int64_t reserved = 0, len = 0, rows = 0;
    GetVarint(&p, end, &reserved);
    GetVarint(&p, end, &len);
    p += len;
    GetVarint(&p, end, &rows);
    if (!walker.Columns(seq->layout(), rows, &p, end, 0)) {
        *error = walker.error;
        return false;
    }
    return true;
}

bool ParseRoot(Backing *backing, const Ref &root, std::shared_ptr<Seq> *out, std::string *error) {
    const uint8_t *p = backing->Read(root, "root column");
    if (p == nullptr || root.size == 0) {
        *error = "damaged datafile: root column lies outside the file";
        return false;
    }
    const uint8_t *end = p + root.size;
    int64_t reserved, len, rows;
    if (!GetVarint(&p, end, &reserved) || reserved != 0 || !GetVarint(&p, end, &len) || len < 0 ||
        len > end - p) {
        *error = "damaged datafile: bad root column";
        return false;
    }
    auto layout = std::make_shared<Layout>();
    std::string why;
    if (!ParseLayout(std::string_view(reinterpret_cast<const char *>(p), len), layout.get(), &why)) {
        *error = "damaged datafile: " + why;
        return false;
    }
    p += len;
    auto seq = std::make_shared<Seq>(backing, layout, 0);
    if (!GetVarint(&p, end, &rows) || rows != 1 || !seq->ParseColumns(rows, &p, end) || p != end) {
        *error = "damaged datafile: bad root column";
        return false;
    }
    *out = std::move(seq);
    return true;
}

bool StorageImpl::Load() {
    // What the strategy kept from the open (the file's size and last bytes)
    // serves this load only: a commit, say, then reads the file as it is.
    struct ForgetOpenReads {
        c4_Strategy &strategy;
        ~ForgetOpenReads() { strategy.ForgetOpenReads(); }
    } forget{*strategy};
    backing.Remapped();
    backing.ClearError();
    error.clear();
    damagedAtLoad = false;
    carried_.clear();
    extendFloor_ = -1;
    committedRoot_ = Ref();
    currentRoot_ = Ref();
    dbEnd_ = 0;
    backing.bigEndian = HostIsBigEndian();
    root = EmptyRoot(&backing);
    if (inMemory) return true;

    c4_Strategy &s = *strategy;
    t4_i32 limit = s.FileSize();
    if (s._failure != 0 || limit < 0) {
        damagedAtLoad = true;
        return Fail("I/O error while reading the datafile");
    }
    t4_i32 end = s.EndOfData(limit);
    if (s._failure != 0) {
        // A read failed: that is no proof that the file holds no database.
        damagedAtLoad = true;
        backing.ReadFailed();
        return Fail(backing.error());
    }
    if (end < 0) {
        // Not a database: an empty storage whose first commit appends one.
        s.SetBase(limit);
        backing.Remapped();
        return ApplyAside();
    }
    backing.Remapped();  // the base moved onto the header
    if (s._rootLen < 0) {
        damagedAtLoad = true;
        backing.Corrupt("pre-2.0 datafiles are not supported");
        return Fail(backing.error());
    }
    backing.bigEndian = s._bytesFlipped != HostIsBigEndian();
    backing.vParsed = 0;
    Ref rootRef{s._rootPos, s._rootLen};
    std::shared_ptr<Seq> parsed;
    std::string why;
    if (!ParseRoot(&backing, rootRef, &parsed, &why)) {
        damagedAtLoad = true;
        backing.Corrupt(why.substr(why.find(':') + 2));
        return Fail(backing.error());
    }
    root = std::move(parsed);
    committedRoot_ = rootRef;
    currentRoot_ = rootRef;
    dbEnd_ = int64_t(end) - s._baseOffset;
    return ApplyAside();
}

// Replaces the tree read from the datafile by the one of the last aside
// column, the root column of the last commit that went aside. Every
// reference in it is checked at once (an aside storage may be damaged or
// belong to another datafile), not only when a value is read.
bool StorageImpl::ApplyAside() {
    if (!backing.asideDeclared || backing.aside.empty()) return true;
    const int64_t last = int64_t(backing.aside.size()) - 1;
    const Ref rootRef{~last, int64_t(backing.aside[last].bytes.size())};
    backing.vParsed = 0;
    Allocator unused;
    std::shared_ptr<Seq> parsed;
    std::string why;
    if (!ReserveCommitted(&backing, rootRef, &unused, &why) || !ParseRoot(&backing, rootRef, &parsed, &why)) {
        damagedAtLoad = true;
        backing.Corrupt("aside storage: " + why.substr(why.find(':') + 2));
        return Fail(backing.error());
    }
    root = std::move(parsed);
    currentRoot_ = rootRef;
    return true;
}

// Maps the datafile again and loads it (with the aside columns).
bool StorageImpl::Reload() {
    c4_Strategy &s = *strategy;
    s.SetBase(0);
    s._failure = 0;
    s.ResetFileMapping();
    return Load();
}

bool StorageImpl::SetAside(c4_Storage *storage, StorageImpl *target) {
    if (inMemory) return Fail("an in-memory storage cannot have an aside storage");
    if (target == this) return Fail("a storage cannot be its own aside storage");
    for (AsideLink *user : target->asideUsers) {
        if (user != aside_.get()) return Fail("that storage is already the aside storage of another one");
    }
    auto link = std::make_unique<AsideLink>(storage, target);
    std::vector<AsideColumn> columns;
    std::string why;
    if (!link->Read(&columns, &why)) return Fail(why);
    aside_ = std::move(link);
    backing.asideDeclared = true;
    backing.aside = std::move(columns);
    if (Reload()) return true;
    why = error;
    DropAside();
    Reload();
    return Fail(why);
}

bool StorageImpl::Rollback(bool full) {
    if (full) DropAside();
    std::string why;
    if (aside_ != nullptr && !aside_->lost()) {
        // The aside storage may have changed meanwhile (rolled back, say).
        std::vector<AsideColumn> columns;
        if (!aside_->Read(&columns, &why)) columns.clear();
        backing.aside = std::move(columns);
    }
    if (!Reload()) return false;
    if (!why.empty()) {
        damagedAtLoad = true;
        backing.Corrupt("aside storage: " + why);
        return Fail(backing.error());
    }
    return true;
}

// Counts rows times properties of a tree down from seq against a budget.
bool StorageImpl::WithinCells(Seq &seq, int64_t *budget) {
    *budget -= int64_t(seq.rows()) * std::max(1, seq.NumProps());
    if (*budget < 0) return false;
    for (int i = 0; i < seq.NumProps(); ++i) {
        if (seq.field(i).type != 'V') continue;
        auto *sc = static_cast<SubviewColumn *>(seq.column(i));
        for (int r = 0; r < seq.rows(); ++r) {
            std::shared_ptr<Seq> kid = sc->Get(r);
            if (kid != nullptr && !WithinCells(*kid, budget)) return false;
        }
    }
    return true;
}

bool StorageImpl::LoadFrom(c4_Stream &stream) {
    auto image = std::make_unique<c4_StreamStrategy>();
    if (!image->ReadFrom(&stream)) return Fail("load error");
    StorageImpl loaded(std::move(image), 0, false);
    if (!loaded.Load() || loaded.committedRoot_.size == 0) return Fail("load error");

    // Copying costs time and memory per row even where a row's values are all
    // defaults and take no bytes; refuse images that claim far more values
    // than their size can explain.
    int64_t cells = 16 * int64_t(loaded.strategy->_dataSize) + 65536;
    if (!WithinCells(*loaded.root, &cells) || loaded.backing.corrupt()) return Fail("load error");

    // Copy everything into this storage's memory: the image goes away.
    auto fresh = std::make_shared<Seq>(&backing, loaded.root->layout(), 0);
    fresh->InsertRows(0, 1);
    fresh->CopyRow(0, *loaded.root, 0);
    if (loaded.backing.corrupt()) return Fail("load error");
    // Views the image lacks stay listed, as temporary views, until the next
    // commit drops them; their rows are gone with the rest of the old content.
    for (int i = 0; i < root->NumProps(); ++i) {
        const Field &f = root->field(i);
        if (f.type == 'V' && fresh->Find(f.name) < 0) fresh->AddTemp(f);
    }
    root = std::move(fresh);
    return true;
}

}  // namespace mk
