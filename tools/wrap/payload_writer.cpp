/*
 * Writes a database image into an output file, starting at the file's position when Begin is
 * called. Begin writes an 8-byte header and records that position as base. Put appends each block
 * and returns a ref whose position is relative to base. PutInts, PutValues and PutSubviews append
 * their columns' refs to a caller's buffer. Finish writes the view and root columns and two tails,
 * then patches the header's length. Begin must come first and Finish last. Fail keeps only the
 * first error message.
 */
#include "tools/wrap/payload_writer.h"

#include <algorithm>
#include <climits>

#include "mk/varint.h"
#include "tools/wrap/output_file.h"

namespace {

// A zero-size ref is written as its size alone, with no position, so an empty column costs one
// varint.
void PutRef(std::vector<uint8_t> *out, const mk::Ref &ref) {
    mk::PutVarint(out, ref.size);
    if (ref.size > 0) mk::PutVarint(out, ref.pos);
}

// An 8-byte mark: four bytes, then a big-endian 32-bit value.
void Mark(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t value, uint8_t out[8]) {
    const uint8_t bytes[8] = {
        a, b, c, d, uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    std::copy(bytes, bytes + 8, out);
}

}  // namespace

PayloadWriter::PayloadWriter(OutputFile *out) : out_(out) {}

// Returns false so callers can chain it after a write with `||`.
bool PayloadWriter::Fail(const std::string &why) {
    if (error_.empty()) error_ = why;
    return false;
}

bool PayloadWriter::Begin() {
    base_ = out_->position();
    uint8_t header[8];
    // The length is written as zero here; Finish overwrites the header once the length is known.
    Mark('J', 'L', 0x1A, 0, 0, header);
    return out_->Write(header, sizeof header) || Fail(out_->error());
}

int64_t PayloadWriter::Offset() const {
    return out_->position() - base_;
}

bool PayloadWriter::Put(const void *data, size_t length, mk::Ref *ref) {
    *ref = mk::Ref();
    // An empty block writes nothing and leaves a default ref, which PutRef then writes as a single
    // zero.
    if (length == 0) return true;
    // Positions are signed 32-bit, in the whole file as in the database.
    if (out_->position() + int64_t(length) > INT32_MAX - 4096) {
        return Fail("the kit would reach 2 GB, more than a kit can hold");
    }
    *ref = mk::Ref{Offset(), int64_t(length)};
    return out_->Write(data, length) || Fail(out_->error());
}

bool PayloadWriter::Rewind(int64_t offset) {
    return out_->Truncate(base_ + offset) || Fail(out_->error());
}

// Example: with 9999 rows the limit is 1000000 / 10000 = 100, so a 101-byte value goes out of
// line. With one row the limit is 500000, so the 10000-byte rule decides first.
bool PayloadWriter::OutOfLine(int64_t length, int rows) {
    // The engine's rule (mk/encode.cpp), so that a kit's layout is what a
    // commit of the same data would write.
    return length > 10000 || (length > 100 && length > 1000000 / (int64_t(rows) + 1));
}

bool PayloadWriter::PutInts(const std::vector<int32_t> &values, std::vector<uint8_t> *refs) {
    int width = 0;
    for (int32_t v : values)
        width = std::max(width, mk::BitsNeeded(v));
    std::vector<uint8_t> column;
    mk::EncodeInts(&column, int64_t(values.size()), width, false, [&values](int64_t r) { return values[r]; });
    mk::Ref ref;
    if (!Put(column.data(), column.size(), &ref)) return false;
    PutRef(refs, ref);
    return true;
}

// Large values are written as their own blocks and their bytes released. The remaining values are
// concatenated into a data column with a sizes column. The memo lists each out-of-line row as its
// gap from the previous memo row, then its ref. Example: with rows 2 and 5 out of line, both gaps
// are 2.
bool PayloadWriter::PutValues(std::vector<Value> &values, std::vector<uint8_t> *refs) {
    const int rows = int(values.size());
    for (Value &v : values) {
        if (!v.outOfLine && OutOfLine(int64_t(v.bytes.size()), rows)) {
            if (!Put(v.bytes.data(), v.bytes.size(), &v.column)) return false;
            v.outOfLine = true;
            v.bytes.clear();
            v.bytes.shrink_to_fit();
        }
    }
    std::vector<uint8_t> data, memo;
    size_t inlineBytes = 0;
    for (const Value &v : values)
        inlineBytes += v.outOfLine ? 0 : v.bytes.size();
    data.reserve(inlineBytes);
    int width = 0;
    int64_t lastMemoRow = -1;
    for (int r = 0; r < rows; ++r) {
        const Value &v = values[size_t(r)];
        if (v.outOfLine) {
            mk::PutVarint(&memo, r - lastMemoRow - 1);
            PutRef(&memo, v.column);
            lastMemoRow = r;
        } else {
            const auto *bytes = reinterpret_cast<const uint8_t *>(v.bytes.data());
            data.insert(data.end(), bytes, bytes + v.bytes.size());
            width = std::max(width, mk::BitsNeeded(int32_t(v.bytes.size())));
        }
    }
    std::vector<uint8_t> sizes;
    // With no inline bytes the sizes column stays empty, and its ref is not written (see below),
    // so only the data and memo refs follow.
    if (!data.empty()) {
        mk::EncodeInts(&sizes, rows, width, false, [&values](int64_t r) {
            const Value &v = values[size_t(r)];
            return v.outOfLine ? 0 : int64_t(v.bytes.size());
        });
    }
    mk::Ref dataRef, sizesRef, memoRef;
    if (!Put(data.data(), data.size(), &dataRef) || !Put(sizes.data(), sizes.size(), &sizesRef) ||
        !Put(memo.data(), memo.size(), &memoRef)) {
        return false;
    }
    PutRef(refs, dataRef);
    if (dataRef.size > 0) PutRef(refs, sizesRef);
    PutRef(refs, memoRef);
    return true;
}

bool PayloadWriter::PutSubviews(const std::vector<uint8_t> &column, std::vector<uint8_t> *refs) {
    mk::Ref ref;
    if (!Put(column.data(), column.size(), &ref)) return false;
    PutRef(refs, ref);
    return true;
}

bool PayloadWriter::Finish(const std::string &description, const std::vector<uint8_t> &viewSequence) {
    mk::Ref view;
    if (!Put(viewSequence.data(), viewSequence.size(), &view)) return false;
    std::vector<uint8_t> root;
    mk::PutVarint(&root, 0);
    mk::PutVarint(&root, int64_t(description.size()));
    root.insert(root.end(), description.begin(), description.end());
    mk::PutVarint(&root, 1);
    PutRef(&root, view);
    mk::Ref rootRef;
    if (!Put(root.data(), root.size(), &rootRef)) return false;
    // Skip tail (its own position: the distance back to the header), commit
    // tail (root column), then the header gets the database's length.
    const int64_t tails = Offset();
    uint8_t marks[16];
    Mark(0x80, 0, 0, 0, uint32_t(tails), marks);
    // The commit tail packs the root ref's size into three bytes after the 0x80 mark, then its
    // position.
    Mark(0x80, uint8_t(rootRef.size >> 16), uint8_t(rootRef.size >> 8), uint8_t(rootRef.size),
         uint32_t(rootRef.pos), marks + 8);
    mk::Ref ignored;
    if (!Put(marks, sizeof marks, &ignored)) return false;
    uint8_t header[8];
    Mark('J', 'L', 0x1A, 0, uint32_t(tails + 16), header);
    return out_->WriteAt(base_, header, sizeof header) || Fail(out_->error());
}

// A sequence opens with a zero varint followed by its row count.
void StartSequence(int rows, std::vector<uint8_t> *sequence) {
    mk::PutVarint(sequence, 0);
    mk::PutVarint(sequence, rows);
}
