// Writing a payload database straight into the output file, column by
// column, so that file contents go from the compressor to the file without
// being held whole. The bytes are the engine's datafile format (mk/FORMAT.md),
// encoded with the engine's own helpers: a header, the columns, the root
// column, a skip tail and the commit tail. Large values are stored out of
// line as the engine stores them, each in a column of its own, written
// while they are produced; a value's reference is only needed once its
// view's columns are written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mk/column.h"

class OutputFile;

class PayloadWriter {
public:
    // The database starts at out's current position.
    explicit PayloadWriter(OutputFile *out);

    // Writes the header (its length is filled in by Finish).
    bool Begin();
    // The position where the next bytes go, relative to the header.
    int64_t Offset() const;
    // Writes bytes as a column of their own; false when the database would
    // exceed 2 GB or the output fails.
    bool Put(const void *data, size_t length, mk::Ref *ref);

    // Whether a value of this many bytes (S values with their 00) goes out
    // of line in a view of rows rows, as the engine decides it.
    // Drops everything written from offset on (a value to be written anew).
    bool Rewind(int64_t offset);

    static bool OutOfLine(int64_t length, int rows);

    // One value of an S or B column: its bytes inline, or the reference of
    // the column it was written to.
    struct Value {
        std::string bytes;
        mk::Ref column;
        bool outOfLine = false;
    };

    // Column writers: each writes its columns and appends their references
    // to refs, the column references of the sequence being built.
    bool PutInts(const std::vector<int32_t> &values, std::vector<uint8_t> *refs);
    // Values not yet out of line but large enough go out of line here.
    bool PutValues(std::vector<Value> &values, std::vector<uint8_t> *refs);
    bool PutSubviews(const std::vector<uint8_t> &column, std::vector<uint8_t> *refs);

    // Ends the database: the column of the one top-level view (sequence:
    // "0, rows, references"), the root column describing it, the tails and
    // the header's length.
    bool Finish(const std::string &description, const std::vector<uint8_t> &viewSequence);

    // Why the database cannot be written ("too large", or the output's error).
    const std::string &error() const { return error_; }

private:
    bool Fail(const std::string &why);

    OutputFile *out_;
    int64_t base_ = 0;
    std::string error_;
};

// The start of a sequence in a subview column: reserved 0, the row count.
void StartSequence(int rows, std::vector<uint8_t> *sequence);
