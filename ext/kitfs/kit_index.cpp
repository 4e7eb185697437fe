#include "ext/kitfs/kit_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "kit/payload_layout.h"
#include "mk/mk.h"

namespace kitfs {
namespace {

// A name that can be one component of a path.
bool IsEntryName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Where the payload database lies in the kit's file, and how to turn a view
// of a stored value (which points into the storage's mapping of the file)
// into a position in the file.
struct PayloadBounds {
    const uint8_t *mapStart = nullptr;  // mapped byte at begin
    int64_t mapped = 0;                 // mapped bytes from begin on
    int64_t begin = 0;                  // file offset of the database header
    int64_t end = 0;                    // file offset of the payload marker (or the file's end)

    // The file offset of bytes, or -1 when they do not lie inside the payload.
    int64_t OffsetOf(std::string_view bytes) const {
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
        if (mapStart == nullptr || p < mapStart || p > mapStart + mapped ||
            int64_t(bytes.size()) > mapStart + mapped - p) {
            return -1;
        }
        int64_t offset = begin + (p - mapStart);
        return offset + int64_t(bytes.size()) <= end ? offset : -1;
    }
};

// Drops the storage's mapped pages from the process's resident set. Every
// page the tree's columns lie in would otherwise stay resident (and the
// kernel maps a file's pages in blocks around each one touched), while
// the tree is read once; later reads of the storage map them again.
void ReleasePages(const c4_Strategy &strategy) {
    if (strategy._mapStart == nullptr) return;
    const uint8_t *mapping = strategy._mapStart - strategy._baseOffset;
    madvise(const_cast<uint8_t *>(mapping), size_t(strategy._baseOffset) + size_t(strategy._dataSize),
            MADV_DONTNEED);
}

}  // namespace

KitIndex::~KitIndex() {
    if (fd_ >= 0) close(fd_);
}

bool KitIndex::Child(const KitDir &dir, std::string_view name, KitNode *node) const {
    auto dirIt = std::lower_bound(dir.dirsByName.begin(), dir.dirsByName.end(), name,
                                  [this](int d, std::string_view n) { return dirs_[size_t(d)].name < n; });
    if (dirIt != dir.dirsByName.end() && dirs_[size_t(*dirIt)].name == name) {
        *node = KitNode{true, *dirIt};
        return true;
    }
    auto fileIt = std::lower_bound(dir.filesByName.begin(), dir.filesByName.end(), name,
                                   [this](int f, std::string_view n) { return files_[size_t(f)].name < n; });
    if (fileIt != dir.filesByName.end() && files_[size_t(*fileIt)].name == name) {
        *node = KitNode{false, *fileIt};
        return true;
    }
    return false;
}

// Orders each directory's entries by name; of entries with the same name
// only the first in payload order is kept, and a directory hides a file.
void KitIndex::SortByName() {
    auto keep = [](std::vector<int> &list, const std::vector<int> &kept) {
        list.erase(
            std::remove_if(list.begin(), list.end(),
                           [&kept](int i) { return !std::binary_search(kept.begin(), kept.end(), i); }),
            list.end());
    };
    for (KitDir &dir : dirs_) {
        std::vector<int> &dirsByName = dir.dirsByName;
        dirsByName = dir.dirs;
        std::stable_sort(dirsByName.begin(), dirsByName.end(),
                         [this](int a, int b) { return dirs_[size_t(a)].name < dirs_[size_t(b)].name; });
        dirsByName.erase(
            std::unique(dirsByName.begin(), dirsByName.end(),
                        [this](int a, int b) { return dirs_[size_t(a)].name == dirs_[size_t(b)].name; }),
            dirsByName.end());
        std::vector<int> &filesByName = dir.filesByName;
        filesByName = dir.files;
        std::stable_sort(filesByName.begin(), filesByName.end(),
                         [this](int a, int b) { return files_[size_t(a)].name < files_[size_t(b)].name; });
        filesByName.erase(
            std::unique(filesByName.begin(), filesByName.end(),
                        [this](int a, int b) { return files_[size_t(a)].name == files_[size_t(b)].name; }),
            filesByName.end());
        auto shadowed = [&](int f) {
            const std::string &name = files_[size_t(f)].name;
            auto it =
                std::lower_bound(dirsByName.begin(), dirsByName.end(), name,
                                 [this](int d, const std::string &n) { return dirs_[size_t(d)].name < n; });
            return it != dirsByName.end() && dirs_[size_t(*it)].name == name;
        };
        filesByName.erase(std::remove_if(filesByName.begin(), filesByName.end(), shadowed),
                          filesByName.end());
        std::vector<int> kept = dirsByName;
        std::sort(kept.begin(), kept.end());
        keep(dir.dirs, kept);
        kept = filesByName;
        std::sort(kept.begin(), kept.end());
        keep(dir.files, kept);
    }
}

std::unique_ptr<KitIndex> KitIndex::Open(const char *path, std::string *error) {
    c4_Storage storage(path, 0);
    return Build(storage, error);
}

std::unique_ptr<KitIndex> KitIndex::Build(c4_Storage &storage, std::string *error) try {
    auto *strategy = dynamic_cast<c4_FileStrategy *>(&storage.Strategy());
    struct stat info;
    if (!storage.IsOpen() || strategy == nullptr || strategy->_file == nullptr ||
        fstat(fileno(strategy->_file), &info) != 0) {
        *error = "couldn't open the kit file";
        return nullptr;
    }
    c4_View dirView = storage.View(payload::kDirsView);
    if (!dirView.IsValid() || dirView.GetSize() == 0) {
        *error = "the file holds no kit payload";
        return nullptr;
    }

    std::unique_ptr<KitIndex> index(new KitIndex);
    PayloadBounds bounds;
    bounds.mapStart = strategy->_mapStart;
    bounds.mapped = strategy->_dataSize;
    bounds.begin = strategy->_baseOffset;
    bounds.end = int64_t(info.st_size) - std::max<int64_t>(strategy->_tailOffset, 0);
    index->uid_ = info.st_uid;
    index->gid_ = info.st_gid;

    const int dName = dirView.FindProperty(payload::kNameProp);
    const int dParent = dirView.FindProperty(payload::kParentProp);
    const int dDate = dirView.FindProperty(payload::kDateProp);
    const int dMode = dirView.FindProperty(payload::kModeProp);
    const int dFiles = dirView.FindProperty(payload::kFilesProp);

    // Directory index of each row of the dirs view, -1 for rows left out: a
    // directory is kept when its parent precedes it and was kept itself
    // (so deleted ones, with their whole subtree, are left out).
    std::vector<int> kept(size_t(dirView.GetSize()), -1);
    for (int row = 0; row < dirView.GetSize(); ++row) {
        KitDir dir;
        if (row > 0) {
            int parentRow = dParent >= 0 ? dirView.GetInt(row, dParent) : -1;
            if (parentRow < 0 || parentRow >= row || kept[size_t(parentRow)] < 0) continue;
            dir.parent = kept[size_t(parentRow)];
            dir.name = dName >= 0 ? std::string(dirView.GetString(row, dName)) : "";
            if (!IsEntryName(dir.name)) continue;
        }
        dir.mtime = dDate >= 0 ? dirView.GetLong(row, dDate) : 0;
        dir.mode = uint32_t(dMode >= 0 ? dirView.GetInt(row, dMode) : payload::kDefaultDirMode) & 07777;
        const int dirIndex = int(index->dirs_.size());
        kept[size_t(row)] = dirIndex;
        if (row > 0) index->dirs_[size_t(dir.parent)].dirs.push_back(dirIndex);
        index->dirs_.push_back(std::move(dir));
    }

    // Files, once every directory is known (a file shadowed by a directory
    // of the same name is left out).
    for (int row = 0; row < dirView.GetSize(); ++row) {
        const int dirIndex = kept[size_t(row)];
        if (dirIndex < 0 || dFiles < 0) continue;
        c4_View fileView = dirView.GetSubview(row, dFiles);
        const int fName = fileView.FindProperty(payload::kNameProp);
        const int fSize = fileView.FindProperty(payload::kSizeProp);
        const int fDate = fileView.FindProperty(payload::kDateProp);
        const int fContents = fileView.FindProperty(payload::kContentsProp);
        const int fMode = fileView.FindProperty(payload::kModeProp);
        const int fCrc = fileView.FindProperty(payload::kCrcProp);
        if (fName < 0) continue;
        for (int r = 0; r < fileView.GetSize(); ++r) {
            KitFile file;
            file.name = std::string(fileView.GetString(r, fName));
            if (!IsEntryName(file.name)) continue;
            file.parent = dirIndex;
            file.size = fSize >= 0 ? fileView.GetLong(r, fSize) : 0;
            file.mtime = fDate >= 0 ? fileView.GetLong(r, fDate) : 0;
            file.mode = uint32_t(fMode >= 0 ? fileView.GetInt(r, fMode) : payload::kDefaultFileMode) & 07777;
            std::string_view bytes = fContents >= 0 ? fileView.GetBytes(r, fContents) : std::string_view();
            file.stored = int64_t(bytes.size());
            file.offset = bytes.empty() ? 0 : bounds.OffsetOf(bytes);
            file.compressed = file.stored != file.size;
            // Contents that cannot be there: a negative size, bytes outside
            // the payload, or a non-empty file with nothing stored.
            file.damaged = file.size < 0 || file.offset < 0 || (file.stored == 0 && file.size > 0);
            // A zero checksum stands for none (a payload written without them).
            file.crc = fCrc >= 0 ? uint32_t(fileView.GetInt(r, fCrc)) : 0;
            file.hasCrc = file.crc != 0;
            index->dirs_[size_t(dirIndex)].files.push_back(int(index->files_.size()));
            index->files_.push_back(std::move(file));
        }
        ReleasePages(*strategy);
    }
    index->SortByName();
    if (storage.IsCorrupt()) {
        *error = "the kit's payload is damaged: " + storage.Error();
        return nullptr;
    }
    index->fd_ = fcntl(fileno(strategy->_file), F_DUPFD_CLOEXEC, 0);
    if (index->fd_ < 0) {
        *error = "couldn't open the kit file";
        return nullptr;
    }
    return index;
} catch (const std::bad_alloc &) {
    *error = "not enough memory for the kit's directory tree";
    return nullptr;
}

bool KitIndex::Lookup(std::string_view relative, KitNode *node) const {
    KitNode at{true, 0};
    while (!relative.empty()) {
        if (!at.isDir) return false;
        const size_t slash = relative.find('/');
        if (!Child(dirs_[size_t(at.index)], relative.substr(0, slash), &at)) return false;
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    }
    *node = at;
    return true;
}

}  // namespace kitfs
