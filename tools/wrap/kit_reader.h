// Reading an existing kit: its runtime prefix and the file tree of its
// payload database, with every name checked, so that nothing read from a
// damaged or hostile kit can name a place outside the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ext/payload/payload_rows.h"
#include "tools/wrap/tree.h"

class c4_Storage;

class Kit {
public:
    Kit();
    ~Kit();
    Kit(const Kit &) = delete;
    Kit &operator=(const Kit &) = delete;

    // Opens path read-only and reads its payload's tree. False with a
    // message that names path: not readable, no payload marker, no or a
    // damaged payload database, or names that are empty, ".", "..", hold a
    // slash or a NUL byte, or repeat within one directory.
    bool Open(const std::string &path, std::string *error);
    // Opens path and checks the directories as Open does, and with
    // checkFiles every file too, but keeps only where each directory is and
    // reads the files one directory at a time, so that memory grows with the
    // directories and the largest one's files rather than with all files:
    // the tree is visited through Walk, root() stays empty. Without
    // checkFiles a directory's files are checked when Walk reaches them (and
    // files() counts those reached).
    bool OpenForWalk(const std::string &path, std::string *error, bool checkFiles);
    // After OpenForWalk: visits every directory and file below the top,
    // depth first in name order, a directory's files before its
    // subdirectories; paths are relative to the top, directories with a
    // trailing slash. The entries handed over carry no children. False with
    // a message (and no more visits) at a directory whose files are bad.
    bool Walk(const std::function<void(const std::string &, const TreeDir &)> &onDir,
              const std::function<void(const std::string &, const TreeFile &)> &onFile, std::string *error);
    // After OpenForWalk: a file of the top directory. False when there is
    // none, with a message when the top directory's files are bad.
    bool TopFile(std::string_view name, TreeFile *file, std::string *error);

    // After OpenForWalk: the top directory's date and mode (no children).
    TreeDir Top() const;

    TreeDir &root() { return root_; }
    const TreeDir &root() const { return root_; }
    // Bytes in front of the payload database: the runtime.
    int64_t runtimeLength() const { return runtimeLength_; }
    // Whether the files carry checksums (kits made before they were stored
    // lack them and the modes; their files get the default modes and, when
    // taken into a new kit, a checksum computed from their contents).
    bool hasChecksums() const { return hasChecksums_; }
    int files() const { return files_; }
    int directories() const { return directories_; }
    // The damage found in the payload database since it was opened (values
    // that point outside the data read as empty), or the empty string.
    std::string Damage() const;

private:
    bool Fail(const std::string &why, std::string *error);
    bool OpenStorage(const std::string &path, std::string *error);
    // The files of a directory (an index of dirRows_) ordered by name, with
    // their rows, checked as Open checks them; false with a message.
    bool DirFiles(int32_t dir, std::vector<std::pair<payload::FileRow, int>> *files, std::string *error);
    // The top directory, or the path of a directory with a trailing slash.
    std::string Where(int32_t dir) const;
    // The directory index of a child named name of dir, or -1.
    int32_t ChildDir(int32_t dir, std::string_view name) const;

    payload::Rows rows_;
    // Where OpenForWalk found things: per directory (0: the top) its row,
    // its parent and its name, and its subdirectories ordered by name
    // (children_[childStart_[d]] on).
    std::vector<int32_t> dirRows_;
    std::vector<int32_t> dirParents_;
    std::vector<std::string> dirNames_;
    std::vector<int32_t> childStart_;
    std::vector<int32_t> children_;

    std::unique_ptr<c4_Storage> storage_;
    std::string path_;
    TreeDir root_;
    int64_t runtimeLength_ = 0;
    bool hasChecksums_ = false;
    int files_ = 0;
    int directories_ = 0;
};

using payload::Printable;

// Hands a file's uncompressed bytes, piece by piece, to sink, given its
// bytes as a kit stores them (compressed exactly when their length differs
// from size). False with the reason when compressed contents are not one
// zlib stream that inflates to exactly size bytes, or when sink returns
// false (the reason is then left empty).
bool Uncompressed(std::string_view stored, int64_t size,
                  const std::function<bool(const unsigned char *, size_t)> &sink, std::string *why);

// CRC-32 of a file's uncompressed bytes; false with the reason as above.
bool StoredCrc(std::string_view stored, int64_t size, uint32_t *crc, std::string *why);
