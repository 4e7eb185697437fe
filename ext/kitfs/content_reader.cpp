#include "ext/kitfs/content_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "ext/kitfs/crc32.h"
#include "storage/whole_io.h"

namespace kitfs {
namespace {

// Stored bytes fetched from the kit's file at a time, and the most output
// thrown away at a time while skipping forward in a compressed file.
constexpr int64_t kInputChunk = 65536;
constexpr int64_t kScratchSize = 65536;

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
    return file_.compressed ? ReadCompressed(buf, len, errorCode) : ReadPlain(buf, len, errorCode);
}

int ContentReader::ReadPlain(char *buf, int len, int *errorCode) {
    const int n = int(std::min<int64_t>(len, file_.size - pos_));
    auto *out = reinterpret_cast<uint8_t *>(buf);
    if (!ReadStored(pos_, out, n)) {
        *errorCode = EIO;
        return -1;
    }
    if (file_.hasCrc && pos_ == crcEnd_) {
        crc_ = Crc32(crc_, out, size_t(n));
        crcEnd_ += n;
        if (crcEnd_ == file_.size && crc_ != file_.crc) {
            *errorCode = EIO;
            return -1;
        }
    }
    pos_ += n;
    return n;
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

int ContentReader::ReadCompressed(char *buf, int len, int *errorCode) {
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
