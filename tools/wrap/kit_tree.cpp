/*
 * Moves a kit's file tree between three forms: a host directory, the in-memory KitDir tree and the
 * payload database image. AddHostDirectory walks a host folder depth first and turns each regular
 * file into a KitFile through StoredFile. StoredFile records the CRC-32 of the raw bytes and keeps
 * the zlib form only when it is strictly shorter. ReadKit rebuilds a KitDir tree from an existing
 * kit's dirs rows by following each row's parent index. BuildPayloadImage writes a tree back as
 * rows in breadth-first order, so each parent row comes before its children as ReadKit requires,
 * then saves the database into a string.
 */
#include "tools/wrap/kit_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "mk/mk.h"

namespace {

// Saturates a host time to the 32-bit seconds a kit records instead of wrapping: 2^31 seconds, one
// past INT32_MAX, becomes INT32_MAX, and anything below INT32_MIN becomes INT32_MIN.
int32_t Clamp32(time_t t) {
    return t > INT32_MAX ? INT32_MAX : t < INT32_MIN ? INT32_MIN : int32_t(t);
}

// CRC-32 of a stored file's bytes before compression; false when compressed
// contents do not inflate to size bytes.
bool UncompressedCrc(const KitFile &file, uint32_t *crc) {
    const auto *in = reinterpret_cast<const Bytef *>(file.contents.data());
    // Equal lengths mean the contents are stored raw, since StoredFile keeps compression only when
    // strictly shorter, so the checksum is taken directly over them without inflating.
    if (int64_t(file.contents.size()) == file.size) {
        *crc = uint32_t(crc32(0, in, uInt(file.contents.size())));
        return true;
    }
    // Otherwise the contents must be one zlib stream; it is inflated in 64 KiB pieces and the CRC
    // is accumulated piece by piece, so the whole uncompressed file is never held at once.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef *>(in);
    z.avail_in = uInt(file.contents.size());
    uLong sum = crc32(0, nullptr, 0);
    int64_t total = 0;
    unsigned char buffer[65536];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        const size_t n = sizeof buffer - z.avail_out;
        sum = crc32(sum, buffer, uInt(n));
        total += int64_t(n);
        // A Z_BUF_ERROR that still produced output counts as progress; one that produced nothing
        // (input used up before the stream ended) stops the loop, as do Z_STREAM_END and any real
        // error.
        if (status == Z_BUF_ERROR && n > 0) status = Z_OK;
    }
    inflateEnd(&z);
    *crc = uint32_t(sum);
    // Succeeds only at the stream's end with exactly size bytes out: a stream inflating to 99
    // bytes for a size of 100, or a truncated one, gives false, though *crc has still been
    // written.
    return status == Z_STREAM_END && total == file.size;
}

// Appends the whole file to *data, without clearing it first, in 64 KiB reads; a failure to open
// reports errno's text, while a read error detected by ferror reports only the path.
bool ReadHostFile(const std::string &path, std::string *data, std::string *error) {
    FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        data->append(buffer, n);
    }
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) {
        *error = "cannot read " + path;
        return false;
    }
    return true;
}

