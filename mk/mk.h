// The database engine's API: storages (a datafile, or in memory) holding
// top-level views; views holding rows of typed values and subviews.
//
// Nothing here throws: failures are reported by return values, and the
// storage's Error() says why. Names of views and properties compare without
// regard to ASCII case.
//
// Lifetimes: a c4_View handle stays usable as long as its storage exists;
// once its rows (or an ancestor row) are deleted, or the storage is rolled
// back or loaded, it refers to a detached copy and no longer to the
// storage. String and byte values returned as views of memory stay valid
// until the storage or that column changes (any set, insert, delete,
// commit, rollback or load).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mk/layout.h"
#include "storage/strategy.h"

namespace mk {
class Seq;
class StorageImpl;
class Viewer;
}  // namespace mk

struct c4_PropInfo {
    std::string name;
    char type = 0;            // I L F D S B V
    bool persistent = false;  // false: temporary, dropped by the next commit
};

class c4_View {
public:
    c4_View() = default;
    explicit c4_View(std::shared_ptr<mk::Seq> seq);
    // A derived view: its rows and properties come from other views through
    // a viewer (see derived.h).
    explicit c4_View(std::shared_ptr<mk::Viewer> viewer);

    bool IsValid() const { return seq_ != nullptr || viewer_ != nullptr; }
    // A new stand-alone view without properties, in memory.
    static c4_View NewDetached();
    // A new stand-alone view with these properties, without rows.
    static c4_View NewDetached(const mk::Layout &layout);

    bool IsDerived() const { return viewer_ != nullptr; }
    // Whether values may be changed, and rows inserted or removed, through
    // this view (always for stored and stand-alone views).
    bool CanSet() const;
    bool CanResize() const;
    // Narrows the rows [*pos, *pos + *count) to those that can equal row
    // keyRow of key on the properties both have, where the view keeps an
    // index (hash, ordered and indexed views); other views leave the range
    // as it is. False (with *count 0) when no row can match.
    bool RestrictSearch(const c4_View &key, int keyRow, int *pos, int *count) const;

    int GetSize() const;
    // Grows with default rows or drops rows from the end. False if negative.
    bool SetSize(int rows);
    // Inserts default rows before pos (0..size). False if out of range.
    bool InsertRows(int pos, int count);
    // Inserts count copies of row srcRow of src (any view, any storage;
    // properties matched by name and type, subviews copied deeply).
    // Derived views that keep their rows in order or unique may put the row
    // elsewhere, or replace an equal one: *at (when given) gets its place.
    bool InsertCopies(int pos, int count, const c4_View &src, int srcRow, int *at = nullptr);
    // Removes rows [pos, pos+count), clamped to the rows present.
    bool RemoveRows(int pos, int count);
    // Overwrites a row with a copy of src's row, or with default values.
    bool ReplaceRow(int row, const c4_View &src, int srcRow);
    bool ResetRow(int row);

    int NumProperties() const;
    c4_PropInfo Property(int index) const;
    // A property's name, valid until the view's properties change.
    std::string_view PropertyName(int index) const;
    // A property's type letter, 0 when there is no such property.
    char PropertyType(int index) const;
    // A property with the structure of its subviews (type V).
    mk::Field FieldAt(int index) const;
    // Index of a property by name, or -1.
    int FindProperty(std::string_view name) const;
    // Adds a temporary property (type I L F D S B M V) unless one of that
    // name exists; returns its index, or -1 for a bad type or a clash of types.
    int AddTempProperty(std::string_view name, char type);

    // Values. A type mismatch or a row out of range reads as the default and
    // makes setters return false.
    int32_t GetInt(int row, int prop) const;              // I (L truncated)
    int64_t GetLong(int row, int prop) const;             // L or I
    float GetFloat(int row, int prop) const;              // F
    double GetDouble(int row, int prop) const;            // D or F
    std::string_view GetString(int row, int prop) const;  // S: bytes before the first 00
    std::string_view GetBytes(int row, int prop) const;   // B, or S as stored
    c4_View GetSubview(int row, int prop) const;          // V
    bool SetInt(int row, int prop, int32_t value);
    bool SetLong(int row, int prop, int64_t value);
    bool SetFloat(int row, int prop, float value);
    bool SetDouble(int row, int prop, double value);
    bool SetString(int row, int prop, std::string_view value);  // stored with a 00
    bool SetBytes(int row, int prop, std::string_view value);

    // Where the stored bytes of an S or B value lie in the datafile: an
    // absolute file offset and a length (S with its 00), found without
    // reading them. False when the value is not stored as is in the datafile
    // (changed since the last commit, or kept in an aside storage).
    bool StoredBytes(int row, int prop, int64_t *offset, int64_t *length) const;

    // Width code of an I or F column: 0 (no data), -1, -2, -4 (bits),
    // 1, 2, 4, 8 (bytes). L and D: 8.
    int WidthCode(int prop) const;
    // Stored size of a value: S without its 00, B in bytes, V its row count,
    // I/F/L/D the width code.
    int ItemSize(int row, int prop) const;

