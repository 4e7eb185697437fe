// Columns: one property's values for all rows of one sequence. A column
// starts out clean, decoding its values straight from the mapped file on
// each access; the first change copies it into memory (dirty) until the
// next commit writes it back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/strategy.h"

namespace mk {

// Size and position of a column in the file (relative to the header).
struct Ref {
    int64_t pos = 0;
    int64_t size = 0;
};

// A column kept in an aside storage instead of the datafile: row id of the
// aside's change view, referred to in the tree by the position ~id.
struct AsideColumn {
    int64_t origin = 0;  // where the column it replaced lay in the datafile (0: nowhere)
    std::vector<uint8_t> bytes;
};

// Where clean columns get their bytes, and where damage found while
// decoding is recorded (the first message wins). Columns come straight
// from the strategy's mapping of the file; when the file could not be
// mapped (no address space for it, say) each column is read once into
// memory and kept until the file changes.
class Backing {
public:
    explicit Backing(c4_Strategy *strategy) : strategy_(strategy) {}

    void SetStrategy(c4_Strategy *strategy) { strategy_ = strategy; }
    c4_Strategy *strategy() const { return strategy_; }

    // The bytes of a column, or null (recording damage, or the failed read)
    // when the reference does not lie inside the data, names no aside column
    // of its size, or cannot be read. A size-0 reference yields a non-null
    // pointer that must not be read.
    const uint8_t *At(const Ref &ref, const char *what);
    // The same, but a column of the datafile is read into memory rather than
    // taken from the mapping (for a column read once, where touching the
    // mapping would cost more than the read).
    const uint8_t *Read(const Ref &ref, const char *what);
    bool Contains(const Ref &ref) const;
    // Bytes the tree may refer to: the datafile's data from the base on and
    // the aside columns.
    int64_t Bytes() const;
    // The datafile position a column at ref came from (0 when none).
    int64_t Origin(const Ref &ref) const;
    // The file, its mapping or the base changed: pointers handed out before
    // are void (the generation changes) and the data's size is taken again.
    void Remapped();

    void Corrupt(const std::string &what);
    // A read of the file failed, or there was no memory for its bytes.
    void ReadFailed();
    bool corrupt() const { return !error_.empty(); }
    const std::string &error() const { return error_; }
    // Failures recorded so far (every one counts), and the last one's message.
    uint64_t failures() const { return failures_; }
    const std::string &lastFailure() const { return lastFailure_; }
    void ClearError() { error_.clear(); }

    bool bigEndian = false;   // byte order of 16/32/64-bit column entries
    uint64_t generation = 0;  // changes whenever the mapping may have moved
    // Bytes of the subview columns checked so far and still in use: more
    // than a few times the data (columns referred to again and again) is
    // damage.
    int64_t vParsed = 0;
    // Negative positions name aside columns; they are damage unless an aside
    // storage was declared.
    bool asideDeclared = false;
    std::vector<AsideColumn> aside;

private:
    // Bytes of the datafile from the base on.
    int64_t DataBytes() const;
    const uint8_t *ReadCopy(const Ref &ref);

    void Failed(const std::string &message);

    c4_Strategy *strategy_;
    std::string error_;
    uint64_t failures_ = 0;
    std::string lastFailure_;
    int64_t unmappedBytes_ = 0;  // DataBytes() while the file is not mapped
    std::map<std::pair<int64_t, int64_t>, std::unique_ptr<uint8_t[]>> copies_;  // by (pos, size)
};

// Width inferred from a row count and a column size (0..64 bits), or -1
// when no writer produces that combination.
int InferWidth(int64_t rows, int64_t size);
// True when an integer column of a type (I F L D) may have this size for
// this many rows.
bool IntSizeValid(char type, int64_t rows, int64_t size);
// Bits needed to hold a 32-bit value in an adaptive column.
int BitsNeeded(int32_t value);
// Bytes of an integer column of rows entries at a width, padded to the
// size readers expect (the small-row-count sizes included).
int64_t EncodedSize(int64_t rows, int width);
// Encodes rows values (value(r) for each row) at a width.
template <class Value>
void EncodeInts(std::vector<uint8_t> *out, int64_t rows, int width, bool bigEndian, Value value) {
    if (width == 0 || rows == 0) return;
    size_t start = out->size();
    out->resize(start + EncodedSize(rows, width), 0);
    uint8_t *p = out->data() + start;
    if (width < 8) {
        for (int64_t r = 0; r < rows; ++r) {
            int64_t bit = r * width;
            p[bit >> 3] |= uint8_t((value(r) & ((1 << width) - 1)) << (bit & 7));
        }
        return;
    }
    int bytes = width / 8;
    for (int64_t r = 0; r < rows; ++r) {
        uint64_t v = uint64_t(value(r));
        uint8_t *q = p + r * bytes;
        for (int i = 0; i < bytes; ++i)
            q[bigEndian ? bytes - 1 - i : i] = uint8_t(v >> (8 * i));
    }
}
// Sums count entries from first on; *smallest gets the least of them (or 0).
int64_t SumInts(const uint8_t *data, int width, int64_t first, int count, bool bigEndian, int64_t *smallest);
// Reads entry row of a column of the given width.
int64_t DecodeInt(const uint8_t *data, int width, int64_t row, bool bigEndian);

class Column {
public:
    virtual ~Column() = default;
    virtual void Insert(int row, int count) = 0;
    virtual void Erase(int row, int count) = 0;
};

// I and F (adaptive width; F holds the float's bit pattern), L and D (64
// bits per row; D holds the double's bit pattern).
class IntColumn : public Column {
public:
    IntColumn(Backing *backing, char type, int rows, Ref ref);

