#include "ext/kitfs/content_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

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

// The most stored bytes that len bytes deflate to, with room to spare
// (deflate's worst case adds 5 bytes per 16 KB stored block).
int64_t MaxStored(int64_t len) {
    return len + len / 8 + 64;
}

}  // namespace

ContentReader::ContentReader(const KitIndex &index, const KitFile &file) : index_(index), file_(file) {}

ContentReader::~ContentReader() {
    if (streamReady_) inflateEnd(&stream_);
}

bool ContentReader::ReadStored(int64_t at, uint8_t *buf, int64_t len) {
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
    if (!file_.compressed) return ReadPlain(buf, len, errorCode);
    if (mode_ == Mode::kUndecided && !ChoosePieces()) {
        *errorCode = ENOMEM;
        return -1;
    }
    return mode_ == Mode::kPieces ? ReadPieces(buf, len, errorCode) : ReadStream(buf, len, errorCode);
}

bool ContentReader::CheckThrough(int64_t at, const uint8_t *data, int64_t len) {
    if (at != crcEnd_) return true;
    // Chunks between restart points are checked against the file's CRC-32
    // when it has one, else against the stream's Adler-32; a whole file's
    // inflation checks the Adler-32 itself.
    const bool adler = mode_ == Mode::kPieces && !wholeFile_ && !file_.hasCrc;
    if (file_.hasCrc) crc_ = Crc32(crc_, data, size_t(len));
    if (adler) adler_ = uint32_t(adler32(adler_, data, uInt(len)));
    crcEnd_ += len;
    if (crcEnd_ != file_.size) return true;
    if (file_.hasCrc && crc_ != file_.crc) return false;
    uint8_t trailer[4];
    return !adler || (ReadStored(file_.stored - 4, trailer, 4) &&
                      adler_ == (uint32_t(trailer[0]) << 24 | uint32_t(trailer[1]) << 16 |
                                 uint32_t(trailer[2]) << 8 | uint32_t(trailer[3])));
}

int ContentReader::ReadPlain(char *buf, int len, int *errorCode) {
    const int n = int(std::min<int64_t>(len, file_.size - pos_));
    auto *out = reinterpret_cast<uint8_t *>(buf);
    if (!ReadStored(pos_, out, n) || !CheckThrough(pos_, out, n)) {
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
    inflater_.reset(new (std::nothrow) WholeInflater);
    pieceInput_.reset(new (std::nothrow) uint8_t[size_t(pieceInputSize_)]);
    piece_.reset(new (std::nothrow) uint8_t[size_t(pieceSize_)]);
    if (inflater_ == nullptr || !inflater_->ready() || pieceInput_ == nullptr || piece_ == nullptr) return false;
    mode_ = Mode::kPieces;
    return true;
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

bool ContentReader::LoadPiece(int64_t index) {
    pieceIndex_ = -1;
    const bool last = index + 1 == int64_t(starts_.size());
    const int64_t begin = starts_[size_t(index)];
    const int64_t end = wholeFile_ ? file_.stored : last ? file_.stored - 4 : starts_[size_t(index) + 1];
    const int64_t length = std::min(pieceSize_, file_.size - index * pieceSize_);
    uint8_t *in = pieceInput_.get();
    if (!ReadStored(begin, in, end - begin)) return false;
    const bool inflated = wholeFile_ ? inflater_->Zlib(in, size_t(end - begin), piece_.get(), size_t(length))
                                     : inflater_->Raw(in, size_t(end - begin), last, piece_.get(), size_t(length));
    if (!inflated || !CheckThrough(index * pieceSize_, piece_.get(), length)) return false;
    pieceIndex_ = index;
    return true;
}

int ContentReader::ReadPieces(char *buf, int len, int *errorCode) {
    const int64_t index = pos_ / pieceSize_;
    if (index != pieceIndex_ && !LoadPiece(index)) {
        *errorCode = EIO;
        return -1;
    }
    const int64_t offset = pos_ - index * pieceSize_;
    const int64_t length = std::min(pieceSize_, file_.size - index * pieceSize_);
    const int64_t n = std::min<int64_t>(len, length - offset);
    memcpy(buf, piece_.get() + offset, size_t(n));
    pos_ += n;
    return int(n);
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
