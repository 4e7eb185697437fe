/*
 * Reads a kit's payload database so its directories and files can be listed, extracted and
 * verified. OpenStorage checks that the path is a regular file with a payload marker and a sound
 * database, then Open or OpenForWalk builds on it. Open builds a full TreeDir tree that holds
 * every file's stored bytes. OpenForWalk keeps only flat per-directory tables (row, parent, name
 * and name-sorted children), and Walk or TopFile then read each directory's files on demand.
 * Uncompressed streams a file's stored bytes, raw or inflated, to a sink and insists on the exact
 * size; StoredCrc uses it to compute a CRC-32.
 */
#include "tools/wrap/kit_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "ext/payload/payload_rows.h"
#include "mk/mk.h"

Kit::Kit() = default;
Kit::~Kit() = default;

// Writes the kit path, a colon and the reason into *error and returns false, so a caller can end
// with `return Fail(...)`; path_ must already be set.
bool Kit::Fail(const std::string &why, std::string *error) {
    *error = path_ + ": " + why;
    return false;
}

// Empty when nothing is open or the engine reports no corruption, so a caller can check after
// reading whether the engine noticed damage late.
std::string Kit::Damage() const {
    return storage_ != nullptr && storage_->IsCorrupt() ? storage_->Error() : std::string();
}

// Opens the storage and checks its layout: the start of Open and
// OpenForWalk.
bool Kit::OpenStorage(const std::string &path, std::string *error) {
    // Set before any check so that every failure message names the kit.
    path_ = path;
    // The engine reports only that a file could not be opened; say why.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Fail(std::strerror(errno), error);
    }
    struct stat info;
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    close(fd);
    if (!regular) {
        return Fail(S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file", error);
    }
    storage_ = std::make_unique<c4_Storage>(path.c_str(), 0);
    if (!storage_->IsOpen()) {
        return Fail("cannot open it as a kit", error);
    }
    // A non-positive tail offset means the engine found no payload marker at the end of the file.
    if (storage_->Strategy()._tailOffset <= 0) {
        return Fail("no payload marker at its end (not a kit, or its end is missing)", error);
    }
    if (storage_->IsCorrupt()) {
        return Fail("damaged payload database: " + storage_->Error(), error);
    }
    std::string why;
    if (!rows_.Open(*storage_, &why)) {
        return Fail("damaged payload: " + why, error);
    }
    hasChecksums_ = rows_.crcs();
    // The base offset is where the payload starts, taken here as the length of what precedes it.
    runtimeLength_ = storage_->Strategy()._baseOffset;
    return true;
}

