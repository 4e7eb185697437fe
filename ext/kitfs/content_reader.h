// Reading one file of a kit: its stored bytes are fetched from the kit's
// file piece by piece, never as a whole, and expanded on the fly when they
// are compressed, so memory does not grow with the file's size. Reads never
// leave the stored bytes' place in the payload.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "ext/kitfs/kit_index.h"

namespace kitfs {

class ContentReader {
public:
    // A reader at position 0. The index must outlive it.
    ContentReader(const KitIndex &index, const KitFile &file);
    ~ContentReader();
    ContentReader(const ContentReader &) = delete;
    ContentReader &operator=(const ContentReader &) = delete;

    // Reads up to len bytes at the current position and moves past them.
    // Returns the number read, 0 at or past the end, or -1 with an errno
    // value in *errorCode (EIO for damaged contents).
    int Read(char *buf, int len, int *errorCode);
    // Moves the position (whence SEEK_SET, SEEK_CUR or SEEK_END); a position
    // past the end is allowed, a negative one is EINVAL. Returns the new
    // position or -1.
    int64_t Seek(int64_t offset, int whence, int *errorCode);
    int64_t position() const { return pos_; }

private:
    // Reads stored bytes at an offset within them; false on an I/O error or
    // when the kit's file has become shorter.
    bool ReadStored(int64_t at, uint8_t *buf, int64_t len);
    int ReadPlain(char *buf, int len, int *errorCode);
    int ReadCompressed(char *buf, int len, int *errorCode);
    // Expands up to len bytes into out; returns the number produced or -1
    // on damaged data. Produces nothing once all size bytes are out.
    int64_t Inflate(uint8_t *out, int64_t len);
    // Checks that the compressed stream ends, checksum included, right
    // after size bytes.
    bool FinishInflate();
    bool RestartInflate();

    const KitIndex &index_;
    const KitFile &file_;
    int64_t pos_ = 0;  // position in the contents

    // Plain files: the CRC-32 of the bytes read from 0 on without a gap,
    // checked when that run reaches the end.
    int64_t crcEnd_ = 0;
    uint32_t crc_ = 0;

    // Compressed files: the stream, the stored bytes fetched (taken up to
    // inputUsed_), and the contents produced so far (outPos_ bytes).
    z_stream stream_{};
    bool streamReady_ = false;
    bool streamEnded_ = false;
    std::unique_ptr<uint8_t[]> input_;
    int64_t inputSize_ = 0;
    int64_t inputUsed_ = 0;
    int64_t outPos_ = 0;
    std::unique_ptr<uint8_t[]> scratch_;  // output thrown away while skipping
};

}  // namespace kitfs