    // Reads in this view's storage that failed so far (damage found, a read
    // of the file that failed) and the last one's message: a caller compares
    // the count before and after reading values to know they are sound.
    uint64_t FailedReads() const;
    std::string LastFailedRead() const;

    // Why the rows of this view could not be read from the file (it then
    // stands in without rows); empty when they could.
    std::string_view Damage() const;

    const std::shared_ptr<mk::Seq> &seq() const { return seq_; }
    const std::shared_ptr<mk::Viewer> &viewer() const { return viewer_; }

private:
    std::shared_ptr<mk::Seq> seq_;
    std::shared_ptr<mk::Viewer> viewer_;
};

class c4_Storage {
public:
    // An empty in-memory storage: cannot be committed, can be saved.
    c4_Storage();
    // Opens a datafile: mode 0 read-only, 1 read-write, 2 extend (commits
    // only append). A missing file is created in modes 1 and 2. A file whose
    // end is not a database opens as an empty storage. io replaces the POSIX
    // file access (tests inject faults through it).
    c4_Storage(const char *fileName, int mode, FileIO *io = nullptr);
    ~c4_Storage();
    c4_Storage(const c4_Storage &) = delete;
    c4_Storage &operator=(const c4_Storage &) = delete;

    // False when the file could not be opened or created ("file open failed").
    bool IsOpen() const;
    // True when a commit may succeed: a datafile open for writing, or any
    // datafile with an aside storage.
    bool IsWritable() const;
    bool IsInMemory() const;
    // True once damage was found in the file (at open or while reading
    // values, which then read as defaults). Commits are refused from then on.
    bool IsCorrupt() const;
    // Why the last operation failed (or the damage found).
    const std::string &Error() const;

    // The root view: one row whose subview properties are the top-level
    // views (stored ones, then temporary ones).
    c4_View Root() const;
    // Names of the top-level views in order, then the temporary ones.
    std::vector<std::string> ViewNames() const;
    // A top-level view (stored or temporary) by name; invalid if none.
    c4_View View(std::string_view name) const;
    bool IsTemporaryView(std::string_view name) const;
    // The stored structure of a view, or null.
    std::shared_ptr<const mk::Layout> ViewLayout(std::string_view name) const;
    // Adds an empty temporary view (kept in memory, dropped by the next
    // commit) or returns the existing view of that name.
    c4_View AddTemporaryView(std::string_view name);
    // Defines a view's structure from a field list ("a:I,b,c[x:D]"): a new
    // view is added after the others; an existing one is restructured in
    // place (properties matched by name and type keep their data, new ones
    // get defaults, dropped ones stay readable as temporary properties until
    // the next commit). An empty list deletes the view. False on a syntax error.
    bool SetStructure(std::string_view name, std::string_view fields);
    // A stored view becomes a temporary one (its rows stay readable and it
    // stays listed until the next commit drops it); a temporary view goes.
    bool DeleteView(std::string_view name);
    // The whole stored structure ("a[x:I],b[s:S]").
    std::string Description() const;

    // Writes the changes to the file. False (see Error) for an in-memory or
    // read-only storage, a damaged one, or an I/O error; the file then still
    // holds the previous state. Temporary views and properties are dropped.
    // A database that ends at a payload marker stays a payload: the marker
    // follows the new state and ends the file (bytes after the old marker go).
    // With an aside storage the changes go into it instead (the file is not
    // touched, and may be read-only), unless full asks to write everything
    // into the file, which then leaves the aside storage's changes empty.
    bool Commit(bool full = false);
    // Drops all changes and reads the file again (newer commits included),
    // with the changes the aside storage holds now; full also drops the
    // aside storage.
    bool Rollback(bool full = false);
    // Makes aside (another storage, in memory or not) take the commits of
    // this one, in its view _C, and rolls back to the file plus the changes
    // aside already holds. An aside storage serves one storage at a time.
    // False (see Error) for an in-memory storage, for aside being this
    // storage or serving another, or when its changes are damaged; no aside
    // storage is declared then. The aside storage must be committed to keep
    // what it got; when it is destroyed first, commits (but full ones) fail.
    bool SetAside(c4_Storage &aside);
    bool HasAside() const;
    // True while some storage uses this one as its aside storage.
    bool IsAsideOfAnother() const;
    // Writes the whole storage as a fresh database image.
    bool SaveTo(c4_Stream &stream);
    // Replaces structure and contents by an image read from a stream; the
    // change is uncommitted. Views the image lacks stay listed as empty
    // temporary views until the next commit.
    bool LoadFrom(c4_Stream &stream);

    // The bytes of the datafile the committed state uses (header, columns,
    // tails, and the old tails the next commit keeps), as sorted [start, end)
    // regions relative to the header, adjacent ones merged. Empty when
    // nothing is committed.
    std::vector<std::pair<int64_t, int64_t>> UsedSpace() const;

    // End of the database in a file, as an absolute offset; -1 with a message
    // ("no such file", "not a Metakit datafile").
    static int64_t EndOfData(const char *fileName, std::string *error);

    c4_Strategy &Strategy();

private:
    std::unique_ptr<mk::StorageImpl> impl_;
};