bool Kit::Open(const std::string &path, std::string *error) {
    using namespace payload;
    if (!OpenStorage(path, error)) return false;
    const payload::Rows &rows = rows_;
    std::string why;
    auto where = [](const std::string &path) { return path.empty() ? "the top directory" : path; };

    // Directory rows name their parent row, which precedes them.
    const int count = rows.dirCount();
    // nodes[row] is the tree node for a directory row, and stays null for a deleted row or one
    // inside a deleted directory; paths[row] is its path with a trailing slash, empty for the top.
    std::vector<TreeDir *> nodes(size_t(count), nullptr);
    std::vector<std::string> paths(static_cast<size_t>(count));
    nodes[0] = &root_;
    for (int row = 0; row < count; ++row) {
        payload::DirRow fields;
        const payload::Rows::Problem problem = rows.Dir(row, &fields, &why);
        if (problem == payload::Rows::kDamaged) {
            return Fail("damaged payload: directory row " + std::to_string(row) + " (\"" +
                            Printable(fields.name) + "\"): " + why,
                        error);
        }
        TreeDir *dir = &root_;
        if (row > 0) {
            // A deleted directory gets no node, so at the check below its descendants are skipped
            // too.
            if (fields.parent == kDeletedParent) {
                continue;
            }
            // The parent must be an earlier row, which guarantees its node is already decided and
            // rules out cycles.
            if (fields.parent < 0 || fields.parent >= row) {
                return Fail("damaged payload: directory row " + std::to_string(row) + " has no valid parent",
                            error);
            }
            TreeDir *above = nodes[size_t(fields.parent)];
            if (above == nullptr) {
                continue;  // inside a deleted directory
            }
            const std::string &at = paths[size_t(fields.parent)];
            // Unsafe names are rejected only once the row is known to belong to the live tree;
            // names inside deleted directories are ignored.
            if (problem == payload::Rows::kUnsafeName) {
                return Fail("unsafe entry in the payload: " + why + " in " + where(at), error);
            }
            // emplace fails when the parent already has a directory of this name, for example two
            // rows named "lib" under the same parent.
            if (!above->dirs.emplace(fields.name, TreeDir()).second) {
                return Fail("unsafe entry in the payload: two directories named \"" + Printable(fields.name) +
                                "\" in " + where(at),
                            error);
            }
            dir = &above->dirs[fields.name];
            nodes[size_t(row)] = dir;
            // A parent path "a/" and the name "b" give "a/b/".
            paths[size_t(row)] = at + fields.name + "/";
            ++directories_;
        }
        // Row 0 skips the block above, so its date and mode go to root_.
        dir->date = int32_t(fields.date);
        dir->mode = fields.mode;
    }
    // Files are read in a second pass so that every directory already exists when a file name is
    // checked against its siblings.
    for (int row = 0; row < count; ++row) {
        TreeDir *dir = nodes[size_t(row)];
        if (dir == nullptr) {
            continue;
        }
        c4_View files = rows.Files(row);
        const int fileCount = files.GetSize();
        const int contents = rows.ContentsProperty(files);
        const int restarts = files.FindProperty(payload::kRestartsProp);
        // A missing contents column is damage only when the table actually has files.
        if (fileCount > 0 && contents < 0) {
            return Fail("damaged payload: a files table without contents", error);
        }
        const std::string &at = paths[size_t(row)];
        for (int f = 0; f < fileCount; ++f) {
            payload::FileRow fields;
            switch (rows.File(files, row, f, &fields, &why)) {
            case payload::Rows::kSound:
                break;
            case payload::Rows::kUnsafeName:
                return Fail("unsafe entry in the payload: " + why + " in " + where(at), error);
            case payload::Rows::kDamaged:
                return Fail("damaged payload: file row " + std::to_string(f) + " of " + where(at) + " (\"" +
                                Printable(fields.name) + "\"): " + why,
                            error);
            }
            if (dir->dirs.count(fields.name) != 0 || dir->files.count(fields.name) != 0) {
                return Fail("unsafe entry in the payload: two entries named \"" + Printable(fields.name) +
                                "\" in " + where(at),
                            error);
            }
            TreeFile &file = dir->files[fields.name];
            file.size = int32_t(fields.size);
            file.date = int32_t(fields.date);
            file.mode = fields.mode;
            file.crc = fields.crc;
            file.crcKnown = fields.hasCrc;
            file.stored = files.GetBytes(f, contents);
            // Restart data is kept only for compressed files, those whose stored length differs
            // from their size.
            if (restarts >= 0 && int64_t(file.stored.size()) != file.size) file.restarts = files.GetBytes(f, restarts);
            ++files_;
        }
    }
    // The engine can flag corruption while rows are being read, so it is checked once more at the
    // end.
    if (storage_->IsCorrupt()) {
        return Fail("damaged payload database: " + storage_->Error(), error);
    }
    return true;
}

// Follows dirParents_ up to index 0 and then reverses. If walk index 5 ("b") has parent 2 ("a")
// and 2 has parent 0, parts is [5,2] and the result is "a/b/". These are walk indices, not rows.
std::string Kit::Where(int32_t dir) const {
    if (dir <= 0) return "the top directory";
    std::vector<int32_t> parts;
    for (; dir > 0; dir = dirParents_[size_t(dir)])
        parts.push_back(dir);
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        path += dirNames_[size_t(*it)] + "/";
    return path;
}

// Binary search within dir's slice of children_, which OpenForWalk sorted by name. Returns the
// child's walk index, or -1 if none matches.
int32_t Kit::ChildDir(int32_t dir, std::string_view name) const {
    const auto first = children_.begin() + childStart_[size_t(dir)];
    const auto last = children_.begin() + childStart_[size_t(dir) + 1];
    const auto it = std::lower_bound(
        first, last, name, [this](int32_t d, std::string_view n) { return dirNames_[size_t(d)] < n; });
    return it != last && dirNames_[size_t(*it)] == name ? *it : -1;
}

