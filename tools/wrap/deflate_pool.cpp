#include "tools/wrap/deflate_pool.h"

#include <unistd.h>
#if VARNEX_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "storage/payload_marker.h"
#include "storage/tail_offset.h"
#include "storage/whole_io.h"

namespace {

// The level of gzip and tar -z: most of the gain of the higher levels at a
// fraction of their time.
constexpr int kLevel = 6;

// A batch of small tasks is queued once it holds this many bytes or tasks:
// a few milliseconds of work, so a worker has work while the next is filled.
constexpr size_t kBatchBytes = 64 * 1024;
constexpr size_t kBatchTasks = 64;

// A small window needs only a small hash table; clearing the full one for
// every small file would cost more than compressing it.
int MemLevelFor(int windowBits) {
    return std::clamp(windowBits - 6, 1, 8);
}

}  // namespace

// Deflate streams of one thread, one per window size, reset between tasks.
class Deflaters {
public:
    ~Deflaters() {
        for (auto &z : streams_) {
            if (z != nullptr) deflateEnd(z.get());
        }
    }

    z_stream *For(int windowBits) {
        std::unique_ptr<z_stream> &z = streams_[size_t(windowBits)];
        if (z == nullptr) {
            z = std::make_unique<z_stream>();
            if (deflateInit2(z.get(), kLevel, Z_DEFLATED, -windowBits, MemLevelFor(windowBits),
                             Z_DEFAULT_STRATEGY) != Z_OK) {
                z.reset();
                return nullptr;
            }
        } else if (deflateReset(z.get()) != Z_OK) {
            return nullptr;
        }
        return z.get();
    }

private:
    std::array<std::unique_ptr<z_stream>, 16> streams_;
};

namespace {

// Reads the file of a task into whole (left null when it cannot be read
// whole) and closes it.
void ReadInput(ChunkTask &task) {
    std::string bytes;
    if (ReadSizedFile(task.fd, task.readSize, &bytes)) task.whole = std::make_shared<const std::string>(std::move(bytes));
    close(task.fd);
    task.fd = -1;
}

void Compress(ChunkTask &task, Deflaters &deflaters) {
    const auto size = uInt(task.size());
    const unsigned char *input = task.data();
#if VARNEX_LIBDEFLATE
    // The same sums, some five times as fast on a tiny file's bytes.
    task.crc = libdeflate_crc32(0, input, size);
    task.adler = libdeflate_adler32(1, input, size);
#else
    task.crc = uint32_t(crc32(0, input, size));
    task.adler = uint32_t(adler32(1, input, size));
#endif
    if (task.last) {
        // A file of one chunk whose bytes hold the marker is stored
        // compressed whatever the sizes.
        unsigned char marker[kPayloadMarkerSize];
        AssemblePayloadMarker(marker);
        task.holdsMarker = FindPattern(input, int32_t(size), marker, kPayloadMarkerSize) >= 0;
        std::memset(marker, 0, sizeof marker);
    }
    if (task.skip != nullptr && task.skip->load()) return;
    z_stream *z = deflaters.For(task.windowBits);
    if (z == nullptr) {
        task.failed = true;
        return;
    }
    // Room for the worst case plus the empty block of a sync flush.
    task.output.resize(deflateBound(z, size) + 16);
    z->next_in = const_cast<unsigned char *>(input);  // zlib reads it only
    z->avail_in = size;
    z->next_out = task.output.data();
    z->avail_out = uInt(task.output.size());
    const int flush = task.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        const int status = deflate(z, flush);
        const bool complete = task.last ? status == Z_STREAM_END : (status == Z_OK && z->avail_out > 0);
        if (complete) break;
        if (status != Z_OK && status != Z_BUF_ERROR) {
            task.failed = true;
            return;
        }
        const size_t used = task.output.size() - z->avail_out;
        task.output.resize(task.output.size() * 2);
        z->next_out = task.output.data() + used;
        z->avail_out = uInt(task.output.size() - used);
    }
    task.output.resize(task.output.size() - z->avail_out);
    // A small file's result waits, with those of thousands of others, for
    // the builder: it keeps its length only, not the worst case's room.
    if (task.whole != nullptr) task.output.shrink_to_fit();
    task.compressed = true;
}

}  // namespace

