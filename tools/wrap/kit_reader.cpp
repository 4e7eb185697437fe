#include "tools/wrap/kit_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "mk/mk.h"

namespace {

// Why a name read from a kit cannot be a file name in a folder, or null.
const char *BadName(std::string_view stored) {
    // A string is stored with its terminating NUL; one before it would cut
    // the name short for every reader that stops there.
    std::string_view name = stored;
    if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    if (name.empty()) return "an empty name";
    if (name.find('\0') != std::string_view::npos) return "a name holding a NUL byte";
    if (name.find('/') != std::string_view::npos) return "a name holding a slash";
    if (name == "." || name == "..") return "a name that refers to a directory itself";
    return nullptr;
}

}  // namespace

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
    c4_View dirs = storage_->View(kDirsView);
    const int dirName = dirs.FindProperty(kNameProp), dirParent = dirs.FindProperty(kParentProp),
              dirDate = dirs.FindProperty(kDateProp), dirMode = dirs.FindProperty(kModeProp),
              dirFiles = dirs.FindProperty(kFilesProp);
    if (!dirs.IsValid() || dirs.GetSize() == 0 || dirName < 0 || dirParent < 0 || dirFiles < 0) {
        return Fail("damaged payload: no directory table", error);
    }
    runtimeLength_ = storage_->Strategy()._baseOffset;

    // Directory rows name their parent row, which precedes them.
    const int count = dirs.GetSize();
    std::vector<TreeDir *> nodes(size_t(count), nullptr);
    std::vector<std::string> paths(static_cast<size_t>(count));
    nodes[0] = &root_;
    for (int row = 1; row < count; ++row) {
        const int32_t parent = dirs.GetInt(row, dirParent);
        if (parent == kDeletedParent) {
            continue;
        }
        if (parent < 0 || parent >= row) {
            return Fail("damaged payload: directory row " + std::to_string(row) + " has no valid parent",
                        error);
        }
        TreeDir *above = nodes[size_t(parent)];
        if (above == nullptr) {
            continue;  // inside a deleted directory
        }
        const std::string_view stored = dirs.GetBytes(row, dirName);
        const std::string where = paths[size_t(parent)].empty() ? "the top directory" : paths[size_t(parent)];
        if (const char *bad = BadName(stored)) {
            return Fail(std::string("unsafe entry in the payload: ") + bad + " (\"" + Printable(stored) +
                            "\") in " + where,
                        error);
        }
        const std::string name(dirs.GetString(row, dirName));
        if (!above->dirs.emplace(name, TreeDir()).second) {
            return Fail(
                "unsafe entry in the payload: two directories named \"" + Printable(name) + "\" in " + where,
                error);
        }
        nodes[size_t(row)] = &above->dirs[name];
        paths[size_t(row)] = paths[size_t(parent)] + name + "/";
        ++directories_;
    }
    for (int row = 0; row < count; ++row) {
        TreeDir *dir = nodes[size_t(row)];
        if (dir == nullptr) {
            continue;
        }
        dir->date = dirDate < 0 ? 0 : dirs.GetInt(row, dirDate);
        dir->mode = dirMode < 0 ? kDefaultDirMode : dirs.GetInt(row, dirMode);
        c4_View files = dirs.GetSubview(row, dirFiles);
        if (files.GetSize() == 0) {
            continue;
        }
        const int fileName = files.FindProperty(kNameProp), fileSize = files.FindProperty(kSizeProp),
                  fileDate = files.FindProperty(kDateProp), fileContents = files.FindProperty(kContentsProp),
                  fileMode = files.FindProperty(kModeProp), fileCrc = files.FindProperty(kCrcProp);
        if (fileName < 0 || fileSize < 0 || fileContents < 0) {
            return Fail("damaged payload: a files table without names, sizes or contents", error);
        }
        hasChecksums_ = fileCrc >= 0;
        const std::string where = paths[size_t(row)].empty() ? "the top directory" : paths[size_t(row)];
        for (int f = 0; f < files.GetSize(); ++f) {
            const std::string_view stored = files.GetBytes(f, fileName);
            if (const char *bad = BadName(stored)) {
                return Fail(std::string("unsafe entry in the payload: ") + bad + " (\"" + Printable(stored) +
                                "\") in " + where,
                            error);
            }
            const std::string name(files.GetString(f, fileName));
            if (dir->dirs.count(name) != 0 || dir->files.count(name) != 0) {
                return Fail(
                    "unsafe entry in the payload: two entries named \"" + Printable(name) + "\" in " + where,
                    error);
            }
            TreeFile &file = dir->files[name];
            file.size = files.GetInt(f, fileSize);
            file.date = fileDate < 0 ? 0 : files.GetInt(f, fileDate);
            file.mode = fileMode < 0 ? kDefaultFileMode : files.GetInt(f, fileMode);
            file.crc = fileCrc < 0 ? 0 : uint32_t(files.GetInt(f, fileCrc));
            file.crcKnown = fileCrc >= 0;
            file.stored = files.GetBytes(f, fileContents);
            if (file.size < 0) {
                return Fail(
                    "damaged payload: " + paths[size_t(row)] + Printable(name) + " has a negative size",
                    error);
            }
            ++files_;
        }
    }
    if (storage_->IsCorrupt()) {
        return Fail("damaged payload database: " + storage_->Error(), error);
    }
    // A kit written before the checksums existed has no files table with
    // them; an empty kit has no files table at all.
    if (files_ == 0) {
        hasChecksums_ = true;
    }
    return true;
}

std::string Printable(std::string_view name) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += '\\';
            if (c == '\\') {
                out += '\\';
            } else {
                out += 'x';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        } else {
            out += char(c);
        }
    }
    return out;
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
