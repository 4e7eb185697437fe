// The directory tree of a kit's payload database. The directories are read
// when the kit is mounted; the files of a directory only when a lookup or a
// listing first needs them, so that mounting costs the same whatever the
// payload holds. Nothing read is changed afterwards: lookups take no lock
// once a directory's files are there, and reading them (the only use of the
// kit's storage after the mount) happens once, under the index's lock, so
// that any thread may look paths up. File contents are not held: each file
// records where its stored bytes lie in the kit's file, and readers fetch
// them from there.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/file_io.h"

class c4_Storage;
namespace payload {
class Rows;
}

namespace kitfs {

// The kit's file as the index's storage reads it: with ordinary reads,
// never mapped (each page touched through a mapping would cost a page fault
// and bring the pages around it into resident memory), through one block
// of a few pages. The engine reads each column it needs once, a few bytes
// each, and the columns of one directory lie side by side.
class KitFileIO : public PosixFileIO {
public:
    const uint8_t *Map(FILE *, int64_t) override { return nullptr; }
    int64_t Read(FILE *file, int64_t pos, void *buf, int64_t len) override;

private:
    static constexpr int64_t kBlock = 16384;
    std::unique_ptr<uint8_t[]> block_;
    int64_t blockPos_ = 0;
    int64_t blockLength_ = 0;
};

struct KitFile {
    std::string name;
    int64_t size = 0;    // length of the contents
    int64_t mtime = 0;   // seconds since the epoch
    uint32_t mode = 0;   // permission bits
    int64_t offset = 0;  // absolute position of the stored bytes in the kit's file
    int64_t stored = 0;  // number of stored bytes
    bool compressed = false;
    bool damaged = false;  // the contents cannot be read as they are recorded
    bool hasCrc = false;   // crc is the CRC-32 of the contents
    uint32_t crc = 0;
    // Absolute position and length of the restart table of a compressed
    // file (see storage/payload_layout.h); -1 when it has none.
    int64_t restartsOffset = -1;
    int64_t restartsStored = 0;
};

// The files of one directory: in payload order, and the same ordered by
// name for lookups. Of files with the same name only the first in payload
// order is there, and none that has the name of a subdirectory.
struct KitFiles {
    std::vector<KitFile> files;
    std::vector<int> byName;
    std::string damage;  // why the directory's rows cannot be read (then there are no files)
};

struct KitDir {
    std::string name;
    int parent = -1;  // directory index, -1 for the top
    int row = 0;      // row in the payload's dirs view
    int64_t mtime = 0;
    uint32_t mode = 0;
    // Its child directories (KitIndex::Children): where they start in the
    // index's lists of them, and how many there are.
    int firstChild = 0;
    int childCount = 0;
};

// Directory indexes, [begin, end).
struct DirList {
    const int *first;
    const int *last;
    const int *begin() const { return first; }
    const int *end() const { return last; }
};

// A directory, or a file of a directory.
struct KitNode {
    bool isDir = false;
    int dir = -1;   // the directory, or the file's directory
    int file = -1;  // for a file: index into its directory's files
};

class KitIndex {
public:
    // Opens the kit file at path and reads its directories. Null with a
    // message when the file cannot be opened, holds no payload or its
    // directories are damaged.
    static std::unique_ptr<KitIndex> Open(const char *path, std::string *error);
    ~KitIndex();
    KitIndex(const KitIndex &) = delete;
    KitIndex &operator=(const KitIndex &) = delete;

    // The entry at a path relative to the top ("" is the top, components
    // separated by single slashes); false when there is none, with
    // *damaged set when the directory to look in is damaged.
    bool Lookup(std::string_view relative, KitNode *node, bool *damaged = nullptr) const;

    size_t dirCount() const { return dirs_.size(); }
    const KitDir &dir(int index) const { return dirs_[size_t(index)]; }
    // The child directories of a directory, in payload order.
    DirList Children(int index) const {
        const KitDir &d = dirs_[size_t(index)];
        return DirList{children_.data() + d.firstChild, children_.data() + d.firstChild + d.childCount};
    }
    // The files of a directory, read from the payload at the first call;
    // null when there is no memory to read them. Files found damaged then
    // (or when the kit's file has changed since the mount) are marked so.
    const KitFiles *Files(int dir) const;
    // The file a lookup found.
    const KitFile &File(const KitNode &node) const;

    // The kit file, open for reading for as long as the index exists, and
    // its owner, which the entries inherit.
    int fd() const { return fd_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    KitIndex();
    bool ReadDirs(std::string *error);
    KitFiles *ReadFiles(int dir) const;
    // The child directory of a directory with a given name, or -1.
    int ChildDir(const KitDir &dir, std::string_view name) const;

    std::vector<KitDir> dirs_;
    // The child directories of every directory, grouped by parent (each
    // group at its KitDir's firstChild): in payload order, and by name.
    std::vector<int> children_;
    std::vector<int> childrenByName_;
    // Per directory: its files once read (owned by the index).
    std::unique_ptr<std::atomic<const KitFiles *>[]> files_;

    // The kit's storage (reading through io_), used only under loadLock_.
    mutable std::mutex loadLock_;
    std::unique_ptr<KitFileIO> io_;
    std::unique_ptr<c4_Storage> storage_;
    std::unique_ptr<payload::Rows> rows_;  // reads storage_'s dirs view
    int64_t payloadEnd_ = 0;  // file offset of the payload marker (or the file's end)
    // The kit file's size and modification time (nanoseconds) at the mount.
    int64_t sizeAtMount_ = 0;
    int64_t mtimeAtMount_ = 0;

    int fd_ = -1;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace kitfs
