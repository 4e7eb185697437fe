// The payload marker search: finds the payload marker near the end of an
// open file and reports the tail offset, the number of bytes from the
// marker's first byte to the end of the file (48 to 1,048,576), or 0 when
// the file carries no marker. Failures are silent: a file whose end cannot
// be reached or read counts as one without payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// What the search needs of an open stream: positioning, telling and
// reading. The search goes through this interface so that its I/O can be
// observed and made to fail.
class StreamReader {
public:
    virtual ~StreamReader() = default;

    // Moves to offset bytes from origin (SEEK_SET or SEEK_END); true on
    // success.
    virtual bool Seek(int64_t offset, int origin) = 0;

    // The current position; negative on failure. 64 bits wide on every
    // platform, so that a file beyond 2 GB is told as such (and its size
    // clamped) rather than failing on one platform only.
    virtual int64_t Tell() = 0;

    // Reads up to length bytes into buffer; returns how many arrived.
    virtual size_t Read(void *buffer, size_t length) = 0;
};

// A StreamReader over a buffered standard I/O stream, which stays owned by
// the caller.
class StdioStreamReader final : public StreamReader {
public:
    explicit StdioStreamReader(FILE *file) : file_(file) {}

    bool Seek(int64_t offset, int origin) override;
    int64_t Tell() override;
    size_t Read(void *buffer, size_t length) override;

private:
    FILE *file_;
};

// Only a marker whose first byte lies within this many bytes of the end is
// found.
constexpr int32_t kTailSearchLimit = 1048576;
// The first window; later ones grow by kTailWindowStep up to the limit.
constexpr int32_t kFirstTailWindow = 4096;
constexpr int32_t kTailWindowStep = 65536;

// Results: the tail offset of the file behind file (0 for a null stream).
// Side effects: reads the file's last megabyte at most; leaves the stream
// at offset 0.
int32_t ComputeTailOffset(FILE *file);
int32_t ComputeTailOffset(StreamReader &stream);

// Results: the tail offset if a whole marker lies in the read of min(window,
// step + 48) bytes that starts window bytes before the end of the file
// (the one farthest from the end if several do), else 0.
// Side effects: moves the stream; allocates and frees one buffer.
int32_t ScanTailWindow(StreamReader &stream, int32_t window, int32_t step);

// Results: the index of the first occurrence of needle in haystack, bytes
// compared as raw values, or -1 when there is none.
int32_t FindPattern(const unsigned char *haystack, int32_t haystackLength, const unsigned char *needle,
                    int32_t needleLength);
