#include "ext/kitfs/kit_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>

#include "ext/payload/payload_rows.h"
#include "mk/mk.h"
#include "storage/payload_layout.h"

namespace kitfs {
namespace {

// The file offset of a value's stored bytes, or -1 when they do not lie
// inside the payload (from the database header to the payload marker, or
// the file's end).
int64_t InPayload(const c4_Strategy &strategy, int64_t payloadEnd, int64_t offset, int64_t length) {
    return offset >= strategy._baseOffset && length <= payloadEnd - offset ? offset : -1;
}

// The entries (indexes) ordered by name, keeping of each name only the first
// in the given order.
template <class NameOf>
std::vector<int> OrderByName(std::vector<int> entries, NameOf nameOf) {
    std::stable_sort(entries.begin(), entries.end(), [&](int a, int b) { return nameOf(a) < nameOf(b); });
    entries.erase(
        std::unique(entries.begin(), entries.end(), [&](int a, int b) { return nameOf(a) == nameOf(b); }),
        entries.end());
    return entries;
}

int64_t ModificationTime(const struct stat &info) {
    return int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

}  // namespace

int64_t KitFileIO::Read(FILE *file, int64_t pos, void *buf, int64_t len) {
    if (pos < 0 || len <= 0 || len > kBlock / 2) return PosixFileIO::Read(file, pos, buf, len);
    if (pos < blockPos_ || pos + len > blockPos_ + blockLength_) {
        if (block_ == nullptr) block_.reset(new (std::nothrow) uint8_t[kBlock]);
        if (block_ == nullptr) return PosixFileIO::Read(file, pos, buf, len);
        // From the page that holds pos, so that the columns before it are
        // there too.
        blockPos_ = pos & ~int64_t(4095);
        blockLength_ = PosixFileIO::Read(file, blockPos_, block_.get(), kBlock);
        if (blockLength_ < 0) {
            blockLength_ = 0;
            return -1;
        }
    }
    const int64_t n = std::max<int64_t>(0, std::min(len, blockPos_ + blockLength_ - pos));
    memcpy(buf, block_.get() + (pos - blockPos_), size_t(n));
    return n;
}

KitIndex::KitIndex() = default;

KitIndex::~KitIndex() {
    if (files_ != nullptr) {
        for (size_t d = 0; d < dirs_.size(); ++d)
            delete files_[d].load(std::memory_order_relaxed);
    }
}

std::unique_ptr<KitIndex> KitIndex::Open(const char *path, std::string *error) try {
    std::unique_ptr<KitIndex> index(new KitIndex);
    index->io_ = std::make_unique<KitFileIO>();
    // The kit's second open of its own file: the pre-init script opened it
    // as the Tcl binding's "exe" to read boot.tcl. That one belongs to the
    // first interpreter, which a script may close or that may be deleted,
    // while this one serves every interpreter of the process for as long as
    // the mount lasts, read at absolute offsets through its own block
    // reader. Opening costs one read of the file's tail and the root.
    index->storage_ = std::make_unique<c4_Storage>(path, 0, index->io_.get());
    if (!index->ReadDirs(error)) return nullptr;
    // The top directory's files are needed at once (main.tcl): a damage in
    // them fails the mount, and with it the start.
    const KitFiles *top = index->Files(0);
    if (top != nullptr && !top->damage.empty()) {
        *error = "the kit's payload is damaged: the top directory's " + top->damage;
        return nullptr;
    }
    return index;
} catch (const std::bad_alloc &) {
    *error = "not enough memory for the kit's directory tree";
    return nullptr;
}

// Reads the directories of the dirs view. A directory is kept when its
// parent precedes it and was kept itself (so deleted ones, with their whole
// subtree, are left out); of directories with the same name in one parent
// only the first in payload order is kept.
bool KitIndex::ReadDirs(std::string *error) {
    c4_Storage &storage = *storage_;
    auto *strategy = dynamic_cast<c4_FileStrategy *>(&storage.Strategy());
    struct stat info;
    if (!storage.IsOpen() || strategy == nullptr || strategy->_file == nullptr ||
        fstat(fileno(strategy->_file), &info) != 0) {
        *error = "couldn't open the kit file";
        return false;
    }
    fd_ = fileno(strategy->_file);
    uid_ = info.st_uid;
    gid_ = info.st_gid;
    sizeAtMount_ = info.st_size;
    mtimeAtMount_ = ModificationTime(info);
    payloadEnd_ = int64_t(info.st_size) - std::max<int64_t>(strategy->_tailOffset, 0);

    c4_View dirView = storage.View(payload::kDirsView);
    if (!dirView.IsValid() || dirView.GetSize() == 0) {
        *error = "the file holds no kit payload";
        return false;
    }
    std::string why;
    rows_ = std::make_unique<payload::Rows>();
    if (!rows_->Open(storage, &why)) {
        *error = "the kit's payload is damaged: " + why;
        return false;
    }

    // Every row is checked here, as varnex-wrap's verify checks it: a kit
    // whose directory rows are damaged does not mount, rather than showing
    // part of its tree.
    auto damaged = [error](int row, const std::string &what) {
        *error = "the kit's payload is damaged: directory row " + std::to_string(row) + ": " + what;
        return false;
    };
    const int rows = rows_->dirCount();
    std::vector<int> kept(size_t(rows), -1);  // directory index of each row, -1 for deleted ones
    // The directories are counted first (their parents alone tell which
    // rows are kept), so that they are held in one block of the right size:
    // a kit may have hundreds of thousands.
    const int parentProp = dirView.FindProperty(payload::kParentProp);
    int count = 0;
    for (int row = 0; row < rows; ++row) {
        const int parent = row == 0 ? -1 : dirView.GetInt(row, parentProp);
        if (row == 0 || (parent >= 0 && parent < row && kept[size_t(parent)] >= 0)) kept[size_t(row)] = count++;
    }
    dirs_.reserve(size_t(count));
    std::fill(kept.begin(), kept.end(), -1);
    for (int row = 0; row < rows; ++row) {
        payload::DirRow fields;
        const payload::Rows::Problem problem = rows_->Dir(row, &fields, &why);
        if (problem == payload::Rows::kDamaged) return damaged(row, why);
        KitDir dir;
        dir.row = row;
        if (row > 0) {
            if (fields.parent == payload::kDeletedParent) continue;
            if (fields.parent < 0 || fields.parent >= row) return damaged(row, "no valid parent");
            if (kept[size_t(fields.parent)] < 0) continue;  // inside a deleted directory
            if (problem == payload::Rows::kUnsafeName) return damaged(row, why);
            dir.parent = kept[size_t(fields.parent)];
            dir.name = std::move(fields.name);
        }
        dir.mtime = fields.date;
        dir.mode = uint32_t(fields.mode) & 07777;
        kept[size_t(row)] = int(dirs_.size());
        dirs_.push_back(std::move(dir));
    }
    std::vector<int>().swap(kept);
    if (storage.IsCorrupt()) {
        *error = "the kit's payload is damaged: " + storage.Error();
        return false;
    }

    // The child lists: grouped by parent, in payload order and by name.
    for (size_t d = 1; d < dirs_.size(); ++d)
        ++dirs_[size_t(dirs_[d].parent)].childCount;
    int at = 0;
    for (KitDir &dir : dirs_) {
        dir.firstChild = at;
        at += dir.childCount;
        dir.childCount = 0;
    }
    children_.resize(dirs_.empty() ? 0 : dirs_.size() - 1);
    for (size_t d = 1; d < dirs_.size(); ++d) {
        KitDir &parent = dirs_[size_t(dirs_[d].parent)];
        children_[size_t(parent.firstChild + parent.childCount++)] = int(d);
    }
    childrenByName_ = children_;
    for (const KitDir &dir : dirs_) {
        const auto first = childrenByName_.begin() + dir.firstChild, last = first + dir.childCount;
        std::stable_sort(first, last, [this](int a, int b) { return dirs_[size_t(a)].name < dirs_[size_t(b)].name; });
        if (std::adjacent_find(first, last, [this](int a, int b) {
                return dirs_[size_t(a)].name == dirs_[size_t(b)].name;
            }) != last) {
            *error = "the kit's payload is damaged: two directories of one name in " +
                     (dir.row == 0 ? std::string("the top directory") : "\"" + payload::Printable(dir.name) + "\"");
            return false;
        }
    }
    files_ = std::make_unique<std::atomic<const KitFiles *>[]>(dirs_.size());
    return true;
}

// Reads the files of a directory. A row that varnex-wrap's verify refuses
// (its sum, an unsafe name, a size out of range, a name taken twice) makes
// the whole directory damaged: it then shows nothing and every lookup in it
// fails. A file whose stored bytes cannot be where its row says (outside
// the payload, nothing stored for a non-empty file) is damaged; so is every
// file read after the kit's file has changed (nothing is read from it then,
// so that the directory shows no files).
KitFiles *KitIndex::ReadFiles(int dirIndex) const {
    auto loaded = std::make_unique<KitFiles>();
    std::vector<KitFile> all;
    struct stat info;
    const bool unchanged =
        fstat(fd_, &info) == 0 && info.st_size == sizeAtMount_ && ModificationTime(info) == mtimeAtMount_;
    const c4_Strategy &strategy = storage_->Strategy();
    if (unchanged) {
        c4_View fileView = rows_->Files(dirs_[size_t(dirIndex)].row);
        const int fContents = rows_->ContentsProperty(fileView);
        const int fRestarts = fileView.FindProperty(payload::kRestartsProp);
        const int rows = fileView.GetSize();
        all.reserve(size_t(rows));
        for (int r = 0; r < rows && loaded->damage.empty(); ++r) {
            payload::FileRow fields;
            std::string why;
            if (rows_->File(fileView, dirs_[size_t(dirIndex)].row, r, &fields, &why) != payload::Rows::kSound) {
                loaded->damage = "file row " + std::to_string(r) + ": " + why;
                break;
            }
            KitFile file;
            file.name = std::move(fields.name);
            file.size = fields.size;
            file.mtime = fields.date;
            file.mode = uint32_t(fields.mode) & 07777;
            // Where the contents lie in the file, found without reading them
            // (they may be larger than the address space left).
            int64_t at = 0, stored = 0;
            const bool found = fContents >= 0 && fileView.StoredBytes(r, fContents, &at, &stored);
            file.stored = stored;
            file.offset = !found ? -1 : stored == 0 ? 0 : InPayload(strategy, payloadEnd_, at, stored);
            file.compressed = file.stored != file.size;
            file.damaged = file.offset < 0 || (file.stored == 0 && file.size > 0);
            file.hasCrc = fields.hasCrc;
            file.crc = fields.crc;
            // A restart table that cannot be where its row says is left
            // unused: the file is then read from its start.
            if (file.compressed && fRestarts >= 0 && fileView.StoredBytes(r, fRestarts, &at, &stored) &&
                stored > 0 && InPayload(strategy, payloadEnd_, at, stored) >= 0) {
                file.restartsOffset = at;
                file.restartsStored = stored;
            }
            all.push_back(std::move(file));
        }
    }
    const bool damaged = !unchanged || storage_->IsCorrupt();
    if (unchanged && storage_->IsCorrupt() && loaded->damage.empty()) loaded->damage = storage_->Error();

    std::vector<int> order(all.size());
    std::iota(order.begin(), order.end(), 0);
    order =
        OrderByName(std::move(order), [&all](int f) -> const std::string & { return all[size_t(f)].name; });
    const KitDir &dir = dirs_[size_t(dirIndex)];
    order.erase(std::remove_if(order.begin(), order.end(),
                               [&](int f) { return ChildDir(dir, all[size_t(f)].name) >= 0; }),
                order.end());
    if (order.size() != all.size() && loaded->damage.empty()) {
        loaded->damage = "two entries of one name";
    }
    if (!loaded->damage.empty()) {
        // Nothing of a damaged directory is shown: every lookup in it fails.
        loaded->files.clear();
        return loaded.release();
    }
    std::vector<int> position(all.size(), -1);
    for (int f : order)
        position[size_t(f)] = 0;
    loaded->files.reserve(order.size());
    for (size_t f = 0; f < all.size(); ++f) {
        if (position[f] < 0) continue;
        position[f] = int(loaded->files.size());
        all[f].damaged = all[f].damaged || damaged;
        loaded->files.push_back(std::move(all[f]));
    }
    loaded->byName.reserve(order.size());
    for (int f : order)
        loaded->byName.push_back(position[size_t(f)]);
    return loaded.release();
}

const KitFiles *KitIndex::Files(int dir) const {
    std::atomic<const KitFiles *> &slot = files_[size_t(dir)];
    const KitFiles *files = slot.load(std::memory_order_acquire);
    if (files != nullptr) return files;
    std::lock_guard<std::mutex> lock(loadLock_);
    files = slot.load(std::memory_order_relaxed);
    if (files == nullptr) {
        try {
            files = ReadFiles(dir);
        } catch (const std::bad_alloc &) {
            return nullptr;  // tried again at the next call
        }
        slot.store(files, std::memory_order_release);
    }
    return files;
}

const KitFile &KitIndex::File(const KitNode &node) const {
    return files_[size_t(node.dir)].load(std::memory_order_acquire)->files[size_t(node.file)];
}

int KitIndex::ChildDir(const KitDir &dir, std::string_view name) const {
    const auto first = childrenByName_.begin() + dir.firstChild, last = first + dir.childCount;
    auto it = std::lower_bound(first, last, name,
                               [this](int d, std::string_view n) { return dirs_[size_t(d)].name < n; });
    return it != last && dirs_[size_t(*it)].name == name ? *it : -1;
}

bool KitIndex::Lookup(std::string_view relative, KitNode *node, bool *damaged) const {
    int at = 0;
    while (!relative.empty()) {
        const size_t slash = relative.find('/');
        const std::string_view name = relative.substr(0, slash);
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        const int child = ChildDir(dirs_[size_t(at)], name);
        if (child >= 0) {
            at = child;
            continue;
        }
        // Not a directory: a file, if nothing follows it.
        const KitFiles *files = relative.empty() ? Files(at) : nullptr;
        if (files == nullptr) return false;
        if (!files->damage.empty()) {
            if (damaged != nullptr) *damaged = true;
            return false;
        }
        auto it =
            std::lower_bound(files->byName.begin(), files->byName.end(), name,
                             [files](int f, std::string_view n) { return files->files[size_t(f)].name < n; });
        if (it == files->byName.end() || files->files[size_t(*it)].name != name) return false;
        *node = KitNode{false, at, *it};
        return true;
    }
    *node = KitNode{true, at, -1};
    return true;
}

}  // namespace kitfs
