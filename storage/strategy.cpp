#include "storage/strategy.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "storage/tail_offset.h"

namespace {

uint32_t BigEndian32(const t4_byte *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool HostIsBigEndian() {
    const uint16_t probe = 1;
    return *reinterpret_cast<const uint8_t *>(&probe) == 0;
}

// A database header: "JL" or "LJ", then 0x1A. The reserved byte's 0x40 bit
// must be clear when checkReserved is set (the file scan); the stream loader
// does not look at it.
bool IsHeader(const t4_byte *m, bool checkReserved) {
    return (m[0] == 'J' || m[0] == 'L') && (m[0] ^ m[1]) == ('J' ^ 'L') && m[2] == 0x1A &&
           (!checkReserved || (m[3] & 0x40) == 0);
}

// Copies length bytes at offset at from tail, the last tail.size() bytes
// of a file of size bytes; false, copying nothing, unless all lie there.
bool ReadFromTail(const std::vector<t4_byte> &tail, int64_t size, int64_t at, void *buffer, int64_t length) {
    const int64_t tailStart = size - int64_t(tail.size());
    if (tail.empty() || length < 0 || at < tailStart || at + length > size) {
        return false;
    }
    memcpy(buffer, tail.data() + (at - tailStart), size_t(length));
    return true;
}

// The marker search's view of a file opened through FileIO: positions are
// kept here and every read is one positioned read, so the search costs one
// system call per window read and none for positioning or telling.
class FileIOReader final : public StreamReader {
public:
    // tail: bytes already read from the end of the file, served from memory.
    FileIOReader(FileIO *io, FILE *file, int64_t size, const std::vector<t4_byte> &tail)
        : io_(io), file_(file), size_(size), tail_(tail) {}

    bool Seek(int64_t offset, int origin) override {
        const int64_t to = (origin == SEEK_END ? size_ : 0) + offset;
        if (to < 0) {
            return false;
        }
        pos_ = to;
        return true;
    }
    int64_t Tell() override { return pos_; }
    size_t Read(void *buffer, size_t length) override {
        if (ReadFromTail(tail_, size_, pos_, buffer, int64_t(length))) {
            pos_ += int64_t(length);
            return length;
        }
        const int64_t n = io_->Read(file_, pos_, buffer, int64_t(length));
        if (n <= 0) {
            return 0;
        }
        pos_ += n;
        return size_t(n);
    }

private:
    FileIO *io_;
    FILE *file_;
    int64_t size_;
    const std::vector<t4_byte> &tail_;
    int64_t pos_ = 0;
};

}  // namespace

c4_Strategy::c4_Strategy()
    : _bytesFlipped(false),
      _failure(0),
      _mapStart(nullptr),
      _dataSize(0),
      _baseOffset(0),
      _rootPos(-1),
      _rootLen(-1),
      _tailOffset(-1) {}

c4_Strategy::~c4_Strategy() = default;

bool c4_Strategy::IsValid() const {
    return false;
}

int c4_Strategy::DataRead(t4_i32 pos, void *buf, int len) {
    // Without a file only the mapped bytes (if any) can be read.
    if (_mapStart == nullptr || pos < -_baseOffset || pos >= _dataSize || len <= 0) {
        return 0;
    }
    int64_t n = std::min<int64_t>(len, int64_t(_dataSize) - pos);
    memcpy(buf, _mapStart + pos, n);
    return int(n);
}

void c4_Strategy::DataWrite(t4_i32, const void *, int) {
    _failure = EROFS;
}

void c4_Strategy::DataCommit(t4_i32) {}

bool c4_Strategy::DataTruncate(t4_i32) {
    return false;
}

void c4_Strategy::ResetFileMapping() {}

bool c4_Strategy::MapDeferred() {
    return false;
}

void c4_Strategy::ForgetOpenReads() {}

t4_i32 c4_Strategy::FileSize() {
    return 0;
}

void c4_Strategy::SetBase(t4_i32 base) {
    t4_i32 shift = base - _baseOffset;
    _baseOffset = base;
    _dataSize -= shift;
    if (_mapStart != nullptr) {
        _mapStart += shift;
    }
}

t4_i32 c4_Strategy::EndOfData(t4_i32 end) {
    enum State { kAtEnd, kCommit, kHead, kLegacy };
    const int64_t base = _baseOffset;
    int64_t start = end >= 0 ? end : FileSize();
    if (start < 0) {
        return -1;
    }
    int64_t pos = start - base - (_tailOffset > 0 ? _tailOffset : 0);
    int64_t last = pos;
    int64_t rootPos = -1;
    int64_t rootLen = -1;
    State state = kAtEnd;
    t4_byte m[8];

    // Every step either moves pos back by at least 9 bytes or enters the
    // legacy probe, which moves forward and stops at 4096: the walk ends.
    for (;;) {
        pos -= 8;
        if (base + pos < 0 && state != kLegacy) {
            pos = -base;
            state = kLegacy;
        }
        if (pos < INT32_MIN || pos > INT32_MAX || DataRead(t4_i32(pos), m, 8) != 8) {
            return -1;
        }
        int64_t count = (int64_t(m[1]) << 16) | (m[2] << 8) | m[3];
        int64_t offset = int32_t(BigEndian32(m + 4));
        bool isSkip = ((m[0] & 0xF0) == 0x90 || (m[0] == 0x80 && count == 0)) && offset > 0;
        bool isCommit = m[0] == 0x80 && count > 0 && offset > 0;
        bool isHeader = IsHeader(m, true);

        bool done = false;
        switch (state) {
            case kAtEnd:
                if (isSkip) {
                    pos -= offset;
                    last = pos;
                } else if (isCommit) {
                    rootPos = offset;
                    rootLen = count;
                    state = kCommit;
                } else {
                    pos = 8;
                    state = kLegacy;
                }
                break;
            case kCommit:
                if (!isSkip) {
                    return -1;
                }
                pos = pos - offset + 8;
                state = kHead;
                break;
            case kHead:
                if (isHeader) {
                    done = true;
                } else {
                    pos = 8;
                    state = kLegacy;
                }
                break;
            case kLegacy:
                if (isHeader && m[3] == 0x80) {
                    rootPos =
                        int64_t(m[4]) | (int64_t(m[5]) << 8) | (int64_t(m[6]) << 16) | (int64_t(m[7]) << 24);
                    rootLen = -1;
                    done = true;
                } else {
                    pos += 16;
                    if (pos > 4096) {
                        return -1;
                    }
                }
                break;
        }
        if (done) {
            break;
        }
    }

    _bytesFlipped = (m[0] == 'L') != HostIsBigEndian();
    if (end >= 0) {
        SetBase(t4_i32(base + pos));
        _rootPos = t4_i32(rootPos);
        _rootLen = t4_i32(rootLen);
    }
    int64_t result = last + base;
    return result > INT32_MAX ? -1 : t4_i32(result);
}

// ---------------------------------------------------------------------------

c4_FileStrategy::c4_FileStrategy(FILE *file, FileIO *io)
    : _file(file), _cleanup(nullptr), _io(io != nullptr ? io : FileIO::Posix()) {
    if (_file != nullptr) {
        ResetFileMapping();
    }
}

c4_FileStrategy::~c4_FileStrategy() {
    ReleaseMapping();
    _file = nullptr;
    if (_cleanup != nullptr) {
        _io->Close(_cleanup);
        _cleanup = nullptr;
    }
}

bool c4_FileStrategy::IsValid() const {
    return _file != nullptr;
}

bool c4_FileStrategy::DataOpen(const char *fileName, int mode) {
    _file = _io->Open(fileName, mode > 0 ? "r+b" : "rb");
    _cleanup = _file;
    const int64_t size = _file != nullptr ? _io->Size(_file) : -1;
    if (size > INT32_MAX) {
        // Sizes and positions are 32-bit: such a file is refused as one
        // that cannot be opened, not loaded as an empty storage that a
        // commit would then append to.
        _io->Close(_file);
        _file = _cleanup = nullptr;
        _failure = EFBIG;
        return false;
    }
    if (_file != nullptr) {
        // The last 4,096 bytes hold the search's first window and, before a
        // marker that ends the file, the database's closing marks and root:
        // one read serves the search and the load that follows.
        ForgetOpenReads();
        _openSize = size;
        const int64_t tail = std::min<int64_t>(std::max<int64_t>(size, 0), kFirstTailWindow);
        _openTail.resize(size_t(tail));
        if (tail > 0 && _io->Read(_file, size - tail, _openTail.data(), tail) != tail) {
            _openTail.clear();
        }
        if (_tailOffset < 0) {
            // Once per strategy: where a payload marker ends the database
            // inside a larger file, if anywhere.
            FileIOReader reader(_io, _file, size, _openTail);
            _tailOffset = ComputeTailOffset(reader);
        }
        // Mapped when a column is first needed: an open that reads only the
        // root (and the marks before it, read from the file) makes no
        // mapping at all, and mapping costs more than those reads.
        ReleaseMapping();
        _mapDeferred = true;
        return true;
    }
    // Only a missing file is created: "w+b" would empty a file that exists
    // but could not be opened for another reason.
    if (mode > 0 && errno == ENOENT) {
        _file = _io->Open(fileName, "w+b");
        _cleanup = _file;
        if (_file != nullptr && _tailOffset < 0) {
            _tailOffset = ComputeTailOffset(_file);
        }
    }
    return false;
}

int c4_FileStrategy::DataRead(t4_i32 pos, void *buf, int len) {
    // Always a read of the file, not a copy from the mapping: the few bytes
    // read this way (the marks at the end, a root column) would otherwise
    // each fault a page of the mapping in, which costs far more.
    if (_file == nullptr || int64_t(_baseOffset) + pos < 0) {
        return 0;
    }
    const int64_t at = int64_t(_baseOffset) + pos;
    if (ReadFromTail(_openTail, _openSize, at, buf, len)) {
        return len;
    }
    int64_t n = _io->Read(_file, at, buf, len);
    if (n < 0) {
        _failure = EIO;
        return 0;
    }
    return int(n);
}

void c4_FileStrategy::ForgetOpenReads() {
    _openSize = -1;
    _openTail.clear();
}

void c4_FileStrategy::DataWrite(t4_i32 pos, const void *buf, int len) {
    ForgetOpenReads();
    if (_file == nullptr || !_io->Write(_file, int64_t(_baseOffset) + pos, buf, len)) {
        _failure = errno != 0 ? errno : EIO;
    }
}

void c4_FileStrategy::DataCommit(t4_i32 limit) {
    ForgetOpenReads();
    if (_file == nullptr || !_io->Sync(_file)) {
        _failure = errno != 0 ? errno : EIO;
        return;
    }
    if (limit > 0) {
        ResetFileMapping();
    }
}

bool c4_FileStrategy::DataTruncate(t4_i32 limit) {
    ForgetOpenReads();
    return _file != nullptr && _io->Truncate(_file, int64_t(_baseOffset) + limit);
}

void c4_FileStrategy::ReleaseMapping() {
    if (_mapping != nullptr) {
        _io->Unmap(_mapping, _mappedLen);
    }
    _mapping = nullptr;
    _mappedLen = 0;
    _mapStart = nullptr;
    _dataSize = 0;
}

bool c4_FileStrategy::MapDeferred() {
    if (!_mapDeferred) {
        return false;
    }
    ResetFileMapping();
    return _mapStart != nullptr;
}

void c4_FileStrategy::ResetFileMapping() {
    ForgetOpenReads();
    ReleaseMapping();
    _mapDeferred = false;
    if (_file == nullptr) {
        return;
    }
    int64_t size = _io->Size(_file);
    if (size <= 0 || size > INT32_MAX) {
        return;
    }
    _mapping = _io->Map(_file, size);
    if (_mapping != nullptr) {
        _mappedLen = size;
        _mapStart = _mapping + _baseOffset;
        _dataSize = t4_i32(size - _baseOffset);
    }
}

t4_i32 c4_FileStrategy::FileSize() {
    if (_openSize >= 0) {
        return t4_i32(_openSize);
    }
    int64_t size = _file != nullptr ? _io->Size(_file) : -1;
    if (size < 0 || size > INT32_MAX) {
        _failure = size < 0 ? EIO : EFBIG;
        return -1;
    }
    return t4_i32(size);
}

// ---------------------------------------------------------------------------

c4_StreamStrategy::c4_StreamStrategy() = default;

c4_StreamStrategy::~c4_StreamStrategy() = default;

bool c4_StreamStrategy::ReadFrom(c4_Stream *stream) {
    _buffer.clear();
    _consumed = 0;
    t4_byte head[8];
    int got = 0;
    while (got < 8) {
        int n = stream->Read(head + got, 8 - got);
        if (n <= 0) return false;
        got += n;
    }
    if (!IsHeader(head, false)) {
        return false;
    }
    uint32_t length = BigEndian32(head + 4);
    if (length < 8 || length > uint32_t(INT32_MAX)) {
        return false;
    }
    _buffer.assign(head, head + 8);
    int64_t consumed = 8;
    // Only as much memory as the stream really delivers is taken; a stream
    // that ends before the announced length is an error, not a wait.
    t4_byte chunk[4096];
    while (consumed < length) {
        int n = stream->Read(chunk, sizeof chunk);
        if (n <= 0) {
            _buffer.clear();
            return false;
        }
        int64_t keep = std::min<int64_t>(n, int64_t(length) - int64_t(_buffer.size()));
        if (keep > 0) {
            _buffer.insert(_buffer.end(), chunk, chunk + keep);
        }
        consumed += n;
    }
    _consumed = t4_i32(std::min<int64_t>(consumed, INT32_MAX));
    _mapStart = _buffer.data() + _baseOffset;
    _dataSize = t4_i32(_buffer.size()) - _baseOffset;
    return true;
}

bool c4_StreamStrategy::WriteTo(c4_Stream *stream) const {
    size_t done = 0;
    while (done < _buffer.size()) {
        int n = int(std::min<size_t>(_buffer.size() - done, 1 << 20));
        if (!stream->Write(_buffer.data() + done, n)) return false;
        done += n;
    }
    return true;
}

int c4_StreamStrategy::DataRead(t4_i32 pos, void *buf, int len) {
    return c4_Strategy::DataRead(pos, buf, len);
}

void c4_StreamStrategy::DataWrite(t4_i32 pos, const void *buf, int len) {
    int64_t at = int64_t(_baseOffset) + pos;
    if (at < 0 || at + len > INT32_MAX) {
        _failure = EFBIG;
        return;
    }
    if (size_t(at + len) > _buffer.size()) {
        _buffer.resize(at + len);
    }
    memcpy(_buffer.data() + at, buf, len);
    _mapStart = _buffer.data() + _baseOffset;
    _dataSize = t4_i32(_buffer.size()) - _baseOffset;
}

t4_i32 c4_StreamStrategy::FileSize() {
    return _consumed > 0 ? _consumed : t4_i32(_buffer.size());
}