// Recursive worker of AddHostDirectory. seen holds the device and inode of each directory on the
// current path from the top, so a symbolic link back to an ancestor is refused as a loop. A
// directory reached through two separate branches is taken in twice, because each identity is
// removed again on return.
bool AddHostDirectoryAt(const std::string &path, KitDir *dir, std::set<std::pair<dev_t, ino_t>> *seen,
                        std::string *error) {
    struct stat info;
    // stat follows symbolic links, so a link is taken in as what it points to, and a dangling link
    // makes the child's stat below fail with an error.
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = path + ": not a directory";
        return false;
    }
    const std::pair<dev_t, ino_t> identity{info.st_dev, info.st_ino};
    if (!seen->insert(identity).second) {
        *error = path + ": directory loop";
        return false;
    }
    DIR *handle = opendir(path.c_str());
    if (handle == nullptr) {
        *error = "cannot read directory " + path + ": " + std::strerror(errno);
        return false;
    }
    // Names are gathered and the handle closed before recursing, so at most one directory handle
    // is open at a time however deep the tree is.
    std::vector<std::string> names;
    while (const dirent *entry = readdir(handle)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(handle);

    for (const std::string &name : names) {
        const std::string child = path + "/" + name;
        if (stat(child.c_str(), &info) != 0) {
            *error = "cannot read " + child + ": " + std::strerror(errno);
            return false;
        }
        // Entries that are neither directories nor regular files, such as pipes, sockets and
        // devices, match neither branch and are left out here without a message.
        if (S_ISDIR(info.st_mode)) {
            // A name already present as the other kind, for example a file from a base kit where
            // the host has a directory, is refused. An existing directory of the same name is
            // merged into, and its date and mode are overwritten from the host.
            if (dir->files.count(name) != 0) {
                *error = child + ": a directory where the kit holds a file";
                return false;
            }
            KitDir &sub = dir->dirs[name];
            sub.date = Clamp32(info.st_mtime);
            sub.mode = int32_t(info.st_mode & 07777);
            if (!AddHostDirectoryAt(child, &sub, seen, error)) {
                return false;
            }
        } else if (S_ISREG(info.st_mode)) {
            if (dir->dirs.count(name) != 0) {
                *error = child + ": a file where the kit holds a directory";
                return false;
            }
            // Files over INT32_MAX / 2 bytes (1073741823, about 1 GiB) are refused before reading,
            // which also keeps the int32_t size that StoredFile records in range.
            if (info.st_size > INT32_MAX / 2) {
                *error = child + ": file too large for a kit";
                return false;
            }
            std::string data;
            if (!ReadHostFile(child, &data, error)) {
                return false;
            }
            // The assignment replaces any file of this name already in dir.
            dir->files[name] = StoredFile(data, Clamp32(info.st_mtime), int32_t(info.st_mode & 07777));
        }
    }
    seen->erase(identity);
    return true;
}

// Appends the rows of dir (as row index `row` of dirs) and its descendants
// in breadth-first order, so that every parent precedes its children.
bool AppendDirectories(const KitDir &root, c4_View dirs, std::string *error) {
    using namespace payload;
    const int dirName = dirs.FindProperty(kNameProp), dirParent = dirs.FindProperty(kParentProp),
              dirDate = dirs.FindProperty(kDateProp), dirMode = dirs.FindProperty(kModeProp),
              dirFiles = dirs.FindProperty(kFilesProp);
    int fileName = -1, fileSize = -1, fileDate = -1, fileContents = -1, fileMode = -1, fileCrc = -1;
    // Each queue entry holds a node, its name and its parent's row; the root goes in as "<root>"
    // with parent -1. The row index is the entry's queue position, and children are queued only
    // after their parent's row is written, so a child's parent index is always smaller than its
    // own, as ReadKit checks.
    std::vector<std::pair<const KitDir *, std::pair<std::string, int32_t>>> queue;
    queue.push_back({&root, {"<root>", -1}});
    for (size_t row = 0; row < queue.size(); ++row) {
        const KitDir *dir = queue[row].first;
        const int index = int(row);
        if (!dirs.InsertRows(index, 1) || !dirs.SetString(index, dirName, queue[row].second.first) ||
            !dirs.SetInt(index, dirParent, queue[row].second.second) ||
            !dirs.SetInt(index, dirDate, dir->date) || !dirs.SetInt(index, dirMode, dir->mode)) {
            *error = "cannot add a directory row";
            return false;
        }
        c4_View files = dirs.GetSubview(index, dirFiles);
        // Every directory's files subview has the same layout, so its property indices are looked
        // up once, from the first row's subview.
        if (fileName < 0) {
            fileName = files.FindProperty(kNameProp);
            fileSize = files.FindProperty(kSizeProp);
            fileDate = files.FindProperty(kDateProp);
            fileContents = files.FindProperty(kContentsProp);
            fileMode = files.FindProperty(kModeProp);
            fileCrc = files.FindProperty(kCrcProp);
        }
        int fileRow = 0;
        for (const auto &[name, file] : dir->files) {
            // Files go in map order, ascending by name, at rows 0, 1, 2 and so on. The checksum is
            // stored as the int32_t with the same bits, and ReadKit converts it back to uint32_t.
            if (!files.InsertRows(fileRow, 1) || !files.SetString(fileRow, fileName, name) ||
                !files.SetInt(fileRow, fileSize, file.size) || !files.SetInt(fileRow, fileDate, file.date) ||
                !files.SetBytes(fileRow, fileContents, file.contents) ||
                !files.SetInt(fileRow, fileMode, file.mode) ||
                !files.SetInt(fileRow, fileCrc, int32_t(file.crc))) {
                *error = "cannot add the file row of " + name;
                return false;
            }
            ++fileRow;
        }
        // Subdirectories are queued in name order, so siblings get consecutive rows in that order.
        for (const auto &[name, sub] : dir->dirs) {
            queue.push_back({&sub, {name, index}});
        }
    }
    return true;
}

