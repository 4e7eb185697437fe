#include "ext/kitfs/content_reader.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "ext/kitfs/crc32.h"
#include "storage/whole_io.h"

namespace kitfs {
namespace {

// Stored bytes fetched from the kit's file at a time, and the most output
// thrown away at a time while skipping forward in a compressed file.
constexpr int64_t kInputChunk = 65536;
constexpr int64_t kScratchSize = 65536;

// Compressed files up to this size are inflated whole at their first read:
// one chunk of varnex-wrap's, so a file that has restart points is larger.
constexpr int64_t kWholeFile = 1 << 20;

// The chunk lengths a restart table may give. Larger ones would make a
// reader hold more than a few MB; smaller ones a table that costs more to
// read than it saves.
constexpr int64_t kMinChunk = 1 << 16;
constexpr int64_t kMaxChunk = 1 << 22;

// A stored file of at least kLeastStoredPieces pieces this long is copied
// out of them while it is read on (design note 4); a shorter one is always
// read straight into the caller's buffer, where a worker would save little.
constexpr int64_t kStoredPiece = 1 << 20;
constexpr int64_t kLeastStoredPieces = 3;

// The worker's stack: Fill, inflating included, needs a few KB of it.
constexpr size_t kAheadStack = 256 * 1024;

// Counts the forks of this process, in the child (design note 5).
std::atomic<unsigned> forkGeneration{0};
pthread_once_t forkCounted = PTHREAD_ONCE_INIT;

void CountFork() {
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

void CountForks() {
    pthread_atfork(nullptr, nullptr, CountFork);
}

// The most stored bytes that len bytes deflate to, with room to spare
// (deflate's worst case adds 5 bytes per 16 KB stored block).
int64_t MaxStored(int64_t len) {
    return len + len / 8 + 64;
}

}  // namespace

// The worker that fills pieces ahead (design note 4). Under mutex: all but
// the sets while they are being filled (the worker's alone then) and
// expected (the reader's alone).
struct ContentReader::Ahead {
    static void *Run(void *arg);
    enum class Slot { kFree, kFilling, kReady };
    static constexpr int kSlots = 2;

    const ContentReader *reader = nullptr;
    unsigned generation = 0;  // forkGeneration when it started
    pthread_t thread{};
    std::mutex mutex;
    std::condition_variable wake;  // to the worker: a run, a free slot, or quit
    std::condition_variable done;  // to the reader: a slot filled
    bool quit = false;
    // The run: pieces from next on (-1 for none) are filled in order, each
    // checked into runSums; epoch counts the runs asked for.
    int64_t next = -1;
    uint64_t epoch = 0;
    RunSums runSums;
    // The slots: a piece each, with the run and sums it was filled with.
    Slot slots[kSlots] = {Slot::kFree, Slot::kFree};
    PieceSet sets[kSlots];
    int64_t slotIndex[kSlots] = {-1, -1};
    uint64_t slotEpoch[kSlots] = {0, 0};
    RunSums slotSums[kSlots];
    // The piece of the run the reader takes next, -1 for none.
    int64_t expected = -1;

