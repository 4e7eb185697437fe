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
//    that a piece's inflation did not. The checksums of a run from 0 are
//    a function of the contents alone: of two such runs the longer one is
//    as right as the shorter, whoever computed it.
// 4. A file read on without a seek through a whole piece (stored files too,
//    in pieces of kStoredPiece) has the pieces after the one at hand filled
//    ahead on a thread of its own, two at most, while the reader copies out
//    the piece at hand: inflating or checking a piece then costs the reader
//    nothing, and the worker never waits for the reader while it is ahead.
//    The worker fills a piece with the same Fill a read would call, into a
//    PieceSet of its own, continuing its own copy of the checksums; Fill
//    only reads what ChoosePieces and StartPieces set before the first
//    worker starts. A slot being filled is the worker's alone; the reader
//    takes a piece only under the mutex once the worker has marked it
//    ready, swapping sets with its own, and only the next piece of the
//    run it asked for, in order. Asking for a run from another piece (after
//    a seek) counts a new epoch: pieces still being filled for an older one
//    are dropped when done. The reader waits for one piece at most, and the
//    worker is joined when the reader goes.
// 5. A forked child has no worker: the reader notices the new process
//    (forkGeneration) and forgets the worker's state without touching it
//    (its mutex may have been held by the thread at the fork), then reads
//    as if no piece had been asked for, starting a worker of its own when
//    it reads on.
// 6. Reads that seek about (a run shorter than a piece) fill nothing ahead,
//    so random access costs what it did; a stored file's such reads go
//    straight from the kit's file into the caller's buffer.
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
    // The checksums of the contents from 0 up to end without a gap, checked
    // when that run reaches the end of the file (design note 3).
    struct RunSums {
        int64_t end = 0;
        uint32_t crc = 0;
        uint32_t adler = 1;
    };
    // The buffers a piece is filled in: the piece (pieceSize_ bytes) and,
    // for a compressed file, its stored bytes and an inflater.
    struct PieceSet {
        std::unique_ptr<uint8_t[]> data;
        std::unique_ptr<uint8_t[]> input;
        std::unique_ptr<WholeInflater> inflater;
        int64_t index = -1;  // the piece in data, -1 for none
    };
    struct Ahead;

    // Reads stored bytes at an offset within them; false on an I/O error or
    // when the kit's file has become shorter.
    bool ReadStored(int64_t at, uint8_t *buf, int64_t len) const;
    int ReadPlain(char *buf, int len, int *errorCode);
    // Adds contents at an offset to the run of sums where they continue or
    // overlap it; false when the run reaches the end and a checksum
    // differs.
    bool CheckThrough(RunSums *sums, int64_t at, const uint8_t *data, int64_t len) const;

    // Compressed files read in pieces (design note 1), stored ones in
    // pieces while they are read on (design note 4).
    bool ChoosePieces();
    bool ReadRestarts();
    bool StartPieces();
    bool AllocateSet(PieceSet *set) const;
    // Fills set with a piece and checks it into sums; false when the piece
    // cannot be read or a checksum differs. Called by the worker too.
    bool Fill(int64_t index, PieceSet *set, RunSums *sums) const;
    // Makes a piece the one at hand; when the reads go on through pieces
    // (onward), asks the worker for the next one.
    bool Bring(int64_t index, bool onward);
    // Copies from the piece at hand, which holds pos_, up to its end.
    int CopyOut(char *buf, int len);

    // The worker (design notes 4 and 5).
    bool TakeAhead(int64_t index);
    void AskAhead(int64_t index);
    void ForgetAheadAfterFork();
    void StopAhead();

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
    // Where the run of reads without a seek that ends at lastEnd_ began.
    int64_t runStart_ = 0;
    int64_t lastEnd_ = 0;

    RunSums sums_;

    // Compressed files: how they are read, decided at the first read.
    enum class Mode { kUndecided, kPieces, kStream };
    Mode mode_ = Mode::kUndecided;

    // Pieces: where each starts in the stored bytes (the last ends before
    // the stream's checksum, or with the stored bytes for a whole file),
    // their length once read (the last may be shorter), and the piece at
    // hand.
    std::vector<int64_t> starts_;
    int64_t pieceSize_ = 0;
    int64_t pieceCount_ = 0;
    bool wholeFile_ = false;
    int64_t pieceInputSize_ = 0;
    PieceSet piece_;
    Ahead *ahead_ = nullptr;  // the worker, once started
    bool aheadFailed_ = false;  // it could not be started: none is tried again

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