// Re-reads and validates the directory's file rows on every call. Each row is paired with its
// index in the files view so its bytes can be fetched later, and the result is sorted by name.
bool Kit::DirFiles(int32_t dir, std::vector<std::pair<payload::FileRow, int>> *out, std::string *error) {
    out->clear();
    const int row = dirRows_[size_t(dir)];
    c4_View files = rows_.Files(row);
    const int fileCount = files.GetSize();
    if (fileCount > 0 && rows_.ContentsProperty(files) < 0) {
        return Fail("damaged payload: a files table without contents", error);
    }
    std::string why;
    out->reserve(size_t(fileCount));
    for (int f = 0; f < fileCount; ++f) {
        payload::FileRow fields;
        switch (rows_.File(files, row, f, &fields, &why)) {
        case payload::Rows::kSound:
            break;
        case payload::Rows::kUnsafeName:
            return Fail("unsafe entry in the payload: " + why + " in " + Where(dir), error);
        case payload::Rows::kDamaged:
            return Fail("damaged payload: file row " + std::to_string(f) + " of " + Where(dir) + " (\"" +
                            Printable(fields.name) + "\"): " + why,
                        error);
        }
        // A file may not share its name with a subdirectory of the same directory.
        if (ChildDir(dir, fields.name) >= 0) {
            return Fail("unsafe entry in the payload: two entries named \"" + Printable(fields.name) +
                            "\" in " + Where(dir),
                        error);
        }
        out->emplace_back(std::move(fields), f);
    }
    std::sort(out->begin(), out->end(),
              [](const auto &a, const auto &b) { return a.first.name < b.first.name; });
    // After sorting, files with the same name are adjacent, so one pass finds any repeat.
    for (size_t i = 1; i < out->size(); ++i) {
        if ((*out)[i - 1].first.name == (*out)[i].first.name) {
            return Fail("unsafe entry in the payload: two entries named \"" + Printable((*out)[i].first.name) +
                            "\" in " + Where(dir),
                        error);
        }
    }
    return true;
}

// Walk indices are dense and assigned in row order to the live directories only; index 0 is the
// top directory. With checkFiles set, every directory's files are validated and counted up front.
bool Kit::OpenForWalk(const std::string &path, std::string *error, bool checkFiles) {
    using namespace payload;
    if (!OpenStorage(path, error)) return false;
    std::string why;
    // Directory rows name their parent row, which precedes them.
    const int count = rows_.dirCount();
    // Maps each row to its walk index.
    std::vector<int32_t> dirOfRow(size_t(count), -1);  // -1: deleted, or inside a deleted directory
    for (int row = 0; row < count; ++row) {
        DirRow fields;
        const Rows::Problem problem = rows_.Dir(row, &fields, &why);
        if (problem == Rows::kDamaged) {
            return Fail("damaged payload: directory row " + std::to_string(row) + " (\"" +
                            Printable(fields.name) + "\"): " + why,
                        error);
        }
        int32_t above = -1;
        if (row > 0) {
            if (fields.parent == kDeletedParent) continue;
            if (fields.parent < 0 || fields.parent >= row) {
                return Fail("damaged payload: directory row " + std::to_string(row) + " has no valid parent",
                            error);
            }
            above = dirOfRow[size_t(fields.parent)];
            if (above < 0) continue;  // inside a deleted directory
            if (problem == Rows::kUnsafeName) {
                return Fail("unsafe entry in the payload: " + why + " in " + Where(above), error);
            }
        }
        // dirRows_, dirParents_ and dirNames_ are parallel arrays indexed by walk index.
        dirOfRow[size_t(row)] = int32_t(dirRows_.size());
        dirRows_.push_back(row);
        dirParents_.push_back(above);
        dirNames_.push_back(row > 0 ? std::move(fields.name) : std::string());
    }
    // Swapping with an empty vector frees its memory, which can be large for deeply nested kits.
    std::vector<int32_t>().swap(dirOfRow);
    // The top directory is not counted.
    directories_ = int(dirRows_.size()) - 1;

    // Subdirectories grouped by parent, ordered by name.
    const size_t n = dirRows_.size();
    // Counting sort by parent. With parents 0, 0 and 1 for indices 1, 2 and 3, the counts
    // [0,2,1,0,0] become offsets [0,2,3,3,3], so children_ is [1,2,3]: children 1 and 2 belong to
    // 0, and child 3 belongs to 1.
    childStart_.assign(n + 1, 0);
    for (size_t d = 1; d < n; ++d)
        ++childStart_[size_t(dirParents_[d]) + 1];
    for (size_t d = 0; d < n; ++d)
        childStart_[d + 1] += childStart_[d];
    children_.resize(n - 1);
    {
        std::vector<int32_t> next(childStart_.begin(), childStart_.end() - 1);
        for (size_t d = 1; d < n; ++d)
            children_[size_t(next[size_t(dirParents_[d])]++)] = int32_t(d);
    }
    // Ties are sorted by index, so the later of two equal names follows the earlier. Keeping the
    // smallest such index over all parents reports the same directory that a scan in row order
    // would report first.
    int32_t repeated = -1;  // the first directory in row order whose name an earlier one has
    for (size_t d = 0; d < n; ++d) {
        const auto first = children_.begin() + childStart_[d], last = children_.begin() + childStart_[d + 1];
        std::sort(first, last, [this](int32_t a, int32_t b) {
            return dirNames_[size_t(a)] != dirNames_[size_t(b)] ? dirNames_[size_t(a)] < dirNames_[size_t(b)]
                                                                : a < b;
        });
        for (auto it = first; it != last && it + 1 != last; ++it) {
            if (dirNames_[size_t(*it)] == dirNames_[size_t(*(it + 1))] &&
                (repeated < 0 || *(it + 1) < repeated)) {
                repeated = *(it + 1);
            }
        }
    }
    if (repeated >= 0) {
        return Fail("unsafe entry in the payload: two directories named \"" +
                        Printable(dirNames_[size_t(repeated)]) + "\" in " + Where(dirParents_[size_t(repeated)]),
                    error);
    }

    std::vector<std::pair<FileRow, int>> files;
    // Without checkFiles, files_ stays 0 and Walk counts the files instead.
    for (size_t d = 0; checkFiles && d < n; ++d) {
        if (!DirFiles(int32_t(d), &files, error)) return false;
        files_ += int(files.size());
    }
    if (storage_->IsCorrupt()) {
        return Fail("damaged payload database: " + storage_->Error(), error);
    }
    return true;
}

