#include "tools/wrap/kit_builder.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <zlib.h>

#include "ext/payload/payload_rows.h"
#include "mk/layout.h"
#include "storage/whole_io.h"
#include "tools/wrap/deflate_pool.h"
#include "tools/wrap/kit_reader.h"
#include "tools/wrap/payload_writer.h"

namespace {

using payload::kDirsLayout;
using payload::kDirsView;

// Bytes read but not yet written, at most (plus one chunk).
constexpr size_t kMaxBytesInFlight = 8 * kChunkSize;
// Files up to this size are compressed by the thread that reads them:
// deflating a few KB takes less than handing them to a worker and back.
constexpr size_t kCompressedHere = 4096;

// A directory row of the payload: rows in breadth-first order, so that a
// parent always precedes its children, and children in name order.
struct DirRow {
    const TreeDir *dir;
    std::string name;
    int32_t parent;
    std::string path;  // in the kit, with a trailing slash ("" for the top)
};

// Adds a number to a restart table (see storage/payload_layout.h): the
// chunk length first, then where each chunk after the first starts.
void AppendRestart(std::string *table, int64_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        table->push_back(char(uint8_t(value >> shift)));
}

// One file in the order the payload holds them.
struct FileSlot {
    const TreeFile *file;
    int row;
    std::string name;
};

// The columns of one directory's files, filled as the files come.
struct FilesTable {
    std::vector<PayloadWriter::Value> names, contents, restarts;
    std::vector<int32_t> sizes, dates, modes, crcs, sums;

    // Empty, with room for a directory of rows files.
    void Start(size_t rows) {
        *this = FilesTable();
        for (auto *values : {&names, &contents, &restarts})
            values->reserve(rows);
        for (auto *ints : {&sizes, &dates, &modes, &crcs, &sums})
            ints->reserve(rows);
    }
};

class KitBuilder {
public:
    KitBuilder(const TreeDir &root, OutputFile *out, DeflatePool *pool, bool progress,
               std::map<std::string, trust::Hash> *contents)
        : writer_(out), progress_(progress), contents_(contents), pool_(pool) {
        rows_.push_back({&root, "<root>", -1, ""});
        for (size_t r = 0; r < rows_.size(); ++r) {
            for (const auto &[name, sub] : rows_[r].dir->dirs) {
                rows_.push_back({&sub, name, int32_t(r), rows_[r].path + name + "/"});
            }
        }
        for (size_t r = 0; r < rows_.size(); ++r) {
            for (const auto &[name, file] : rows_[r].dir->files) {
                slots_.push_back({&file, int(r), name});
                if (file.FromHost()) totalBytes_ += file.hostSize;
            }
        }
    }

    bool Build(std::string *error);

private:
    bool Fail(const std::string &why) {
        if (error_.empty()) error_ = why;
        return false;
    }
    bool WriterFailed() { return Fail(writer_.error()); }

    bool CheckLayout();
    bool ReadHostFile(size_t slot);
    bool EmitFront();
    bool EmitChunk(size_t slot, ChunkTask &task);
    bool RewriteRaw(size_t slot);
    bool Deliver(size_t slot, PayloadWriter::Value value, int32_t size, uint32_t crc, std::string restarts = {});
    bool FinishDirectories();
    bool WriteFilesTable(FilesTable &table, int rows);
    bool Finish();
    void ShowProgress(bool last);

    PayloadWriter writer_;
    bool progress_;
    // Contents hashes by path (null: none wanted), and the hash of the
    // file being streamed.
    std::map<std::string, trust::Hash> *contents_;
    trust::Hasher streamingHash_;
    std::string error_;
    std::vector<DirRow> rows_;
    std::vector<FileSlot> slots_;
    mk::Layout layout_;  // of the dirs view
    const mk::Layout *filesLayout_ = nullptr;

    // Compression in flight, in payload order.
    struct Pending {
        size_t slot;
        std::shared_ptr<ChunkTask> task;  // null for a file taken from a kit
    };
    DeflatePool *pool_;
    std::deque<Pending> pending_;
    size_t pendingBytes_ = 0;