    int64_t Get(int row) const;
    void Set(int row, int64_t value);
    void Insert(int row, int count) override;
    void Erase(int row, int count) override;

    // Current width in bits: never narrower than what was loaded or stored.
    int width() const { return width_; }
    bool dirty() const { return dirty_; }
    const Ref &ref() const { return ref_; }
    void Encode(std::vector<uint8_t> *out, bool bigEndian) const;
    // Size Encode will produce.
    int64_t EncodedBytes() const;
    // The column now lies at ref in the file; memory copies are dropped.
    void Committed(const Ref &ref);

private:
    void Materialize();
    const uint8_t *Data() const;

    Backing *backing_;
    char type_;
    int rows_;
    Ref ref_;
    mutable const uint8_t *data_ = nullptr;    // ref_'s bytes in the mapping of
    mutable uint64_t dataGeneration_ = ~0ull;  // this generation
    int width_ = 0;
    bool dirty_ = false;
    bool materialized_ = false;
    std::vector<int64_t> values_;
};

// S and B: a data column, a sizes column and a memo column per property.
class BytesColumn : public Column {
public:
    BytesColumn(Backing *backing, int rows, Ref data, Ref sizes, Ref memo);

    // The stored bytes of a row (S values include their terminating 00).
    // Valid until the column or the storage changes.
    std::string_view Get(int row) const;
    // The length of Get(row), found without reading the item's bytes.
    int64_t Length(int row) const;
    // Where an out-of-line item of a changed column still lies as stored
    // (unchanged since), or null.
    const Ref *Kept(int row) const;
    // Where the bytes of a row lie as stored, found without reading them;
    // false when the row's value is not stored as is (changed since).
    bool Where(int row, Ref *at) const;
    void Set(int row, std::string_view value);
    void Insert(int row, int count) override;
    void Erase(int row, int count) override;

    bool dirty() const { return dirty_; }
    // Clean and without any stored bytes: every item is empty.
    bool AllEmpty() const { return !materialized_ && data_.size == 0 && memo_.size == 0; }
    const Ref &dataRef() const { return data_; }
    const Ref &sizesRef() const { return sizes_; }
    const Ref &memoRef() const { return memo_; }
    void Committed(const Ref &data, const Ref &sizes, const Ref &memo);

private:
    static constexpr int kStride = 64;  // rows per stored offset checkpoint

    bool Index() const;
    bool Cover(int row) const;
    int64_t ItemSize(int row) const;
    // The memo reference of a row, or null when the row is inline.
    const Ref *Memo(int row) const;
    void Materialize();

    Backing *backing_;
    int rows_;
    Ref data_, sizes_, memo_;
    bool dirty_ = false;
    bool materialized_ = false;
    std::vector<std::string> items_;
    // Per row once materialized, when the column has out-of-line items: the
    // stored item a row still refers to (size 0: items_ holds the value).
    std::vector<Ref> kept_;

    // Lazily built index of the clean column.
    mutable bool indexed_ = false;
    mutable bool broken_ = false;
    mutable int sizesWidth_ = 0;
    mutable std::vector<int64_t> checkpoints_;            // offset of row k*kStride
    mutable int64_t coveredOffset_ = 0;                   // end of the rows covered
    mutable std::vector<std::pair<int32_t, Ref>> memos_;  // sorted by row
    mutable int lastRow_ = -1;                            // sequential access cache
    mutable int64_t lastOffset_ = 0;
};

}  // namespace mk
