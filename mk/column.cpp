/*
 * Backing turns a Ref, a position and a size, into bytes: a nonnegative position lies in the
 * datafile, which is either mapped or read into cached copies, while a negative position names
 * aside column ~pos. Backing keeps the first error message, the latest one and a failure count.
 * Its generation counter changes on each Remapped, and columns compare it to know when a cached
 * pointer must be fetched again. IntColumn decodes packed integers straight from storage and
 * copies them into a vector on the first change; Encode writes them out and Committed points the
 * column at the new stored bytes. BytesColumn reads items from a data column whose offsets come
 * from a sizes column, summed into per-stride checkpoints, with out-of-line items listed in a memo
 * column.
 */
#include "mk/column.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "mk/varint.h"

namespace mk {

// ---------------------------------------------------------------------------
// Backing

bool Backing::Contains(const Ref &ref) const {
    // An aside ref must match its column's byte count exactly; for example Ref{-1, 10} is valid
    // only when aside[0] holds 10 bytes. A datafile ref of size 0 is valid at any position.
    if (ref.size < 0) return false;
    if (ref.pos < 0) {
        const uint64_t id = ~uint64_t(ref.pos);
        return asideDeclared && id < aside.size() && int64_t(aside[id].bytes.size()) == ref.size;
    }
    if (ref.size == 0) return true;
    return ref.pos + ref.size <= DataBytes();
}

int64_t Backing::DataBytes() const {
    if (strategy_ == nullptr) return 0;
    // A mapped file reports the strategy's data size; an unmapped one uses the byte count that
    // Remapped works out.
    return strategy_->_mapStart != nullptr ? int64_t(strategy_->_dataSize) : unmappedBytes_;
}

void Backing::Remapped() {
    // Bumping the generation makes every column fetch its data pointer again; the copies are
    // freed, so pointers into them must not be used after this call.
    ++generation;
    copies_.clear();
    unmappedBytes_ = 0;
    if (strategy_ != nullptr && strategy_->_mapStart == nullptr) {
        // _failure is saved and put back around FileSize, so asking for the size leaves the
        // strategy's failure state unchanged.
        const int failure = strategy_->_failure;
        const int64_t size = strategy_->FileSize();
        strategy_->_failure = failure;
        unmappedBytes_ = std::max<int64_t>(0, size - strategy_->_baseOffset);
    }
}

// The bytes of a column of an unmapped file, read once.
const uint8_t *Backing::ReadCopy(const Ref &ref) {
    // Copies are keyed by position and size, so the same ref returns the same buffer until
    // Remapped clears the cache.
    auto it = copies_.find({ref.pos, ref.size});
    if (it != copies_.end()) return it->second.get();
    // nothrow turns an allocation failure into a recorded failure instead of an exception.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size_t(ref.size)]);
    if (bytes == nullptr) {
        Failed("not enough memory to read " + std::to_string(ref.size) + " bytes of the datafile");
        return nullptr;
    }
    // DataRead takes 32-bit positions and sizes, so refs beyond that range, like short reads,
    // count as read failures.
    if (ref.pos > INT32_MAX || ref.size > INT32_MAX ||
        strategy_->DataRead(t4_i32(ref.pos), bytes.get(), int(ref.size)) != ref.size) {
        ReadFailed();
        return nullptr;
    }
    return copies_.emplace(std::make_pair(ref.pos, ref.size), std::move(bytes)).first->second.get();
}

const uint8_t *Backing::At(const Ref &ref, const char *what) {
    // A non-null pointer for empty items, so that nullptr always means failure.
    static const uint8_t kNothing = 0;
    if (ref.size == 0 && ref.pos >= 0) return &kNothing;
    // The first column of the datafile maps it (the strategy puts that off
    // from the open); what was read into copies before stays valid.
    if (ref.pos >= 0 && strategy_->_mapStart == nullptr) strategy_->MapDeferred();
    // The message depends on the kind of ref: one outside the file, a negative position with no
    // aside storage declared, or an aside id whose column size does not match.
    if (!Contains(ref)) {
        if (ref.pos >= 0) {
            Corrupt(std::string(what) + " lies outside the file");
        } else if (!asideDeclared) {
            Corrupt(std::string(what) + " at a negative position without an aside storage");
        } else {
            Corrupt(std::string(what) + " names no aside column of its size");
        }
        return nullptr;
    }
    if (ref.pos < 0) {
        const std::vector<uint8_t> &bytes = aside[~uint64_t(ref.pos)].bytes;
        // An empty aside column gets kNothing because data() of an empty vector may be null.
        return ref.size == 0 ? &kNothing : bytes.data();
    }
    if (strategy_->_mapStart == nullptr) return ReadCopy(ref);
    return strategy_->_mapStart + ref.pos;
}

const uint8_t *Backing::Read(const Ref &ref, const char *what) {
    // Unlike At, a nonempty datafile ref in range always gets a private copy even when the file is
    // mapped; other refs go through At, which reports errors.
    if (ref.pos < 0 || ref.size == 0 || !Contains(ref)) return At(ref, what);
    return ReadCopy(ref);
}

int64_t Backing::Bytes() const {
    int64_t total = DataBytes();
    for (const AsideColumn &c : aside)
        total += int64_t(c.bytes.size());
    return total;
}

// For an aside column this is the datafile position of the column it replaced; an unknown id or an
// empty ref gives 0.
int64_t Backing::Origin(const Ref &ref) const {
    if (ref.size == 0) return 0;
    if (ref.pos >= 0) return ref.pos;
    const uint64_t id = ~uint64_t(ref.pos);
    return id < aside.size() ? aside[id].origin : 0;
}

void Backing::Failed(const std::string &message) {
    // error_ keeps the first message, while lastFailure_ keeps the most recent one.
    if (error_.empty()) error_ = message;
    ++failures_;
    lastFailure_ = message;
}

void Backing::Corrupt(const std::string &what) {
    Failed("damaged datafile: " + what);
}

void Backing::ReadFailed() {
    Failed("I/O error while reading the datafile");
}

// ---------------------------------------------------------------------------
// Integer encoding

namespace {

// The host's byte order is taken from the compiler's predefined macros.
constexpr bool kHostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Sizes written for widths 1, 2, 4 with 1..4 rows (the natural size would
// be ambiguous with other widths).
int SmallSize(int width, int64_t rows) {
    // Rows are the widths 1, 2 and 4 in that order, and columns are row counts 1 to 4; any other
    // width or count gives -1, so EncodedSize falls back to the plain bit count.
    static const int kTable[3][4] = {{3, 3, 4, 5}, {5, 5, 1, 1}, {6, 1, 2, 2}};
    int w = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : -1;
    if (w < 0 || rows < 1 || rows > 4) return -1;
    return kTable[w][rows - 1];
}

}  // namespace

int InferWidth(int64_t rows, int64_t size) {
    // An empty column is width 0, meaning every value is zero, whatever the row count.
    if (size == 0) return 0;
    if (rows <= 0) return -1;
    if (rows <= 7 && size <= 6) {
        static const int kTable[7][6] = {{8, 16, 1, 32, 2, 4}, {4, 8, 1, 16, 2, -1}, {2, 4, 8, 1, -1, 16},
                                         {2, 4, -1, 8, 1, -1}, {1, 2, 4, -1, 8, -1}, {1, 2, 4, -1, -1, 8},
                                         {1, 2, -1, 4, -1, -1}};
        // Small columns are looked up by rows and size, since their byte counts alone are
        // ambiguous; -1 entries are impossible pairs.
        return kTable[rows - 1][size - 1];
    }
    // Otherwise width is bits per row, e.g. 100 rows in 50 bytes gives 400 / 100 = 4; a quotient
    // that is not a power of two up to 64 is rejected.
    int64_t w = size * 8 / rows;
    switch (w) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
        case 32:
        case 64:
            return int(w);
        default:
            return -1;
    }
}

bool IntSizeValid(char type, int64_t rows, int64_t size) {
    const int width = InferWidth(rows, size);
    // L and D hold 64 bits per row (none when all are zero), I and F at most 32.
    const bool wide = type == 'L' || type == 'D';
    return width >= 0 && (wide ? width == 0 || width == 64 : width <= 32);
}

// Widths 1, 2 and 4 decode as unsigned, so they only hold 0 to 15; any negative value needs at
// least 8 bits, e.g. -1 gives 8 and 200 gives 16.
int BitsNeeded(int32_t v) {
    if (v == 0) return 0;
    if (v == 1) return 1;
    if (v >= 2 && v <= 3) return 2;
    if (v >= 4 && v <= 15) return 4;
    if (v >= -128 && v <= 127) return 8;
    if (v >= -32768 && v <= 32767) return 16;
    return 32;
}

int64_t DecodeInt(const uint8_t *p, int width, int64_t row, bool bigEndian) {
    switch (width) {
        case 0:
            return 0;
        case 1:
        case 2:
        case 4: {
            // Sub-byte values are packed from the low bits of each byte; for example width 2, row
            // 3 gives bit 6, so it reads byte 0 shifted right by 6, masked with 3.
            int64_t bit = row * width;
            return (p[bit >> 3] >> (bit & 7)) & ((1 << width) - 1);
        }
        case 8:
            // 8-bit values are signed.
            return int8_t(p[row]);
        case 16:
        case 32:
        case 64:
            if (bigEndian == kHostBigEndian) {
                // Same order as the host: a plain (unaligned) load.
                if (width == 16) {
                    int16_t v;
                    memcpy(&v, p + row * 2, 2);
                    return v;
                }
                if (width == 32) {
                    int32_t v;
                    memcpy(&v, p + row * 4, 4);
                    return v;
                }
                int64_t v;
                memcpy(&v, p + row * 8, 8);
                return v;
            }
            // A byte order different from the host's is assembled byte by byte below.
            [[fallthrough]];
        default: {
            int bytes = width / 8;
            const uint8_t *q = p + row * bytes;
            uint64_t v = 0;
            for (int i = 0; i < bytes; ++i) {
                // Bytes are taken most significant first: in order for big-endian data, backwards
                // from the last byte for little-endian data; the casts below sign-extend the
                // result.
                v = (v << 8) | q[bigEndian ? i : bytes - 1 - i];
            }
            if (bytes == 2) return int16_t(v);
            if (bytes == 4) return int32_t(v);
            return int64_t(v);
        }
    }
}

int64_t EncodedSize(int64_t rows, int width) {
    if (width == 0 || rows == 0) return 0;
    int small = SmallSize(width, rows);
    // For example 10 rows of width 4 take (40 + 7) / 8 = 5 bytes, while 1 to 4 rows of widths 1, 2
    // or 4 take the table's size.
    return small > 0 ? small : (rows * width + 7) / 8;
}

int64_t SumInts(const uint8_t *p, int width, int64_t first, int count, bool bigEndian, int64_t *smallest) {
    // Tight loops per width: the offsets of a million strings are summed in
    // well under a millisecond.
    int64_t sum = 0;
    // low starts at 0, so *smallest is never positive; a negative value flags a negative size in
    // the run. A count of 0 gives sum 0 and smallest 0.
    int64_t low = 0;
    // Only width 8 and host-order width 16 have their own loops; every other width goes through
    // DecodeInt with an overflow check.
    const bool native = bigEndian == kHostBigEndian;
    switch (width) {
        case 8: {
            const int8_t *q = reinterpret_cast<const int8_t *>(p) + first;
            for (int i = 0; i < count; ++i) {
                sum += q[i];
                low = std::min<int64_t>(low, q[i]);
            }
            break;
        }
        case 16:
            if (native) {
                for (int i = 0; i < count; ++i) {
                    int16_t v;
                    memcpy(&v, p + (first + i) * 2, 2);
                    sum += v;
                    low = std::min<int64_t>(low, v);
                }
                break;
            }
            [[fallthrough]];
        default:
            for (int i = 0; i < count; ++i) {
                int64_t v = DecodeInt(p, width, first + i, bigEndian);
                // 64-bit sizes of a damaged file can overflow the sum: such
                // a run counts as one with a negative size.
                if (__builtin_add_overflow(sum, v, &sum)) {
                    *smallest = -1;
                    return 0;
                }
                low = std::min(low, v);
            }
            break;
    }
    *smallest = low;
    return sum;
}

// ---------------------------------------------------------------------------
// IntColumn

IntColumn::IntColumn(Backing *backing, char type, int rows, Ref ref)
    : backing_(backing), type_(type), rows_(rows), ref_(ref) {
    // A size that fits no width for this type reports damage, and the column then reads as all
    // zeros.
    width_ = InferWidth(rows, ref.size);
    if (!IntSizeValid(type, rows, ref.size)) {
        backing_->Corrupt("integer column of impossible size");
        width_ = 0;
        ref_ = Ref();
    }
}

const uint8_t *IntColumn::Data() const {
    // The pointer is reused until the backing's generation changes; a failed fetch caches nullptr
    // for that generation.
    if (dataGeneration_ != backing_->generation) {
        data_ = backing_->At(ref_, "integer column");
        dataGeneration_ = backing_->generation;
    }
    return data_;
}

int64_t IntColumn::Get(int row) const {
    if (row < 0 || row >= rows_) return 0;
    // Once materialized, the in-memory values take priority over the stored bytes.
    if (materialized_) return values_[row];
    if (width_ == 0) return 0;
    const uint8_t *p = Data();
    return p == nullptr ? 0 : DecodeInt(p, width_, row, backing_->bigEndian);
}

void IntColumn::Materialize() {
    if (materialized_) return;
    values_.resize(rows_);
    // Width 0 means every value is zero, so nothing is fetched.
    const uint8_t *p = width_ == 0 ? nullptr : Data();
    for (int r = 0; r < rows_; ++r) {
        values_[r] = p == nullptr ? 0 : DecodeInt(p, width_, r, backing_->bigEndian);
    }
    materialized_ = true;
}

void IntColumn::Set(int row, int64_t value) {
    if (row < 0 || row >= rows_) return;
    Materialize();
    values_[row] = value;
    dirty_ = true;
    if (type_ != 'L' && type_ != 'D') {
        // The width only grows, e.g. setting 300 in a width-4 column makes it 16; L and D are
        // always encoded at 64 bits, so they skip this.
        width_ = std::max(width_, BitsNeeded(int32_t(value)));
    }
}

void IntColumn::Insert(int row, int count) {
    Materialize();
    // New rows start at zero.
    values_.insert(values_.begin() + row, count, 0);
    rows_ += count;
    dirty_ = true;
}

void IntColumn::Erase(int row, int count) {
    Materialize();
    values_.erase(values_.begin() + row, values_.begin() + row + count);
    rows_ -= count;
    dirty_ = true;
}

void IntColumn::Encode(std::vector<uint8_t> *out, bool bigEndian) const {
    int width = (type_ == 'L' || type_ == 'D') ? 64 : width_;
    if (materialized_) {
        // Materialized values come from the vector; otherwise each row is decoded from the stored
        // bytes through Get.
        EncodeInts(out, rows_, width, bigEndian, [this](int64_t r) { return values_[r]; });
    } else {
        EncodeInts(out, rows_, width, bigEndian, [this](int64_t r) { return Get(int(r)); });
    }
}

int64_t IntColumn::EncodedBytes() const {
    return EncodedSize(rows_, (type_ == 'L' || type_ == 'D') ? 64 : width_);
}

void IntColumn::Committed(const Ref &ref) {
    ref_ = ref;
    // This value forces the next Data call to fetch the pointer again for the new ref.
    dataGeneration_ = ~0ull;
    values_.clear();
    values_.shrink_to_fit();
    materialized_ = false;
    dirty_ = false;
    // The width follows the new stored size; an invalid size gives 0.
    width_ = std::max(0, InferWidth(rows_, ref.size));
}

// ---------------------------------------------------------------------------
// BytesColumn

BytesColumn::BytesColumn(Backing *backing, int rows, Ref data, Ref sizes, Ref memo)
    : backing_(backing), rows_(rows), data_(data), sizes_(sizes), memo_(memo) {}

// Builds the offset checkpoints and the memo list of the clean column,
// checking that the sizes add up to the data column and the memo entries
// name existing rows. A damaged column reads as all empty.
bool BytesColumn::Index() const {
    // The checks run once; their result stays in broken_ until Committed resets it.
    if (indexed_) return !broken_;
    indexed_ = true;
    // The column counts as broken until every check passes, so each early return leaves it broken.
    broken_ = true;
    if (data_.size > 0) {
        sizesWidth_ = InferWidth(rows_, sizes_.size);
        if (sizesWidth_ < 0 || !backing_->Contains(data_)) {
            backing_->Corrupt("string sizes column of impossible size");
            return false;
        }
        const uint8_t *sizes = backing_->At(sizes_, "string sizes column");
        if (sizes == nullptr) return false;
    }
    if (memo_.size > 0) {
        const uint8_t *p = backing_->At(memo_, "memo column");
        if (p == nullptr) return false;
        const uint8_t *end = p + memo_.size;
        // Each memo entry holds a skip, a size and, if the size is nonzero, a position; the row
        // advances by 1 + skip, so skips 0 then 2 give rows 0 and 3. Rows therefore rise strictly,
        // which keeps memos_ sorted for Memo's binary search.
        int64_t row = -1;
        while (p < end) {
            int64_t skip, size, pos = 0;
            if (!GetVarint(&p, end, &skip) || !GetVarint(&p, end, &size) || skip < 0 || size < 0 ||
                (size > 0 && !GetVarint(&p, end, &pos))) {
                backing_->Corrupt("bad memo column");
                return false;
            }
            row += 1 + skip;
            Ref ref{pos, size};
            // The entry's row must exist and its ref must resolve.
            if (row >= rows_ || !backing_->Contains(ref)) {
                backing_->Corrupt("bad memo column");
                return false;
            }
            memos_.emplace_back(int32_t(row), ref);
        }
    }
    broken_ = false;
    return true;
}

// Extends the offset checkpoints far enough to reach a row; sizes are
// summed only as far as rows are asked for, and checked against the data
// column once the last row is reached.
bool BytesColumn::Cover(int row) const {
    if (broken_) return false;
    const uint8_t *sizes = backing_->At(sizes_, "string sizes column");
    if (sizes == nullptr) {
        broken_ = true;
        return false;
    }
    // Checkpoint k holds the data offset of row k * kStride; asking for a row adds checkpoints
    // until the one covering that row exists.
    while (int64_t(checkpoints_.size()) * kStride <= row) {
        int64_t first = int64_t(checkpoints_.size()) * kStride;
        checkpoints_.push_back(coveredOffset_);
        int64_t smallest = 0;
        int count = int(std::min<int64_t>(kStride, rows_ - first));
        const int64_t run = SumInts(sizes, sizesWidth_, first, count, backing_->bigEndian, &smallest);
        const bool overflow = __builtin_add_overflow(coveredOffset_, run, &coveredOffset_);
        bool atEnd = first + count == rows_;
        // A checkpoint is rejected if the offset overflows, a size is negative, the offset passes
        // the end of the data, or the last row does not end exactly at the data's end.
        if (overflow || smallest < 0 || coveredOffset_ > data_.size ||
            (atEnd && coveredOffset_ != data_.size)) {
            backing_->Corrupt("string sizes do not match their data");
            broken_ = true;
            return false;
        }
    }
    return true;
}

int64_t BytesColumn::ItemSize(int row) const {
    // An empty data column or zero-width sizes column means every item is empty.
    if (data_.size == 0 || sizesWidth_ == 0) return 0;
    return DecodeInt(backing_->At(sizes_, "string sizes column"), sizesWidth_, row, backing_->bigEndian);
}

const Ref *BytesColumn::Memo(int row) const {
    auto it = std::lower_bound(memos_.begin(), memos_.end(), row,
                               [](const std::pair<int32_t, Ref> &m, int r) { return m.first < r; });
    return it != memos_.end() && it->first == row ? &it->second : nullptr;
}

int64_t BytesColumn::Length(int row) const {
    if (row < 0 || row >= rows_) return 0;
    if (materialized_)
        return kept_.empty() || kept_[row].size == 0 ? int64_t(items_[row].size()) : kept_[row].size;
    if (!Index()) return 0;
    if (const Ref *memo = Memo(row)) return memo->size;
    if (data_.size == 0 || !Cover(row)) return 0;
    return std::max<int64_t>(0, ItemSize(row));
}

const Ref *BytesColumn::Kept(int row) const {
    return !materialized_ || kept_.empty() || row < 0 || row >= rows_ || kept_[row].size == 0 ? nullptr
                                                                                              : &kept_[row];
}

// A row's stored location: false when it lives only in memory or cannot be read; an empty
// in-memory item gives true and leaves *at unchanged.
bool BytesColumn::Where(int row, Ref *at) const {
    if (row < 0 || row >= rows_) return false;
    if (materialized_) {
        if (const Ref *kept = Kept(row)) *at = *kept;
        return Kept(row) != nullptr || items_[row].empty();
    }
    if (!Index()) return false;
    if (const Ref *memo = Memo(row)) {
        *at = *memo;
        return true;
    }
    if (data_.size == 0) {
        *at = Ref();
        return true;
    }
    if (!Cover(row)) return false;
    // The offset is the stride's checkpoint plus the sizes of the earlier rows in that stride,
    // e.g. row kStride + 3 adds the sizes of rows kStride to kStride + 2 to checkpoint 1.
    const int first = row / kStride * kStride;
    int64_t smallest;
    const int64_t offset = checkpoints_[size_t(row / kStride)] +
                           SumInts(backing_->At(sizes_, "string sizes column"), sizesWidth_, first, row - first,
                                   backing_->bigEndian, &smallest);
    *at = Ref{data_.pos + offset, std::max<int64_t>(0, ItemSize(row))};
    return offset + at->size <= data_.size;
}

std::string_view BytesColumn::Get(int row) const {
    if (row < 0 || row >= rows_) return {};
    // After materializing, only rows with a kept ref are read from storage; all others come from
    // items_.
    const Ref *memo = materialized_ ? Kept(row) : nullptr;
    if (materialized_ && memo == nullptr) return items_[row];
    if (!materialized_ && !Index()) return {};
    if (memo != nullptr || (memo = Memo(row)) != nullptr) {
        const uint8_t *p = backing_->At(*memo, "memo item");
        return p == nullptr ? std::string_view()
                            : std::string_view(reinterpret_cast<const char *>(p), memo->size);
    }
    if (data_.size == 0 || !Cover(row)) return {};
    int64_t offset;
    // Reading rows in order reuses the previous offset plus the previous size instead of summing
    // the stride again.
    if (row == lastRow_ + 1 && lastRow_ >= 0) {
        offset = lastOffset_ + ItemSize(lastRow_);
    } else {
        const int first = row / kStride * kStride;
        int64_t smallest;
        offset = checkpoints_[size_t(row / kStride)] +
                 SumInts(backing_->At(sizes_, "string sizes column"), sizesWidth_, first, row - first,
                         backing_->bigEndian, &smallest);
    }
    lastRow_ = row;
    lastOffset_ = offset;
    const uint8_t *data = backing_->At(data_, "string column");
    int64_t size = ItemSize(row);
    // A bad pointer, a negative size, or an item running past the data column reads as empty.
    if (data == nullptr || size < 0 || offset + size > data_.size) return {};
    return std::string_view(reinterpret_cast<const char *>(data) + offset, size);
}

// Copies the inline items into memory; out-of-line items stay where they
// are stored (they may be large) until they are set.
void BytesColumn::Materialize() {
    if (materialized_) return;
    std::vector<std::string> items(rows_);
    std::vector<Ref> kept;
    // A column that fails Index has no kept refs, and each row materializes as Get returns it.
    if (Index() && !memos_.empty()) {
        kept.resize(rows_);
        for (const auto &m : memos_)
            kept[m.first] = m.second;
    }
    for (int r = 0; r < rows_; ++r) {
        // Get runs before materialized_ is set, so it still reads from storage.
        if (kept.empty() || kept[r].size == 0) items[r] = std::string(Get(r));
    }
    items_.swap(items);
    kept_.swap(kept);
    materialized_ = true;
    // The checkpoints and memo list describe the stored layout only, so they are cleared once
    // items live in memory.
    checkpoints_.clear();
    memos_.clear();
}

void BytesColumn::Set(int row, std::string_view value) {
    if (row < 0 || row >= rows_) return;
    Materialize();
    items_[row].assign(value);
    // Setting a value moves an out-of-line item inline.
    if (!kept_.empty()) kept_[row] = Ref();
    dirty_ = true;
}

void BytesColumn::Insert(int row, int count) {
    Materialize();
    items_.insert(items_.begin() + row, count, std::string());
    if (!kept_.empty()) kept_.insert(kept_.begin() + row, count, Ref());
    rows_ += count;
    dirty_ = true;
}

void BytesColumn::Erase(int row, int count) {
    Materialize();
    items_.erase(items_.begin() + row, items_.begin() + row + count);
    if (!kept_.empty()) kept_.erase(kept_.begin() + row, kept_.begin() + row + count);
    rows_ -= count;
    dirty_ = true;
}

// The column now reads the newly written refs; its in-memory items are dropped, and the next
// access runs Index again and rebuilds the checkpoints.
void BytesColumn::Committed(const Ref &data, const Ref &sizes, const Ref &memo) {
    data_ = data;
    sizes_ = sizes;
    memo_ = memo;
    items_.clear();
    items_.shrink_to_fit();
    kept_.clear();
    kept_.shrink_to_fit();
    materialized_ = false;
    dirty_ = false;
    indexed_ = false;
    broken_ = false;
    checkpoints_.clear();
    memos_.clear();
    lastRow_ = -1;
    coveredOffset_ = 0;
}

}  // namespace mk
