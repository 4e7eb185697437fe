// Reading one file of a kit: its stored bytes are fetched from the kit's
// file piece by piece, never as a whole, and expanded on the fly when they
// are compressed, so memory does not grow with the file's size. Reads never
// leave the stored bytes' place in the payload.
//
// Design notes:
// 1. A compressed file is read in pieces that inflate on their own when it
//    can be: the whole file when it is small (every script a start reads),
//    else each chunk between two restart points that varnex-wrap recorded.
//    A read then inflates at most one piece, a seek costs nothing, and a
//    read after a seek inflates the piece that holds its position, never
//    the file from its start.
// 2. A file without usable restart points (a kit made before them, a table
//    that is out of range or unsorted) is inflated as one stream from its
//    start, and again from its start after a seek backwards: slower, never
//    other bytes.
// 3. A restart point that is wrong in another way (pointing into the middle
//    of the data) makes its chunk inflate to other lengths, which is an
//    error. The pieces inflated in order from the start are checked as
//    they come against the file's CRC-32 (or the stream's Adler-32 where
//    the row has no CRC), so a read through the whole file sees any damage
//    that a piece's inflation did not.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ext/kitfs/inflate_whole.h"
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
    // Adds contents that continue the run checked from 0 to its CRC-32
    // (and for a file read in pieces its Adler-32); false when the run
    // reaches the end and a checksum differs.
    bool CheckThrough(int64_t at, const uint8_t *data, int64_t len);

    // Compressed files read in pieces (design note 1).
    bool ChoosePieces();
    bool ReadRestarts();
    bool LoadPiece(int64_t index);
    int ReadPieces(char *buf, int len, int *errorCode);

    // Compressed files read as one stream (design note 2).
    int ReadStream(char *buf, int len, int *errorCode);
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

    // The CRC-32 (and Adler-32) of the contents from 0 on without a gap,
    // checked when that run reaches the end.
    int64_t crcEnd_ = 0;
    uint32_t crc_ = 0;
    uint32_t adler_ = 1;

    // Compressed files: how they are read, decided at the first read.
    enum class Mode { kUndecided, kPieces, kStream };
    Mode mode_ = Mode::kUndecided;

    // Pieces: where each starts in the stored bytes (the last ends before
    // the stream's checksum, or with the stored bytes for a whole file),
    // their length once inflated (the last may be shorter), and the piece
    // at hand.
    std::vector<int64_t> starts_;
    int64_t pieceSize_ = 0;
    bool wholeFile_ = false;
    std::unique_ptr<WholeInflater> inflater_;
    std::unique_ptr<uint8_t[]> pieceInput_;
    int64_t pieceInputSize_ = 0;
    std::unique_ptr<uint8_t[]> piece_;
    int64_t pieceIndex_ = -1;  // the piece in piece_, -1 for none

    // Stream: the stream, the stored bytes fetched (taken up to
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