    // Workers forgotten in a forked child (design note 5), kept where they
    // can be found.
    static std::atomic<Ahead *> forgotten;
    Ahead *nextForgotten = nullptr;
};

std::atomic<ContentReader::Ahead *> ContentReader::Ahead::forgotten{nullptr};

/*
 * ContentReader::Ahead::Run --
 *   The worker's loop: fills the pieces of the run in order into its free
 *   slots, until told to quit. A piece filled for a run no longer asked
 *   for is dropped; one that could not be filled ends the run, since the
 *   sums cannot go on past it.
 */
void *ContentReader::Ahead::Run(void *arg) {
    auto *ahead = static_cast<Ahead *>(arg);
    const int64_t count = ahead->reader->pieceCount_;
    std::unique_lock<std::mutex> lock(ahead->mutex);
    for (;;) {
        int slot = -1;
        ahead->wake.wait(lock, [ahead, count, &slot] {
            if (ahead->quit) return true;
            if (ahead->next < 0 || ahead->next >= count) return false;
            for (int i = 0; i < kSlots && slot < 0; ++i)
                if (ahead->slots[i] == Slot::kFree) slot = i;
            return slot >= 0;
        });
        if (ahead->quit) return nullptr;
        const int64_t index = ahead->next++;
        const uint64_t epoch = ahead->epoch;
        RunSums sums = ahead->runSums;
        ahead->slots[slot] = Slot::kFilling;
        ahead->slotIndex[slot] = index;
        ahead->slotEpoch[slot] = epoch;
        lock.unlock();
        const bool filled = ahead->reader->Fill(index, &ahead->sets[slot], &sums);
        lock.lock();
        if (epoch != ahead->epoch) {
            ahead->slots[slot] = Slot::kFree;
            continue;
        }
        if (!filled) ahead->next = -1;
        ahead->runSums = sums;
        ahead->slotSums[slot] = sums;
        ahead->slots[slot] = Slot::kReady;
        ahead->done.notify_one();
    }
}

ContentReader::ContentReader(const KitIndex &index, const KitFile &file) : index_(index), file_(file) {}

ContentReader::~ContentReader() {
    StopAhead();
    if (streamReady_) inflateEnd(&stream_);
}

bool ContentReader::ReadStored(int64_t at, uint8_t *buf, int64_t len) const {
    if (at < 0 || len < 0 || at > file_.stored || len > file_.stored - at) return false;
    size_t got = 0;
    return PreadFully(index_.fd(), buf, size_t(len), file_.offset + at, &got) && got == size_t(len);
}

int ContentReader::Read(char *buf, int len, int *errorCode) {
    if (file_.damaged) {
        *errorCode = EIO;
        return -1;
    }
    if (len <= 0 || pos_ >= file_.size) return 0;
    ForgetAheadAfterFork();
    if (pos_ != lastEnd_) runStart_ = pos_;
    if (file_.compressed && mode_ == Mode::kUndecided && !ChoosePieces()) {
        *errorCode = ENOMEM;
        return -1;
    }
    int n;
    if (!file_.compressed) {
        n = ReadPlain(buf, len, errorCode);
    } else if (mode_ == Mode::kPieces) {
        n = Bring(pos_ / pieceSize_, pos_ - runStart_ >= pieceSize_) ? CopyOut(buf, len) : -1;
        if (n < 0) *errorCode = EIO;
    } else {
        n = ReadStream(buf, len, errorCode);
    }
    if (n > 0) lastEnd_ = pos_;
    return n;
}

bool ContentReader::CheckThrough(RunSums *sums, int64_t at, const uint8_t *data, int64_t len) const {
    if (at > sums->end || at + len <= sums->end) return true;
    data += sums->end - at;
    len -= sums->end - at;
    // Chunks between restart points are checked against the file's CRC-32
    // when it has one, else against the stream's Adler-32; a whole file's
    // inflation checks the Adler-32 itself.
    const bool adler = mode_ == Mode::kPieces && !wholeFile_ && !file_.hasCrc;
    if (file_.hasCrc) sums->crc = Crc32(sums->crc, data, size_t(len));
    if (adler) sums->adler = uint32_t(adler32(sums->adler, data, uInt(len)));
    sums->end += len;
    if (sums->end != file_.size) return true;
    if (file_.hasCrc && sums->crc != file_.crc) return false;
    uint8_t trailer[4];
    return !adler || (ReadStored(file_.stored - 4, trailer, 4) &&
                      sums->adler == (uint32_t(trailer[0]) << 24 | uint32_t(trailer[1]) << 16 |
                                      uint32_t(trailer[2]) << 8 | uint32_t(trailer[3])));
}

int ContentReader::ReadPlain(char *buf, int len, int *errorCode) {
    const bool onward = pos_ - runStart_ >= kStoredPiece;
    if (pieceSize_ == 0 && onward && file_.size >= kLeastStoredPieces * kStoredPiece && !StartPieces()) {
        pieceSize_ = -1;  // no memory for a piece: read straight on
    }
    if (pieceSize_ > 0 && (onward || piece_.index == pos_ / pieceSize_)) {
        if (!Bring(pos_ / pieceSize_, onward)) {
            *errorCode = EIO;
            return -1;
        }
        return CopyOut(buf, len);
    }
    const int n = int(std::min<int64_t>(len, file_.size - pos_));
    auto *out = reinterpret_cast<uint8_t *>(buf);
    if (!ReadStored(pos_, out, n) || !CheckThrough(&sums_, pos_, out, n)) {
        *errorCode = EIO;
        return -1;
    }
    pos_ += n;
    return n;
}

bool ContentReader::ChoosePieces() {
    mode_ = Mode::kStream;
    if (file_.size <= kWholeFile && file_.stored <= MaxStored(file_.size)) {
        wholeFile_ = true;
        pieceSize_ = file_.size;
        starts_.assign(1, 0);
        pieceInputSize_ = file_.stored;
    } else if (!ReadRestarts()) {
        return true;
    }
    pieceCount_ = int64_t(starts_.size());
    if (!AllocateSet(&piece_)) return false;
    mode_ = Mode::kPieces;
    return true;
}

bool ContentReader::StartPieces() {
    pieceSize_ = kStoredPiece;
    pieceCount_ = (file_.size + pieceSize_ - 1) / pieceSize_;
    return AllocateSet(&piece_);
}

bool ContentReader::AllocateSet(PieceSet *set) const {
    set->data.reset(new (std::nothrow) uint8_t[size_t(pieceSize_)]);
    if (!file_.compressed) return set->data != nullptr;
    set->input.reset(new (std::nothrow) uint8_t[size_t(pieceInputSize_)]);
    set->inflater.reset(new (std::nothrow) WholeInflater);
    return set->data != nullptr && set->input != nullptr && set->inflater != nullptr && set->inflater->ready();
}

// Reads the restart table (see storage/payload_layout.h) into starts_; false
// when the file has none, or none that is usable.
bool ContentReader::ReadRestarts() {
    const int64_t entries = file_.restartsStored / 4;
    if (file_.restartsOffset < 0 || file_.restartsStored % 4 != 0 || entries < 2 ||
        entries > file_.size / kMinChunk + 2) {
        return false;
    }
    std::vector<uint8_t> table(size_t(file_.restartsStored));
    size_t got = 0;
    if (!PreadFully(index_.fd(), table.data(), table.size(), file_.restartsOffset, &got) || got != table.size()) {
        return false;
    }
    auto entry = [&table](int64_t i) {
        const uint8_t *p = table.data() + 4 * i;
        return int64_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    };
    const int64_t chunk = entry(0);
    if (chunk < kMinChunk || chunk > kMaxChunk || (file_.size + chunk - 1) / chunk != entries) return false;
    // The first chunk starts after a zlib header that asks for no preset
    // dictionary: its data depends on nothing before it.
    uint8_t header[2];
    if (!ReadStored(0, header, 2) || (header[0] & 0x0f) != 8 || (header[0] >> 4) > 7 || (header[1] & 0x20) != 0 ||
        (header[0] * 256 + header[1]) % 31 != 0) {
        return false;
    }
    starts_.reserve(size_t(entries));
    starts_.push_back(2);
    for (int64_t i = 1; i < entries; ++i)
        starts_.push_back(entry(i));
    int64_t longest = 0;
    for (size_t i = 0; i < starts_.size(); ++i) {
        const int64_t end = i + 1 < starts_.size() ? starts_[i + 1] : file_.stored - 4;
        if (end <= starts_[i] || end - starts_[i] > MaxStored(chunk)) {
            starts_.clear();
            return false;
        }
        longest = std::max(longest, end - starts_[i]);
    }
    pieceSize_ = chunk;
    pieceInputSize_ = longest + int64_t(WholeInflater::kRawSlack);
    return true;
}

bool ContentReader::Fill(int64_t index, PieceSet *set, RunSums *sums) const {
    set->index = -1;
    const int64_t at = index * pieceSize_;
    const int64_t length = std::min(pieceSize_, file_.size - at);
    uint8_t *out = set->data.get();
    if (!file_.compressed) {
        if (!ReadStored(at, out, length)) return false;
    } else {
        const bool last = index + 1 == pieceCount_;
        const int64_t begin = starts_[size_t(index)];
        const int64_t end = wholeFile_ ? file_.stored : last ? file_.stored - 4 : starts_[size_t(index) + 1];
        uint8_t *in = set->input.get();
        if (!ReadStored(begin, in, end - begin)) return false;
        const bool inflated = wholeFile_ ? set->inflater->Zlib(in, size_t(end - begin), out, size_t(length))
                                         : set->inflater->Raw(in, size_t(end - begin), last, out, size_t(length));
        if (!inflated) return false;
    }
    if (!CheckThrough(sums, at, out, length)) return false;
    set->index = index;
    return true;
}

bool ContentReader::Bring(int64_t index, bool onward) {
    if (piece_.index == index) return true;
    if (!TakeAhead(index) && !Fill(index, &piece_, &sums_)) return false;
    if (onward && index + 1 < pieceCount_) AskAhead(index + 1);
    return true;
}

int ContentReader::CopyOut(char *buf, int len) {
    const int64_t start = piece_.index * pieceSize_;
    const int64_t length = std::min(pieceSize_, file_.size - start);
    const int64_t n = std::min<int64_t>(len, length - (pos_ - start));
    memcpy(buf, piece_.data.get() + (pos_ - start), size_t(n));
    pos_ += n;
    return int(n);
}

// Takes the worker's piece when it is the one its run has next, waiting
// for it if need be; false when there is none to take.
bool ContentReader::TakeAhead(int64_t index) {
    if (ahead_ == nullptr || ahead_->expected != index) return false;
    ahead_->expected = -1;
    std::unique_lock<std::mutex> lock(ahead_->mutex);
    int slot = -1;
    // The pieces of a run are taken in order: the one expected is in a
    // slot, or the run has yet to come to it, or it has ended before it.
    ahead_->done.wait(lock, [this, index, &slot] {
        for (int i = 0; i < Ahead::kSlots && slot < 0; ++i)
            if (ahead_->slots[i] != Ahead::Slot::kFree && ahead_->slotIndex[i] == index &&
                ahead_->slotEpoch[i] == ahead_->epoch)
                slot = i;
        if (slot >= 0) return ahead_->slots[slot] == Ahead::Slot::kReady;
        return ahead_->next < 0 || ahead_->next > index;
    });
    if (slot < 0) return false;
    ahead_->slots[slot] = Ahead::Slot::kFree;
    ahead_->wake.notify_one();
    if (ahead_->sets[slot].index != index) return false;  // it could not be filled: the reader will say why
    std::swap(piece_, ahead_->sets[slot]);
    if (ahead_->slotSums[slot].end > sums_.end) sums_ = ahead_->slotSums[slot];
    ahead_->expected = index + 1;
    return true;
}

// Has the worker fill the pieces from index on, starting it if there is
// none yet, unless its run already goes there.
void ContentReader::AskAhead(int64_t index) {
    if (ahead_ != nullptr && ahead_->expected == index) return;
    if (ahead_ == nullptr) {
        if (aheadFailed_) return;
        pthread_once(&forkCounted, CountForks);
        auto *ahead = new (std::nothrow) Ahead;
        bool allocated = ahead != nullptr;
        for (int i = 0; allocated && i < Ahead::kSlots; ++i)
            allocated = AllocateSet(&ahead->sets[i]);
        if (!allocated) {
            delete ahead;
            aheadFailed_ = true;
            return;
        }
        ahead->reader = this;
        ahead->generation = forkGeneration.load(std::memory_order_relaxed);
        // The worker blocks every signal, so that they reach the threads
        // that expect them.
        sigset_t all, old;
        sigfillset(&all);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kAheadStack);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        const int error = pthread_create(&ahead->thread, &attr, &Ahead::Run, ahead);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        pthread_attr_destroy(&attr);
        if (error != 0) {
            delete ahead;
            aheadFailed_ = true;
            return;
        }
        ahead_ = ahead;
    }
    std::lock_guard<std::mutex> lock(ahead_->mutex);
    ++ahead_->epoch;
    ahead_->next = index;
    ahead_->runSums = sums_;
    for (int i = 0; i < Ahead::kSlots; ++i)
        if (ahead_->slots[i] == Ahead::Slot::kReady) ahead_->slots[i] = Ahead::Slot::kFree;
    ahead_->expected = index;
    ahead_->wake.notify_one();
}

void ContentReader::ForgetAheadAfterFork() {
    if (ahead_ == nullptr || ahead_->generation == forkGeneration.load(std::memory_order_relaxed)) return;
    ahead_->nextForgotten = Ahead::forgotten.load();
    while (!Ahead::forgotten.compare_exchange_weak(ahead_->nextForgotten, ahead_)) {
    }
    ahead_ = nullptr;
}

void ContentReader::StopAhead() {
    ForgetAheadAfterFork();
    if (ahead_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(ahead_->mutex);
        ahead_->quit = true;
        ahead_->wake.notify_one();
    }
    pthread_join(ahead_->thread, nullptr);
    delete ahead_;
    ahead_ = nullptr;
}

bool ContentReader::RestartInflate() {
    if (!streamReady_) {
        if (inflateInit(&stream_) != Z_OK) return false;
        streamReady_ = true;
        inputSize_ = std::min(kInputChunk, file_.stored);
        input_.reset(new uint8_t[size_t(inputSize_)]);
    } else if (inflateReset(&stream_) != Z_OK) {
        return false;
    }
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    inputUsed_ = 0;
    outPos_ = 0;
    streamEnded_ = false;
    return true;
}

int64_t ContentReader::Inflate(uint8_t *out, int64_t len) {
    len = std::min(len, file_.size - outPos_);
    int64_t produced = 0;
    while (produced < len) {
        if (streamEnded_) return -1;  // the stream ended before size bytes
        if (stream_.avail_in == 0) {
            const int64_t chunk = std::min(inputSize_, file_.stored - inputUsed_);
            if (chunk == 0 || !ReadStored(inputUsed_, input_.get(), chunk)) return -1;
            inputUsed_ += chunk;
            stream_.next_in = input_.get();
            stream_.avail_in = uInt(chunk);
        }
        stream_.next_out = out + produced;
        stream_.avail_out = uInt(len - produced);
        const int status = inflate(&stream_, Z_NO_FLUSH);
        produced = len - stream_.avail_out;
        if (status == Z_STREAM_END) {
            streamEnded_ = true;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            return -1;
        }
    }
    outPos_ += produced;
    return produced;
}

bool ContentReader::FinishInflate() {
    uint8_t extra;
    while (!streamEnded_) {
        if (stream_.avail_in == 0) {
            const int64_t chunk = std::min(inputSize_, file_.stored - inputUsed_);
            if (chunk == 0 || !ReadStored(inputUsed_, input_.get(), chunk)) return false;
            inputUsed_ += chunk;
            stream_.next_in = input_.get();
            stream_.avail_in = uInt(chunk);
        }
        stream_.next_out = &extra;
        stream_.avail_out = 1;
        const int status = inflate(&stream_, Z_NO_FLUSH);
        if (stream_.avail_out == 0) return false;  // more contents than the size says
        if (status == Z_STREAM_END) {
            streamEnded_ = true;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            return false;
        }
    }
    return true;
}

int ContentReader::ReadStream(char *buf, int len, int *errorCode) {
    *errorCode = EIO;
    if ((!streamReady_ || pos_ < outPos_) && !RestartInflate()) {
        *errorCode = ENOMEM;
        return -1;
    }
    while (outPos_ < pos_) {
        if (!scratch_) scratch_.reset(new uint8_t[kScratchSize]);
        if (Inflate(scratch_.get(), std::min(kScratchSize, pos_ - outPos_)) <= 0) return -1;
    }
    const int64_t n = Inflate(reinterpret_cast<uint8_t *>(buf), len);
    if (n <= 0 || (outPos_ == file_.size && !FinishInflate())) return -1;
    pos_ += n;
    return int(n);
}

int64_t ContentReader::Seek(int64_t offset, int whence, int *errorCode) {
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = pos_;
    } else if (whence == SEEK_END) {
        base = file_.size;
    } else if (whence != SEEK_SET) {
        *errorCode = EINVAL;
        return -1;
    }
    if (offset < -base || (offset > 0 && base > INT64_MAX - offset)) {
        *errorCode = EINVAL;
        return -1;
    }
    pos_ = base + offset;
    return pos_;
}

}  // namespace kitfs