namespace {

// Unlike the tree built by Open, no restart data is attached here.
TreeFile FileFrom(const payload::FileRow &fields, std::string_view stored) {
    TreeFile file;
    file.size = int32_t(fields.size);
    file.date = int32_t(fields.date);
    file.mode = fields.mode;
    file.crc = fields.crc;
    file.crcKnown = fields.hasCrc;
    file.stored = stored;
    return file;
}

}  // namespace

// Re-reads row 0 for its date and mode; errors are ignored because the opening already checked the
// row.
TreeDir Kit::Top() const {
    TreeDir top;
    if (dirRows_.empty()) return top;
    payload::DirRow fields;
    std::string ignored;  // checked at the opening
    rows_.Dir(dirRows_[0], &fields, &ignored);
    top.date = int32_t(fields.date);
    top.mode = fields.mode;
    return top;
}

// Searches only the top directory. Returns false without touching *error when no file there has
// the name, and with *error set when the directory's rows are bad.
bool Kit::TopFile(std::string_view name, TreeFile *file, std::string *error) {
    std::vector<std::pair<payload::FileRow, int>> files;
    if (dirRows_.empty() || !DirFiles(0, &files, error)) return false;
    for (const auto &[fields, row] : files) {
        if (fields.name == name) {
            c4_View view = rows_.Files(0);
            *file = FileFrom(fields, view.GetBytes(row, rows_.ContentsProperty(view)));
            return true;
        }
    }
    return false;
}

