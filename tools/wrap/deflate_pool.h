// Compression on all cores, with results that do not depend on the number
// of threads or their timing: a file is cut into chunks, each chunk is
// deflated on its own and ends on a byte boundary, so that the chunks'
// outputs in order, between a zlib header and the combined Adler-32, form
// one zlib stream. No chunk refers to the bytes before it (as after a full
// flush), so a reader can inflate from the start of any chunk: that costs
// 0.03% to 0.3% in size (program code, Tcl sources) against priming each
// chunk with the 32 KB before it.
//
// Small files travel in batches, some still to be read (an open file the
// scan hands over). What the pool's correctness rests on:
//   1. A task's fields are written by the one thread that runs it, and read
//      by others only once they have seen its read or done flag set under
//      the pool's mutex.
//   2. A batch's files are all read, closed and flagged read before any of
//      its tasks is compressed: the scan waits for reads only, and a file
//      stays open no longer than its batch waits in the queue.
//   3. A thread that waits for a task runs queued batches itself until the
//      task is done. No task waits for another, so this cannot deadlock,
//      and with a worker fewer than the cores every core compresses while
//      the builder waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Input bytes per chunk.
constexpr size_t kChunkSize = 1 << 20;

struct ChunkTask {
    std::vector<unsigned char> input;
    // A small file's bytes as its first reader kept them, compressed in
    // place of input (no copy).
    std::shared_ptr<const std::string> whole;
    // Or a small file still to be read (into whole) by the worker, open as
    // fd, of readSize bytes; the worker closes it.
    int fd = -1;
    int64_t readSize = 0;
    bool last = true;                       // the file's last chunk: ends the deflate stream
    int windowBits = 15;                    // 9..15, the same for all chunks of a file
    // Set once the file is known to be stored as it is: then only the
    // checksums are computed.
    std::shared_ptr<std::atomic<bool>> skip;

    // Results, valid once done.
    bool compressed = false;
    std::vector<unsigned char> output;  // raw deflate data
    uint32_t crc = 0;                   // CRC-32 of input
    uint32_t adler = 1;                 // Adler-32 of input
    bool holdsMarker = false;           // input holds the payload marker (a file's last chunk only)
    bool failed = false;                // zlib refused (out of memory)
    bool read = true;                   // false until the file to read is read (or found unreadable)
    bool done = false;

    const unsigned char *data() const {
        return whole != nullptr ? reinterpret_cast<const unsigned char *>(whole->data()) : input.data();
    }
    size_t size() const { return whole != nullptr ? whole->size() : input.size(); }
};

class Deflaters;

class DeflatePool {
public:
    // threads 0: one per core but one (the caller's thread compresses
    // while it waits).
    explicit DeflatePool(int threads = 0);
    ~DeflatePool();  // drops queued tasks, waits for running ones
    DeflatePool(const DeflatePool &) = delete;
    DeflatePool &operator=(const DeflatePool &) = delete;

    void Submit(std::shared_ptr<ChunkTask> task);
    // Submits a small task in a batch with others: handing tiny files to a
    // worker one by one would cost about as much as compressing them. The
    // batch goes when it is large enough, at Flush, or when one of its
    // tasks is waited for.
    void SubmitBatched(std::shared_ptr<ChunkTask> task);
    void Flush();
    // Compresses a task on the calling thread (the one that submits), with
    // the same result as a worker's: for a task so small that handing it to
    // a worker and back costs more than compressing it.
    void RunHere(ChunkTask &task);
    // Blocks until task is done, compressing queued tasks meanwhile.
    void Wait(const ChunkTask &task);
    // Blocks until the file of task is read (whole is then null when it
    // could not be), running queued tasks meanwhile.
    void WaitRead(const ChunkTask &task);
    // Files handed over to be read and not yet closed, and those of them
    // in the batch not yet queued.
    int openFiles() const { return openFiles_.load(); }
    int batchedFiles() const { return batchFiles_; }
    int threads() const { return int(workers_.size()); }

private:
    void Work();
    // Runs queued batches on the calling thread until flag, a task's read
    // or done (written under the mutex), is set.
    void RunQueuedUntil(const bool &flag);
    // Runs the batch at the front of the queue with deflaters: lock held on
    // entry and on return, released while the batch is read and compressed.
    void RunFront(Deflaters &deflaters, std::unique_lock<std::mutex> &lock);

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    using Batch = std::vector<std::shared_ptr<ChunkTask>>;
    std::deque<Batch> queue_;
    // Tasks of SubmitBatched not yet queued, and their bytes (the calling
    // thread's alone).
    Batch batch_;
    size_t batchBytes_ = 0;
    int batchFiles_ = 0;
    bool stopping_ = false;
    std::atomic<int> openFiles_{0};
    std::vector<std::thread> workers_;
    std::unique_ptr<Deflaters> callerDeflaters_;
};

// The zlib header (RFC 1950) for a window of 2^windowBits bytes.
void ZlibHeader(int windowBits, unsigned char header[2]);
// The window for a file of this size: the smallest that covers it.
int WindowBitsFor(int64_t size);