// A write-only c4_Stream that appends everything saved to a string the caller owns and keeps
// alive. Read always fails with -1 and Write never fails.
class StringStream : public c4_Stream {
public:
    explicit StringStream(std::string *out) : out_(out) {}
    int Read(void *, int) override { return -1; }
    bool Write(const void *buf, int len) override {
        out_->append(static_cast<const char *>(buf), size_t(len));
        return true;
    }

private:
    std::string *out_;
};

}  // namespace

// The size is the raw length and the CRC-32 covers the raw bytes, whichever form is kept. For
// example, a 100-byte file whose stream comes to 100 bytes or more is kept raw, with
// contents.size() equal to size.
KitFile StoredFile(const std::string &data, int32_t date, int32_t mode) {
    KitFile file;
    file.size = int32_t(data.size());
    file.date = date;
    file.mode = mode;
    file.crc = uint32_t(crc32(0, reinterpret_cast<const Bytef *>(data.data()), uInt(data.size())));
    // compressBound gives a buffer large enough for any input, and compress2 shrinks length to the
    // bytes it actually used.
    uLongf length = compressBound(data.size());
    std::string compressed(length, '\0');
    if (compress2(reinterpret_cast<Bytef *>(compressed.data()), &length,
                  reinterpret_cast<const Bytef *>(data.data()), data.size(), Z_BEST_COMPRESSION) == Z_OK &&
        length < data.size()) {
        // Strictly shorter, so a compressed file never has a stored length
        // equal to its size, which is how readers tell the two forms apart.
        compressed.resize(length);
        file.contents = std::move(compressed);
    } else {
        file.contents = data;
    }
    return file;
}

// The top directory's own date and mode come from path when stat succeeds. When stat fails they
// are left as they were, and AddHostDirectoryAt reports path as not a directory. Each call starts
// with an empty loop set.
bool AddHostDirectory(const std::string &path, KitDir *dir, std::string *error) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        dir->date = Clamp32(info.st_mtime);
        dir->mode = int32_t(info.st_mode & 07777);
    }
    std::set<std::pair<dev_t, ino_t>> seen;
    return AddHostDirectoryAt(path, dir, &seen, error);
}