    // The file being written out of line, chunk by chunk.
    struct Streaming {
        size_t slot = SIZE_MAX;
        bool raw = false;
        int64_t start = 0;
        uint32_t crc = 0;
        uint32_t adler = 1;
        std::string restarts;  // the file's restart table, filled chunk by chunk
    } streaming_;
    std::shared_ptr<std::atomic<bool>> readerSkip_;

    // Directories whose files are complete get their columns written.
    size_t nextRow_ = 0;
    FilesTable table_;
    std::vector<uint8_t> filesColumn_;

    // Progress on a terminal.
    int64_t totalBytes_ = 0;
    int64_t doneBytes_ = 0;
    size_t doneFiles_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point shown_ = started_;
    bool progressShown_ = false;
};

bool KitBuilder::CheckLayout() {
    std::string why;
    if (!mk::ParseLayout(kDirsLayout, &layout_, &why)) return Fail("bad payload layout: " + why);
    const int files = layout_.Find(payload::kFilesProp);
    if (files < 0 || layout_.fields[size_t(files)].sub == nullptr)
        return Fail("bad payload layout: no files view");
    filesLayout_ = layout_.fields[size_t(files)].sub.get();
    return true;
}

bool KitBuilder::Build(std::string *error) {
    bool ok = CheckLayout() && writer_.Begin() && FinishDirectories();
    // Whatever was compressed early is all there now.
    pool_->Flush();
    // Files are read here while earlier chunks are compressed; a bounded
    // number of bytes is in flight.
    const size_t maxTasks = size_t(8 * pool_->threads() + 8);
    for (size_t slot = 0; ok && slot < slots_.size(); ++slot) {
        if (slots_[slot].file->FromHost()) {
            ok = ReadHostFile(slot);
        } else {
            pending_.push_back({slot, nullptr});
        }
        while (ok && (pending_.size() > maxTasks || pendingBytes_ > kMaxBytesInFlight)) {
            ok = EmitFront();
        }
    }
    while (ok && !pending_.empty()) {
        ok = EmitFront();
    }
    ok = ok && Finish();
    if (progressShown_) std::fputs("\r\033[K", stderr);
    if (!ok) *error = error_.empty() ? writer_.error() : error_;
    return ok;
}

// Reads one host file in chunks and queues them for compression; the file
// must still be the one scanned, and keep its size while it is read.
bool KitBuilder::ReadHostFile(size_t slot) {
    const TreeFile &file = *slots_[slot].file;
    const std::string &path = file.hostPath;
    if (file.hostBytes != nullptr) {
        // Read already, from the file scanned: one chunk, as read here,
        // perhaps compressed already. Taken from the tree, so that its
        // memory goes once it is written.
        std::shared_ptr<ChunkTask> task = std::move(file.hostDeflate);
        if (task == nullptr) {
            task = std::make_shared<ChunkTask>();
            task->whole = file.hostBytes;
            task->windowBits = WindowBitsFor(int64_t(task->size()));
            if (task->size() <= kCompressedHere) {
                pool_->RunHere(*task);
            } else {
                pool_->Submit(task);
            }
        }
        pendingBytes_ += task->size();
        pending_.push_back({slot, std::move(task)});
        return true;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail("cannot read " + path + ": " + std::strerror(errno));
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != file.dev ||
        info.st_ino != file.ino) {
        close(fd);
        return Fail("cannot read " + path + ": it was replaced while the kit was written");
    }
    const int64_t size = file.hostSize;
    const int windowBits = size > int64_t(kChunkSize) ? 15 : WindowBitsFor(size);
    readerSkip_ = std::make_shared<std::atomic<bool>>(false);
    int64_t offset = 0;
    bool ok = true;
    do {
        auto task = std::make_shared<ChunkTask>();
        const size_t want = size_t(std::min<int64_t>(size - offset, int64_t(kChunkSize)));
        const bool last = offset + int64_t(want) == size;
        // The last read asks for one byte more, to see that the file ends.
        task->input.resize(want + (last ? 1 : 0));
        size_t got = 0;
        if (!ReadFully(fd, task->input.data(), task->input.size(), &got)) {
            ok = Fail("cannot read " + path + ": " + std::strerror(errno));
            break;
        }
        if (got != want) {
            ok = Fail("cannot read " + path + ": it " + (got < want ? "became shorter" : "grew") +
                      " while the kit was written");
            break;
        }
        task->input.resize(want);
        task->last = last;
        task->windowBits = windowBits;
        task->skip = readerSkip_;
        offset += int64_t(want);
        pendingBytes_ += want;
        if (want <= kCompressedHere) {
            pool_->RunHere(*task);
        } else {
            pool_->Submit(task);
        }
        pending_.push_back({slot, std::move(task)});
        if (!last && pending_.size() > 1 && pendingBytes_ > kMaxBytesInFlight) {
            // A large file: keep the memory in flight bounded.
            if (!EmitFront()) {
                ok = false;
                break;
            }
        }
    } while (offset < size);
    close(fd);
    return ok;
}

bool KitBuilder::EmitFront() {
    Pending front = std::move(pending_.front());
    pending_.pop_front();
    const FileSlot &slot = slots_[front.slot];
    const TreeFile &file = *slot.file;
    if (front.task == nullptr) {
        // A file of a kit: stored bytes as they are; the checksum is
        // computed when that kit predates checksums.
        uint32_t crc = file.crc;
        std::string why;
        if (!file.crcKnown && !StoredCrc(file.stored, file.size, &crc, &why)) {
            return Fail("the base kit is damaged: " + rows_[size_t(slot.row)].path + slot.name + ": " + why);
        }
        if (contents_ != nullptr) {
            trust::Hasher hasher;
            if (!Uncompressed(
                    file.stored, file.size,
                    [&hasher](const unsigned char *bytes, size_t length) {
                        hasher.Update(bytes, length);
                        return true;
                    },
                    &why)) {
                return Fail("the base kit is damaged: " + rows_[size_t(slot.row)].path + slot.name + ": " + why);
            }
            (*contents_)[rows_[size_t(slot.row)].path + slot.name] = hasher.Final();
        }
        PayloadWriter::Value value;
        const int rows = int(rows_[size_t(slot.row)].dir->files.size());
        if (PayloadWriter::OutOfLine(int64_t(file.stored.size()), rows)) {
            if (!writer_.Put(file.stored.data(), file.stored.size(), &value.column)) return WriterFailed();
            value.outOfLine = true;
        } else {
            value.bytes.assign(file.stored);
        }
        doneFiles_++;
        return Deliver(front.slot, std::move(value), file.size, crc, std::string(file.restarts));
    }
    pool_->Wait(*front.task);
    pendingBytes_ -= front.task->size();
    if (front.task->failed) return Fail("cannot compress " + file.hostPath + ": out of memory");
    return EmitChunk(front.slot, *front.task);
}

bool KitBuilder::EmitChunk(size_t slot, ChunkTask &task) {
    const TreeFile &file = *slots_[slot].file;
    const int64_t size = file.hostSize;
    doneBytes_ += int64_t(task.size());
    ShowProgress(false);
    if (contents_ != nullptr) {
        // Chunks come in file order, each file's after the other's.
        if (streaming_.slot != slot) streamingHash_ = trust::Hasher();
        streamingHash_.Update(task.data(), task.size());
        if (task.last) (*contents_)[rows_[size_t(slots_[slot].row)].path + slots_[slot].name] = streamingHash_.Final();
    }
    unsigned char header[2];
    ZlibHeader(task.windowBits, header);
    if (streaming_.slot != slot && task.last) {
        // A file of one chunk: stored compressed only when that is shorter
        // (so the stored length never equals the size) and not asked to be
        // stored as it is, or when its bytes would hold the payload marker.
        doneFiles_++;
        const int64_t compressedSize = 2 + int64_t(task.output.size()) + 4;
        PayloadWriter::Value value;
        if ((compressedSize < size && !file.uncompressed) || (task.holdsMarker && compressedSize != size)) {
            const unsigned char adler[4] = {uint8_t(task.adler >> 24), uint8_t(task.adler >> 16),
                                            uint8_t(task.adler >> 8), uint8_t(task.adler)};
            value.bytes.reserve(size_t(compressedSize));
            value.bytes.append(reinterpret_cast<const char *>(header), 2);
            value.bytes.append(reinterpret_cast<const char *>(task.output.data()), task.output.size());
            value.bytes.append(reinterpret_cast<const char *>(adler), 4);
        } else {
            value.bytes.assign(reinterpret_cast<const char *>(task.data()), task.size());
        }
        return Deliver(slot, std::move(value), int32_t(size), task.crc);
    }
    if (streaming_.slot != slot) {
        // The first chunk of a large file decides: data that does not
        // compress (or is asked to be stored as it is) is stored as it is,
        // and its other chunks are not compressed at all.
        streaming_ = Streaming();
        streaming_.slot = slot;
        streaming_.raw =
            file.uncompressed || task.output.size() + 6 >= task.size() - task.size() / 50;
        streaming_.start = writer_.Offset();
        streaming_.crc = task.crc;
        streaming_.adler = task.adler;
        if (streaming_.raw && task.skip != nullptr) task.skip->store(true);
        mk::Ref ignored;
        if (!streaming_.raw && !writer_.Put(header, 2, &ignored)) return WriterFailed();
        AppendRestart(&streaming_.restarts, int64_t(kChunkSize));
    } else {
        AppendRestart(&streaming_.restarts, writer_.Offset() - streaming_.start);
        streaming_.crc = uint32_t(crc32_combine(streaming_.crc, task.crc, z_off_t(task.size())));
        streaming_.adler =
            uint32_t(adler32_combine(streaming_.adler, task.adler, z_off_t(task.size())));
    }
    mk::Ref ignored;
    const bool raw = streaming_.raw || !task.compressed;
    if (raw && !streaming_.raw) {
        return Fail("internal error: a chunk of " + file.hostPath + " was not compressed");
    }
    if (!(raw ? writer_.Put(task.data(), task.size(), &ignored)
              : writer_.Put(task.output.data(), task.output.size(), &ignored))) {
        return WriterFailed();
    }
    if (!task.last) return true;
    doneFiles_++;
    if (!streaming_.raw) {
        const unsigned char adler[4] = {uint8_t(streaming_.adler >> 24), uint8_t(streaming_.adler >> 16),
                                        uint8_t(streaming_.adler >> 8), uint8_t(streaming_.adler)};
        if (!writer_.Put(adler, 4, &ignored)) return WriterFailed();
        if (writer_.Offset() - streaming_.start >= size && !RewriteRaw(slot)) return false;
    }
    PayloadWriter::Value value;
    value.outOfLine = true;
    value.column = mk::Ref{streaming_.start, writer_.Offset() - streaming_.start};
    streaming_.slot = SIZE_MAX;
    return Deliver(slot, std::move(value), int32_t(size), streaming_.crc,
                   streaming_.raw ? std::string() : std::move(streaming_.restarts));
}

// A large file whose compressed form turned out no shorter: written again
// as it is, read anew and checked against the checksum of the first read.
bool KitBuilder::RewriteRaw(size_t slot) {
    const TreeFile &file = *slots_[slot].file;
    if (!writer_.Rewind(streaming_.start)) return WriterFailed();
    streaming_.raw = true;
    const int fd = open(file.hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail("cannot read " + file.hostPath + ": " + std::strerror(errno));
    std::vector<unsigned char> buffer(kChunkSize);
    uLong crc = crc32(0, nullptr, 0);
    int64_t total = 0;
    bool ok = true;
    for (;;) {
        size_t n = 0;
        if (!ReadFully(fd, buffer.data(), buffer.size(), &n)) {
            ok = Fail("cannot read " + file.hostPath + ": " + std::strerror(errno));
            break;
        }
        if (n == 0) break;
        crc = crc32(crc, buffer.data(), uInt(n));
        total += int64_t(n);
        mk::Ref ignored;
        if (!writer_.Put(buffer.data(), n, &ignored)) {
            ok = WriterFailed();
            break;
        }
    }
    close(fd);
    if (ok && (total != file.hostSize || uint32_t(crc) != streaming_.crc)) {
        ok = Fail("cannot read " + file.hostPath + ": it changed while the kit was written");
    }
    return ok;
}

bool KitBuilder::Deliver(size_t slot, PayloadWriter::Value value, int32_t size, uint32_t crc, std::string restarts) {
    const FileSlot &s = slots_[slot];
    const int rows = int(rows_[size_t(s.row)].dir->files.size());
    if (!value.outOfLine && PayloadWriter::OutOfLine(int64_t(value.bytes.size()), rows)) {
        if (!writer_.Put(value.bytes.data(), value.bytes.size(), &value.column)) return WriterFailed();
        value.outOfLine = true;
        value.bytes = std::string();
    }
    payload::FileRow fields;
    fields.name = s.name;
    fields.size = size;
    fields.date = s.file->date;
    fields.mode = s.file->mode;
    fields.crc = crc;
    table_.sums.push_back(
        int32_t(payload::Rows::FileSum(s.row, int(table_.names.size()), rows, fields)));
    PayloadWriter::Value name;
    name.bytes = s.name + '\0';
    table_.names.push_back(std::move(name));
    table_.contents.push_back(std::move(value));
    PayloadWriter::Value restartTable;
    restartTable.bytes = std::move(restarts);
    table_.restarts.push_back(std::move(restartTable));
    table_.sizes.push_back(size);
    table_.dates.push_back(s.file->date);
    table_.modes.push_back(s.file->mode);
    table_.crcs.push_back(int32_t(crc));
    return FinishDirectories();
}

// Writes the columns of every directory whose files are all there.
bool KitBuilder::FinishDirectories() {
    while (nextRow_ < rows_.size() && table_.names.size() == rows_[nextRow_].dir->files.size()) {
        if (!WriteFilesTable(table_, int(table_.names.size()))) return false;
        ++nextRow_;
        table_.Start(nextRow_ < rows_.size() ? rows_[nextRow_].dir->files.size() : 0);
    }
    return true;
}

bool KitBuilder::WriteFilesTable(FilesTable &table, int rows) {
    StartSequence(rows, &filesColumn_);
    if (rows == 0) return true;
    for (const mk::Field &field : filesLayout_->fields) {
        using namespace payload;
        bool ok;
        if (mk::NamesEqual(field.name, kNameProp) && field.type == 'S') {
            ok = writer_.PutValues(table.names, &filesColumn_);
        } else if (mk::NamesEqual(field.name, kContentsProp) && field.type == 'B') {
            ok = writer_.PutValues(table.contents, &filesColumn_);
        } else if (mk::NamesEqual(field.name, kSizeProp) && field.type == 'I') {
            ok = writer_.PutInts(table.sizes, &filesColumn_);
        } else if (mk::NamesEqual(field.name, kDateProp) && field.type == 'I') {
            ok = writer_.PutInts(table.dates, &filesColumn_);
        } else if (mk::NamesEqual(field.name, kModeProp) && field.type == 'I') {
            ok = writer_.PutInts(table.modes, &filesColumn_);
        } else if (mk::NamesEqual(field.name, kCrcProp) && field.type == 'I') {
            ok = writer_.PutInts(table.crcs, &filesColumn_);
        } else if (mk::NamesEqual(field.name, kSumProp) && field.type == 'I') {
            ok = writer_.PutInts(table.sums, &filesColumn_);
        } else if (mk::NamesEqual(field.name, kRestartsProp) && field.type == 'B') {
            ok = writer_.PutValues(table.restarts, &filesColumn_);
        } else {
            return Fail("internal error: no values for the payload property files." + field.name);
        }
        if (!ok) return WriterFailed();
    }
    return true;
}

bool KitBuilder::Finish() {
    if (nextRow_ != rows_.size()) return Fail("internal error: directories left unwritten");
    const int rows = int(rows_.size());
    std::vector<uint8_t> sequence;
    StartSequence(rows, &sequence);
    std::vector<PayloadWriter::Value> names(rows_.size());
    std::vector<int32_t> parents, dates, modes, sums;
    for (size_t r = 0; r < rows_.size(); ++r) {
        names[r].bytes = rows_[r].name + '\0';
        parents.push_back(rows_[r].parent);
        dates.push_back(rows_[r].dir->date);
        modes.push_back(rows_[r].dir->mode);
        payload::DirRow fields;
        fields.name = rows_[r].name;
        fields.parent = rows_[r].parent;
        fields.date = rows_[r].dir->date;
        fields.mode = rows_[r].dir->mode;
        sums.push_back(int32_t(payload::Rows::DirSum(int(r), rows, fields, kDirsLayout)));
    }
    for (const mk::Field &field : layout_.fields) {
        using namespace payload;
        bool ok;
        if (mk::NamesEqual(field.name, kNameProp) && field.type == 'S') {
            ok = writer_.PutValues(names, &sequence);
        } else if (mk::NamesEqual(field.name, kParentProp) && field.type == 'I') {
            ok = writer_.PutInts(parents, &sequence);
        } else if (mk::NamesEqual(field.name, kDateProp) && field.type == 'I') {
            ok = writer_.PutInts(dates, &sequence);
        } else if (mk::NamesEqual(field.name, kModeProp) && field.type == 'I') {
            ok = writer_.PutInts(modes, &sequence);
        } else if (mk::NamesEqual(field.name, kFilesProp) && field.type == 'V') {
            ok = writer_.PutSubviews(filesColumn_, &sequence);
        } else if (mk::NamesEqual(field.name, kSumProp) && field.type == 'I') {
            ok = writer_.PutInts(sums, &sequence);
        } else {
            return Fail("internal error: no values for the payload property dirs." + field.name);
        }
        if (!ok) return WriterFailed();
    }
    mk::Layout top;
    mk::Field view;
    view.name = kDirsView;
    view.type = 'V';
    view.sub = std::make_shared<mk::Layout>(layout_);
    top.fields.push_back(view);
    if (!writer_.Finish(mk::DescribeLayout(top), sequence)) return WriterFailed();
    ShowProgress(true);
    return true;
}

void KitBuilder::ShowProgress(bool last) {
    if (!progress_) return;
    const auto now = std::chrono::steady_clock::now();
    // Only wraps that take a while show progress, at most four times a second.
    if (now - started_ < std::chrono::seconds(1) ||
        (!last && now - shown_ < std::chrono::milliseconds(250))) {
        return;
    }
    shown_ = now;
    progressShown_ = true;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    std::fprintf(stderr, "\rvarnex-wrap: %zu/%zu files, %.1f/%.1f MB, %.1f MB/s\033[K", doneFiles_,
                 slots_.size(), double(doneBytes_) / 1e6, double(totalBytes_) / 1e6,
                 double(doneBytes_) / 1e6 / seconds);
    std::fflush(stderr);
}

}  // namespace

EarlyReader::EarlyReader(DeflatePool *pool) : pool_(pool) {
    // A quarter of the descriptors a process may have, at most 256, are
    // left open for the workers to read.
    struct rlimit limit;
    const rlim_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    maxOpen_ = int(std::min<rlim_t>(soft / 4, 256));
}

void EarlyReader::Take(const TreeFile &file, int fd) {
    auto task = std::make_shared<ChunkTask>();
    task->windowBits = WindowBitsFor(file.hostSize);
    if (pool_->openFiles() < maxOpen_) {
        task->fd = fd;
        task->readSize = file.hostSize;
    } else {
        // The workers are behind: read here.
        std::string bytes;
        const bool read = ReadSizedFile(fd, file.hostSize, &bytes);
        close(fd);
        if (!read) return;
        task->whole = std::make_shared<const std::string>(std::move(bytes));
    }
    pool_->SubmitBatched(task);
    // Under a low descriptor limit the batch goes early, or its files would
    // stay open (and the next ones be read here) until it is full.
    if (task->fd >= 0 && pool_->batchedFiles() >= maxOpen_ / 2) pool_->Flush();
    taken_.emplace_back(&file, std::move(task));
}

void EarlyReader::Finish() {
    for (auto &[file, task] : taken_) {
        pool_->WaitRead(*task);
        if (task->whole == nullptr) continue;
        file->hostBytes = task->whole;
        // Files to be stored as they are compress on the builder's thread:
        // it decides how (one that holds the payload marker is compressed
        // anyway).
        if (!file->uncompressed) file->hostDeflate = std::move(task);
    }
    taken_.clear();
}

bool WritePayload(const TreeDir &root, OutputFile *out, DeflatePool *pool, bool progress, std::string *error,
                  std::map<std::string, trust::Hash> *contents) {
    KitBuilder builder(root, out, pool, progress, contents);
    return builder.Build(error);
}
