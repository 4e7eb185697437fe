// The strategy layer below the database engine: where the bytes of a
// datafile come from and go to. c4_Strategy is the base (and the strategy of
// an in-memory storage), c4_FileStrategy works on a file through FileIO,
// c4_StreamStrategy holds a database image read from or written to a stream.
//
// All positions handed to DataRead/DataWrite are relative to _baseOffset,
// the file offset of the database header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "storage/file_io.h"

typedef int32_t t4_i32;
typedef uint8_t t4_byte;

// A sequential byte stream (a Tcl channel, a memory buffer...).
class c4_Stream {
public:
    virtual ~c4_Stream() = default;
    // Reads up to len bytes; returns the number read, 0 at the end, -1 on error.
    virtual int Read(void *buf, int len) = 0;
    // Writes all len bytes; false on error.
    virtual bool Write(const void *buf, int len) = 0;
};

class c4_Strategy {
public:
    c4_Strategy();
    virtual ~c4_Strategy();
    c4_Strategy(const c4_Strategy &) = delete;
    c4_Strategy &operator=(const c4_Strategy &) = delete;

    // True when the strategy is backed by an open file.
    virtual bool IsValid() const;
    // Reads len bytes at a position relative to the base; returns the number
    // of bytes read (short at the end of the data).
    virtual int DataRead(t4_i32 pos, void *buf, int len);
    // Writes len bytes at a position relative to the base; sets _failure on
    // error.
    virtual void DataWrite(t4_i32 pos, const void *buf, int len);
    // Makes everything written durable; when limit > 0 the data grew to that
    // relative length and the mapping is renewed. Sets _failure on error.
    virtual void DataCommit(t4_i32 limit);
    // Cuts the data back to a relative length (undoing a failed extension).
    virtual bool DataTruncate(t4_i32 limit);
    // Releases the mapping and maps the whole file again.
    virtual void ResetFileMapping();
    // Maps the file now if its mapping was put off (see DataOpen); true when
    // it is mapped afterwards.
    virtual bool MapDeferred();
    // Drops what the open kept of the file for the load (see DataOpen): reads
    // and sizes then come from the file again.
    virtual void ForgetOpenReads();
    // Physical size of the data source in bytes, -1 on error.
    virtual t4_i32 FileSize();

    // Moves the base to an absolute offset, shifting the mapping with it.
    void SetBase(t4_i32 base);
    // Walks back over the tail marks from an absolute end position (the file
    // size when end < 0, minus _tailOffset either way) to the header. Returns
    // the absolute end of the database found, or -1. With end >= 0 a success
    // also moves the base onto the header and sets _rootPos/_rootLen.
    t4_i32 EndOfData(t4_i32 end = -1);

    bool _bytesFlipped;        // column data in the other byte order than the host
    int _failure;              // errno-like code of the last failed I/O, 0 if none
    const t4_byte *_mapStart;  // mapped byte at the base, or null
    t4_i32 _dataSize;          // mapped bytes from the base on
    t4_i32 _baseOffset;        // file offset of the database header
    t4_i32 _rootPos;           // root column found by EndOfData, -1 before
    t4_i32 _rootLen;
    // Bytes from the payload marker's first byte to the end of the file: -1
    // not searched yet, 0 no marker. Searched once, at the first open; a
    // commit that moves the marker sets it again.
    t4_i32 _tailOffset;
};

class c4_FileStrategy : public c4_Strategy {
public:
    // Wraps an already open stream (not closed by the destructor), or none.
    explicit c4_FileStrategy(FILE *file = nullptr, FileIO *io = nullptr);
    ~c4_FileStrategy() override;

    bool IsValid() const override;
    // Opens a file: read-write ("r+b") when mode > 0, else read-only ("rb");
    // a missing file is created in a read-write mode. True when an existing
    // file was opened, false when it was created or could not be opened. The
    // file is not mapped yet: MapDeferred maps it when the bytes of a column
    // are first needed. Its size and last 4,096 bytes are kept for the load
    // until ForgetOpenReads (or a write, commit or mapping).
    virtual bool DataOpen(const char *fileName, int mode);
    int DataRead(t4_i32 pos, void *buf, int len) override;
    void DataWrite(t4_i32 pos, const void *buf, int len) override;
    void DataCommit(t4_i32 limit) override;
    bool DataTruncate(t4_i32 limit) override;
    void ResetFileMapping() override;
    bool MapDeferred() override;
    void ForgetOpenReads() override;
    t4_i32 FileSize() override;

    FILE *_file;
    FILE *_cleanup;

private:
    void ReleaseMapping();

    FileIO *_io;
    const uint8_t *_mapping = nullptr;
    int64_t _mappedLen = 0;
    bool _mapDeferred = false;  // opened, and not mapped until needed
    // What the open read, kept until anything is written or the file is
    // mapped again: the size, and the last bytes (at most 4,096).
    int64_t _openSize = -1;
    std::vector<t4_byte> _openTail;
};

class c4_StreamStrategy : public c4_Strategy {
public:
    // An empty buffer to write an image into.
    c4_StreamStrategy();
    ~c4_StreamStrategy() override;

    // Reads a database image from a stream: a header, then data until the
    // header's length is reached. False on a bad header, a read error or a
    // stream that ends early. The bytes become the strategy's data.
    bool ReadFrom(c4_Stream *stream);
    // Writes the buffered image to a stream.
    bool WriteTo(c4_Stream *stream) const;

    int DataRead(t4_i32 pos, void *buf, int len) override;
    void DataWrite(t4_i32 pos, const void *buf, int len) override;
    t4_i32 FileSize() override;

private:
    std::vector<t4_byte> _buffer;
    t4_i32 _consumed = 0;  // bytes taken from the stream (only the first L kept)
};
