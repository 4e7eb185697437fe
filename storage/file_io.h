// File I/O behind one interface, so that tests can inject faults at any
// single operation (a failing write, a failing sync, a short read...).
#pragma once

#include <cstdint>
#include <cstdio>

class FileIO {
public:
    virtual ~FileIO() = default;

    // Opens a stdio stream with the given fopen mode and marks its descriptor
    // close-on-exec. Returns null on failure, with errno saying why.
    virtual FILE *Open(const char *name, const char *mode) = 0;
    virtual void Close(FILE *file) = 0;
    // Current size in bytes, or -1 on error.
    virtual int64_t Size(FILE *file) = 0;
    // Reads up to len bytes at an absolute offset; returns the number read or
    // -1 on error. Does not move the stream position.
    virtual int64_t Read(FILE *file, int64_t pos, void *buf, int64_t len) = 0;
    // Writes all len bytes at an absolute offset; false on any error,
    // including a short write.
    virtual bool Write(FILE *file, int64_t pos, const void *buf, int64_t len) = 0;
    // Makes everything written so far durable.
    virtual bool Sync(FILE *file) = 0;
    virtual bool Truncate(FILE *file, int64_t size) = 0;
    // Maps the first len bytes read-only and shared; null on failure.
    virtual const uint8_t *Map(FILE *file, int64_t len) = 0;
    virtual void Unmap(const uint8_t *addr, int64_t len) = 0;

    // The process-wide POSIX implementation.
    static FileIO *Posix();
};

class PosixFileIO : public FileIO {
public:
    FILE *Open(const char *name, const char *mode) override;
    void Close(FILE *file) override;
    int64_t Size(FILE *file) override;
    int64_t Read(FILE *file, int64_t pos, void *buf, int64_t len) override;
    bool Write(FILE *file, int64_t pos, const void *buf, int64_t len) override;
    bool Sync(FILE *file) override;
    bool Truncate(FILE *file, int64_t size) override;
    const uint8_t *Map(FILE *file, int64_t len) override;
    void Unmap(const uint8_t *addr, int64_t len) override;
};
