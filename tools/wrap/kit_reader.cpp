#include "tools/wrap/kit_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kit/payload_rows.h"
#include "mk/mk.h"

Kit::Kit() = default;
Kit::~Kit() = default;

bool Kit::Fail(const std::string &why, std::string *error) {
    *error = path_ + ": " + why;
    return false;
}

std::string Kit::Damage() const {
    return storage_ != nullptr && storage_->IsCorrupt() ? storage_->Error() : std::string();
}

bool Kit::Open(const std::string &path, std::string *error) {
    using namespace payload;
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
    if (storage_->Strategy()._tailOffset <= 0) {
        return Fail("no payload marker at its end (not a kit, or its end is missing)", error);
    }
    if (storage_->IsCorrupt()) {
        return Fail("damaged payload database: " + storage_->Error(), error);
    }
    payload::Rows rows;
    std::string why;
    if (!rows.Open(*storage_, &why)) {
        return Fail("damaged payload: " + why, error);
    }
    hasChecksums_ = rows.crcs();
    runtimeLength_ = storage_->Strategy()._baseOffset;
    auto where = [](const std::string &path) { return path.empty() ? "the top directory" : path; };

    // Directory rows name their parent row, which precedes them.
    const int count = rows.dirCount();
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
            if (fields.parent == kDeletedParent) {
                continue;
            }
            if (fields.parent < 0 || fields.parent >= row) {
                return Fail("damaged payload: directory row " + std::to_string(row) + " has no valid parent",
                            error);
            }
            TreeDir *above = nodes[size_t(fields.parent)];
            if (above == nullptr) {
                continue;  // inside a deleted directory
            }
            const std::string &at = paths[size_t(fields.parent)];
            if (problem == payload::Rows::kUnsafeName) {
                return Fail("unsafe entry in the payload: " + why + " in " + where(at), error);
            }
            if (!above->dirs.emplace(fields.name, TreeDir()).second) {
                return Fail("unsafe entry in the payload: two directories named \"" + Printable(fields.name) +
                                "\" in " + where(at),
                            error);
            }
            dir = &above->dirs[fields.name];
            nodes[size_t(row)] = dir;
            paths[size_t(row)] = at + fields.name + "/";
            ++directories_;
        }
        dir->date = int32_t(fields.date);
        dir->mode = fields.mode;
    }
    for (int row = 0; row < count; ++row) {
        TreeDir *dir = nodes[size_t(row)];
        if (dir == nullptr) {
            continue;
        }
        c4_View files = rows.Files(row);
        const int fileCount = files.GetSize();
        const int contents = rows.ContentsProperty(files);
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
            ++files_;
        }
    }
    if (storage_->IsCorrupt()) {
        return Fail("damaged payload database: " + storage_->Error(), error);
    }
    return true;
}

bool Uncompressed(std::string_view stored, int64_t size,
                  const std::function<bool(const unsigned char *, size_t)> &sink, std::string *why) {
    why->clear();
    if (int64_t(stored.size()) == size) {
        // Stored as is; handed over in pieces like inflated data.
        size_t at = 0;
        do {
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
    while (ok && status == Z_OK) {
        z.next_out = buffer.data();
        z.avail_out = uInt(buffer.size());
        status = inflate(&z, Z_NO_FLUSH);
        const size_t n = buffer.size() - z.avail_out;
        total += int64_t(n);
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
