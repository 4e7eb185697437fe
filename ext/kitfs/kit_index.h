// The directory tree of a kit's payload database, read once when the kit is
// mounted and never changed afterwards, so that any thread may look paths up
// without locking. File contents are not held: each file records where its
// stored bytes lie in the kit's file, and readers fetch them from there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class c4_Storage;

namespace kitfs {

struct KitFile {
    std::string name;
    int parent = 0;      // directory index
    int64_t size = 0;    // length of the contents
    int64_t mtime = 0;   // seconds since the epoch
    uint32_t mode = 0;   // permission bits
    int64_t offset = 0;  // absolute position of the stored bytes in the kit's file
    int64_t stored = 0;  // number of stored bytes
    bool compressed = false;
    bool damaged = false;  // the stored bytes do not lie inside the payload
    bool hasCrc = false;   // crc is the CRC-32 of the contents
    uint32_t crc = 0;
};

struct KitDir {
    std::string name;
    int parent = -1;  // directory index, -1 for the top
    int64_t mtime = 0;
    uint32_t mode = 0;
    std::vector<int> dirs;   // child directories, in payload order
    std::vector<int> files;  // files, in payload order
    // The same ordered by name, for lookups.
    std::vector<int> dirsByName;
    std::vector<int> filesByName;
};

// A directory or file of the tree.
struct KitNode {
    bool isDir = false;
    int index = -1;  // into dirs() or files()
};

class KitIndex {
public:
    // Reads the payload database of the kit file at path. Null with a
    // message when the file cannot be opened or holds no payload.
    static std::unique_ptr<KitIndex> Open(const char *path, std::string *error);
    // The same from a storage open read-only on the kit file, which is
    // only used during the call.
    static std::unique_ptr<KitIndex> Build(c4_Storage &storage, std::string *error);
    ~KitIndex();
    KitIndex(const KitIndex &) = delete;
    KitIndex &operator=(const KitIndex &) = delete;

    // The entry at a path relative to the top ("" is the top, components
    // separated by single slashes); false when there is none.
    bool Lookup(std::string_view relative, KitNode *node) const;

    const std::vector<KitDir> &dirs() const { return dirs_; }
    const std::vector<KitFile> &files() const { return files_; }

    // The kit file, open for reading for as long as the index exists, and
    // its owner, which the entries inherit.
    int fd() const { return fd_; }
    uint32_t uid() const { return uid_; }
    uint32_t gid() const { return gid_; }

private:
    KitIndex() = default;
    // The child of a directory with a given name.
    bool Child(const KitDir &dir, std::string_view name, KitNode *node) const;
    void SortByName();

    std::vector<KitDir> dirs_;
    std::vector<KitFile> files_;
    int fd_ = -1;
    uint32_t uid_ = 0;
    uint32_t gid_ = 0;
};

}  // namespace kitfs