// root receives the tree; on any false return it may already hold part of it.
bool ReadKit(const std::string &path, KitDir *root, int64_t *runtimeLength, std::string *error) {
    c4_Storage storage(path.c_str(), 0);
    if (!storage.IsOpen()) {
        *error = "cannot open " + path;
        return false;
    }
    using namespace payload;
    c4_View dirs = storage.View(kDirsView);
    // A kit needs a non-empty dirs view and a positive tail offset from the storage's strategy.
    // The base offset, the bytes before the database, is taken as the runtime's length.
    if (!dirs.IsValid() || dirs.GetSize() == 0 || storage.Strategy()._tailOffset <= 0) {
        *error = path + ": not a kit (no payload)";
        return false;
    }
    *runtimeLength = storage.Strategy()._baseOffset;

    // Directory rows name their parent row; resolve them into tree nodes.
    // Extra properties are looked up by name: kits made before they existed
    // lack them (FindProperty gives -1, and reading -1 is refused).
    const int dirName = dirs.FindProperty(kNameProp), dirParent = dirs.FindProperty(kParentProp),
              dirDate = dirs.FindProperty(kDateProp), dirMode = dirs.FindProperty(kModeProp),
              dirFiles = dirs.FindProperty(kFilesProp);
    // Name, parent and files are required. Date and mode may be missing (index -1); they then get
    // 0 and the default directory mode below.
    if (dirName < 0 || dirParent < 0 || dirFiles < 0) {
        *error = path + ": not a kit (its payload has no directory table)";
        return false;
    }
    const int count = dirs.GetSize();
    // nodes maps each row to its tree node. Row 0 is the root, and its parent field is never read.
    std::vector<KitDir *> nodes(size_t(count), nullptr);
    nodes[0] = root;
    for (int row = 1; row < count; ++row) {
        const int32_t parent = dirs.GetInt(row, dirParent);
        // Rows marked kDeletedParent get no node and are left out.
        if (parent == kDeletedParent) {
            continue;
        }
        // A row must name an earlier row whose node exists. A row under a skipped row, or one
        // naming itself or a later row, fails as a damaged table.
        if (parent < 0 || parent >= row || nodes[size_t(parent)] == nullptr) {
            *error = path + ": damaged directory table";
            return false;
        }
        // Two rows with the same name under one parent map to one node, so their files are merged.
        nodes[size_t(row)] = &nodes[size_t(parent)]->dirs[std::string(dirs.GetString(row, dirName))];
    }
    // Once every row has its node, a second pass fills in dates, modes and files; rows skipped
    // above stay skipped.
    for (int row = 0; row < count; ++row) {
        KitDir *dir = nodes[size_t(row)];
        if (dir == nullptr) {
            continue;
        }
        dir->date = dirDate < 0 ? 0 : dirs.GetInt(row, dirDate);
        dir->mode = dirMode < 0 ? kDefaultDirMode : dirs.GetInt(row, dirMode);
        c4_View files = dirs.GetSubview(row, dirFiles);
        const int fileName = files.FindProperty(kNameProp), fileSize = files.FindProperty(kSizeProp),
                  fileDate = files.FindProperty(kDateProp), fileContents = files.FindProperty(kContentsProp),
                  fileMode = files.FindProperty(kModeProp), fileCrc = files.FindProperty(kCrcProp);
        // A repeated file name in one directory keeps the last row's values. Without a mode column
        // the default file mode is used. Without a checksum column the CRC is computed by
        // inflating the stored contents, which also proves that they inflate to size.
        for (int f = 0; f < files.GetSize(); ++f) {
            const std::string name(files.GetString(f, fileName));
            KitFile &file = dir->files[name];
            file.size = files.GetInt(f, fileSize);
            file.date = files.GetInt(f, fileDate);
            file.contents = std::string(files.GetBytes(f, fileContents));
            file.mode = fileMode < 0 ? kDefaultFileMode : files.GetInt(f, fileMode);
            if (fileCrc >= 0) {
                file.crc = uint32_t(files.GetInt(f, fileCrc));
            } else if (!UncompressedCrc(file, &file.crc)) {
                *error = path + ": damaged payload: " + name + " does not inflate to its size";
                return false;
            }
        }
    }
    // Damage flagged while reading is checked only once, after the whole tree has been filled, and
    // then turns the result into failure.
    if (storage.IsCorrupt()) {
        *error = path + ": damaged payload: " + storage.Error();
        return false;
    }
    return true;
}

// Builds a fresh database in memory with the payload layout, appends the tree's rows and saves it
// through StringStream, which appends to *image.
bool BuildPayloadImage(const KitDir &root, std::string *image, std::string *error) {
    c4_Storage storage;
    if (!storage.SetStructure(payload::kDirsView, payload::kDirsLayout)) {
        *error = "cannot define the payload layout: " + storage.Error();
        return false;
    }
    if (!AppendDirectories(root, storage.View(payload::kDirsView), error)) {
        return false;
    }
    StringStream out(image);
    if (!storage.SaveTo(out)) {
        *error = "cannot write the payload database: " + storage.Error();
        return false;
    }
    return true;
}