// Pre-order traversal in name order: first the top directory's files, then for each subdirectory
// its onDir call, its files, and then its own subdirectories. Directory paths end in a slash.
bool Kit::Walk(const std::function<void(const std::string &, const TreeDir &)> &onDir,
               const std::function<void(const std::string &, const TreeFile &)> &onFile, std::string *error) {
    if (dirRows_.empty()) return true;
    // Counts files only if OpenForWalk did not count them already.
    const bool counting = files_ == 0;
    // Depth first with a stack of (directory, next child), not recursion: a
    // kit may nest directories a million deep.
    std::vector<std::pair<int32_t, int32_t>> stack = {{0, childStart_[0]}};
    std::string path;
    std::vector<std::pair<payload::FileRow, int>> files;
    auto filesOf = [&](int32_t dir) {
        if (!DirFiles(dir, &files, error)) return false;
        if (counting) files_ += int(files.size());
        c4_View view = rows_.Files(dirRows_[size_t(dir)]);
        const int contents = rows_.ContentsProperty(view);
        for (const auto &[fields, row] : files)
            onFile(path + fields.name, FileFrom(fields, view.GetBytes(row, contents)));
        return true;
    };
    if (!filesOf(0)) return false;
    while (!stack.empty()) {
        auto &[dir, next] = stack.back();
        if (next == childStart_[size_t(dir) + 1]) {
            stack.pop_back();
            // Searching from size - 2 skips the current directory's own trailing slash. "a/b/" is
            // cut to "a/", and for "a/" the search finds nothing, so npos + 1 wraps to 0 and the
            // path becomes empty.
            if (!stack.empty()) path.resize(path.rfind('/', path.size() - 2) + 1);
            continue;
        }
        // next is advanced here through the reference into stack.back(), before emplace_back below
        // may reallocate the stack and invalidate that reference.
        const int32_t child = children_[size_t(next++)];
        path += dirNames_[size_t(child)] + "/";
        payload::DirRow fields;
        std::string ignored;  // checked at the opening
        rows_.Dir(dirRows_[size_t(child)], &fields, &ignored);
        TreeDir entry;
        entry.date = int32_t(fields.date);
        entry.mode = fields.mode;
        onDir(path, entry);
        if (!filesOf(child)) return false;
        stack.emplace_back(child, childStart_[size_t(child)]);
    }
    return true;
}

// Stored bytes exactly as long as the file's size are taken as stored as is; otherwise they are
// read as a zlib stream. If the sink returns false, the call fails and *why is left empty.
bool Uncompressed(std::string_view stored, int64_t size,
                  const std::function<bool(const unsigned char *, size_t)> &sink, std::string *why) {
    why->clear();
    if (int64_t(stored.size()) == size) {
        // Stored as is; handed over in pieces like inflated data.
        size_t at = 0;
        // do/while hands an empty file to the sink once with zero bytes.
        do {
            // Raw data goes to the sink in pieces of at most 1 MiB.
            const size_t n = std::min<size_t>(stored.size() - at, 1 << 20);
            if (!sink(reinterpret_cast<const unsigned char *>(stored.data()) + at, n)) return false;
            at += n;
        } while (at < stored.size());
        return true;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        *why = "out of memory";
        return false;
    }
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stored.data()));
    z.avail_in = uInt(stored.size());
    std::vector<unsigned char> buffer(1 << 16);
    int64_t total = 0;
    int status = Z_OK;
    bool ok = true;
    // Each round fills at most a 64 KiB buffer and ends when the status leaves Z_OK.
    while (ok && status == Z_OK) {
        z.next_out = buffer.data();
        z.avail_out = uInt(buffer.size());
        status = inflate(&z, Z_NO_FLUSH);
        const size_t n = buffer.size() - z.avail_out;
        total += int64_t(n);
        // Checked before the sink is called, so the sink never receives bytes beyond the size.
        if (total > size) {
            *why = "its compressed data inflates to more than its size of " + std::to_string(size) + " bytes";
            ok = false;
        } else if (n > 0 && !sink(buffer.data(), n)) {
            ok = false;
        } else if (status == Z_BUF_ERROR) {
            *why = "its compressed data ends early";
            ok = false;
        } else if (status != Z_OK && status != Z_STREAM_END) {
            *why = std::string("its compressed data is damaged (") +
                   (z.msg != nullptr ? z.msg : "zlib error") + ")";
            ok = false;
        }
    }
    // Read before inflateEnd. Leftover input means there are bytes after the end of the stream.
    const uInt left = z.avail_in;
    inflateEnd(&z);
    if (!ok) return false;
    if (total != size) {
        *why = "its compressed data inflates to " + std::to_string(total) + " bytes, not its size of " +
               std::to_string(size);
        return false;
    }
    if (left != 0) {
        *why = "its stored bytes go on after the compressed data";
        return false;
    }
    return true;
}

// Computes the CRC-32 of the file's content after inflation. *crc is written even when the call
// fails and then covers only the bytes passed to the sink before the failure.
bool StoredCrc(std::string_view stored, int64_t size, uint32_t *crc, std::string *why) {
    uLong sum = crc32(0, nullptr, 0);
    const bool ok = Uncompressed(
        stored, size,
        [&sum](const unsigned char *p, size_t n) {
            sum = crc32(sum, p, uInt(n));
            return true;
        },
        why);
    *crc = uint32_t(sum);
    return ok;
}