DeflatePool::DeflatePool(int threads) : callerDeflaters_(std::make_unique<Deflaters>()) {
    // A thread fewer than the cores: the thread that waits compresses too,
    // and while it does other work (a scan of many small files that the
    // workers read and compress) it keeps a core of its own instead of
    // sharing two with two workers.
    if (threads <= 0) threads = int(std::max(2u, std::thread::hardware_concurrency())) - 1;
    for (int i = 0; i < threads; ++i) {
        workers_.emplace_back([this] { Work(); });
    }
}

DeflatePool::~DeflatePool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.emplace_back(std::move(batch_));
        for (const Batch &batch : queue_) {
            for (const std::shared_ptr<ChunkTask> &task : batch) {
                if (task->fd >= 0) close(task->fd);
            }
        }
        queue_.clear();
    }
    queued_.notify_all();
    for (std::thread &worker : workers_) {
        worker.join();
    }
}

void DeflatePool::Submit(std::shared_ptr<ChunkTask> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(Batch{std::move(task)});
    }
    queued_.notify_one();
}

void DeflatePool::SubmitBatched(std::shared_ptr<ChunkTask> task) {
    if (task->fd >= 0) {
        task->read = false;
        openFiles_++;
        batchFiles_++;
    }
    batchBytes_ += task->fd >= 0 ? size_t(task->readSize) : task->size();
    batch_.push_back(std::move(task));
    if (batchBytes_ >= kBatchBytes || batch_.size() >= kBatchTasks) Flush();
}

void DeflatePool::Flush() {
    if (batch_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(batch_));
    }
    batch_ = Batch();
    batchBytes_ = 0;
    batchFiles_ = 0;
    queued_.notify_one();
}

void DeflatePool::RunHere(ChunkTask &task) {
    Compress(task, *callerDeflaters_);
    std::lock_guard<std::mutex> lock(mutex_);
    task.done = true;
}

void DeflatePool::Wait(const ChunkTask &task) {
    RunQueuedUntil(task.done);
}

void DeflatePool::WaitRead(const ChunkTask &task) {
    RunQueuedUntil(task.read);
}

void DeflatePool::RunQueuedUntil(const bool &flag) {
    // The task may be in the batch not yet queued.
    Flush();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!flag) {
        if (queue_.empty()) {
            finished_.wait(lock);
        } else {
            RunFront(*callerDeflaters_, lock);
        }
    }
}

void DeflatePool::Work() {
    Deflaters deflaters;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        RunFront(deflaters, lock);
    }
}

void DeflatePool::RunFront(Deflaters &deflaters, std::unique_lock<std::mutex> &lock) {
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    // The batch's files are read first: the scan waits for them, and they
    // stay open until then.
    const bool reads =
        std::any_of(batch.begin(), batch.end(), [](const std::shared_ptr<ChunkTask> &task) { return !task->read; });
    if (reads) {
        lock.unlock();
        for (const std::shared_ptr<ChunkTask> &task : batch) {
            if (task->fd >= 0) {
                ReadInput(*task);
                openFiles_--;
            }
        }
        lock.lock();
        for (const std::shared_ptr<ChunkTask> &task : batch)
            task->read = true;
        finished_.notify_all();
    }
    for (const std::shared_ptr<ChunkTask> &task : batch) {
        lock.unlock();
        // A task that only its batch still holds has lost its reader (the
        // tree it was started for was dropped, as when the base kit changes
        // to one with Tk): not compressed for nothing.
        if (task.use_count() > 1) Compress(*task, deflaters);
        lock.lock();
        task->done = true;
        finished_.notify_all();
        if (stopping_) return;
    }
}

void ZlibHeader(int windowBits, unsigned char header[2]) {
    const unsigned cmf = unsigned((windowBits - 8) << 4) | 8u;  // deflate, window size
    unsigned flg = 2u << 6;                                     // the default level
    flg += (31 - (cmf * 256 + flg) % 31) % 31;
    header[0] = (unsigned char)cmf;
    header[1] = (unsigned char)flg;
}

int WindowBitsFor(int64_t size) {
    int bits = 9;
    while (bits < 15 && (int64_t(1) << bits) < size)
        ++bits;
    return bits;
}
