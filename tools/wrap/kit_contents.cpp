#include "tools/wrap/kit_contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>

#include "storage/tail_offset.h"
#include "tools/wrap/kit_reader.h"

namespace {

int Problem(const std::string &message) {
    std::fprintf(stderr, "varnex-wrap: %s\n", message.c_str());
    return 1;
}

std::string ModeString(bool directory, int32_t mode) {
    std::string s = directory ? "d" : "-";
    static const char kRwx[] = "rwx";
    for (int i = 8; i >= 0; --i)
        s += (mode >> i) & 1 ? kRwx[(8 - i) % 3] : '-';
    auto special = [&s](size_t at, bool set, char lower) {
        if (set) s[at] = s[at] == '-' ? char(lower - 32) : lower;
    };
    special(3, mode & 04000, 's');
    special(6, mode & 02000, 's');
    special(9, mode & 01000, 't');
    return s;
}

std::string DateString(int32_t date) {
    const time_t t = date;
    struct tm parts;
    char text[32];
    if (gmtime_r(&t, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
        return "?";
    }
    return text;
}

// Visits every directory and file below dir, depth first in name order;
// paths are relative to the top, directories with a trailing slash.
void Walk(const TreeDir &dir, const std::string &path,
          const std::function<void(const std::string &, const TreeDir &)> &onDir,
          const std::function<void(const std::string &, const TreeFile &)> &onFile) {
    for (const auto &[name, file] : dir.files)
        onFile(path + name, file);
    for (const auto &[name, sub] : dir.dirs) {
        onDir(path + name + "/", sub);
        Walk(sub, path + name + "/", onDir, onFile);
    }
}

// Writing the kit's files below one folder, through directory descriptors
// opened without following symbolic links.
class Extractor {
public:
    explicit Extractor(const std::string &kitPath) : kitPath_(kitPath) {}

    bool Run(const TreeDir &root, const std::string &folder, const std::set<std::string> &selected) {
        if (!MakeFolder(folder)) return false;
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return Fail("cannot open " + folder + ": " + std::strerror(errno));
        folder_ = folder;
        const bool ok = Directory(fd, root, "", selected.empty(), selected);
        close(fd);
        return ok;
    }

    const std::string &error() const { return error_; }

private:
    bool Fail(const std::string &why) {
        error_ = why;
        return false;
    }

    std::string Shown(const std::string &relative) const { return folder_ + "/" + Printable(relative); }

    // Creates folder and its missing parents.
    bool MakeFolder(const std::string &folder) {
        std::string path;
        size_t at = 0;
        while (at != std::string::npos) {
            at = folder.find('/', at + 1);
            path = folder.substr(0, at);
            if (path.empty() || mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) continue;
            return Fail("cannot create " + path + ": " + std::strerror(errno));
        }
        return true;
    }

    // Fills the directory open as fd; everything in it is wanted when all is
    // set, else only what selected names (paths with a trailing slash for
    // directories, as Walk gives them).
    bool Directory(int fd, const TreeDir &dir, const std::string &path, bool all,
                   const std::set<std::string> &selected) {
        for (const auto &[name, file] : dir.files) {
            if (all || selected.count(path + name) != 0) {
                if (!File(fd, file, name, path + name)) return false;
            }
        }
        for (const auto &[name, sub] : dir.dirs) {
            const std::string subPath = path + name + "/";
            const bool subAll = all || selected.count(subPath) != 0;
            if (!subAll) {
                // Only needed on the way to a selected entry.
                const auto next = selected.lower_bound(subPath);
                if (next == selected.end() || next->compare(0, subPath.size(), subPath) != 0) continue;
            }
            if (mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
                return Fail("cannot create " + Shown(subPath) + ": " + std::strerror(errno));
            }
            const int subFd = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (subFd < 0) {
                return Fail("cannot write into " + Shown(subPath) + ": " +
                            (errno == ELOOP || errno == ENOTDIR
                                 ? "it exists and is not a directory (a symbolic "
                                   "link is never followed)"
                                 : std::strerror(errno)));
            }
            bool ok = Directory(subFd, sub, subPath, subAll, selected);
            // Modes and dates last: a read-only directory is filled first.
            const struct timespec times[2] = {{0, UTIME_OMIT}, {sub.date, 0}};
            if (ok && (fchmod(subFd, mode_t(sub.mode & 0777)) != 0 || futimens(subFd, times) != 0)) {
                ok = Fail("cannot set the mode of " + Shown(subPath) + ": " + std::strerror(errno));
            }
            close(subFd);
            if (!ok) return false;
        }
        return true;
    }

    // Writes one file under a temporary name, checks its size and checksum,
    // and renames it into place (replacing a file or a link, never
    // writing through one).
    bool File(int dirFd, const TreeFile &file, const std::string &name, const std::string &path) {
        const std::string temp =
            ".varnex-extract-" + std::to_string(getpid()) + "-" + std::to_string(++count_);
        const int fd =
            openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return Fail("cannot create " + Shown(path) + ": " + std::strerror(errno));
        uLong crc = crc32(0, nullptr, 0);
        int writeError = 0;
        std::string why;
        bool ok = Uncompressed(
            file.stored, file.size,
            [&](const unsigned char *p, size_t n) {
                crc = crc32(crc, p, uInt(n));
                while (n > 0) {
                    const ssize_t w = write(fd, p, n);
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) {
                        writeError = errno;
                        return false;
                    }
                    p += w;
                    n -= size_t(w);
                }
                return true;
            },
            &why);
        if (!ok) {
            Fail(writeError != 0 ? "cannot write " + Shown(path) + ": " + std::strerror(writeError)
                                 : kitPath_ + ": " + Printable(path) + ": " + why);
        } else if (file.crcKnown && uint32_t(crc) != file.crc) {
            ok = Fail(kitPath_ + ": " + Printable(path) + ": its contents do not match their checksum");
        }
        const struct timespec times[2] = {{0, UTIME_OMIT}, {file.date, 0}};
        if (ok && (fchmod(fd, mode_t(file.mode & 0777)) != 0 || futimens(fd, times) != 0)) {
            ok = Fail("cannot set the mode of " + Shown(path) + ": " + std::strerror(errno));
        }
        if (close(fd) != 0 && ok) ok = Fail("cannot write " + Shown(path) + ": " + std::strerror(errno));
        if (ok && renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
            ok = Fail("cannot create " + Shown(path) + ": " + std::strerror(errno));
        }
        if (!ok) unlinkat(dirFd, temp.c_str(), 0);
        return ok;
    }

    std::string kitPath_;
    std::string folder_;
    std::string error_;
    uint64_t count_ = 0;
};

}  // namespace

int ListKit(const std::string &path) {
    Kit kit;
    std::string error;
    if (!kit.Open(path, &error)) return Problem(error);
    int64_t files = 0, dirs = 0, bytes = 0, stored = 0;
    Walk(
        kit.root(), "",
        [&](const std::string &p, const TreeDir &d) {
            ++dirs;
            std::printf("%s %12s %12s  %s  %s\n", ModeString(true, d.mode).c_str(), "-", "-",
                        DateString(d.date).c_str(), Printable(p).c_str());
        },
        [&](const std::string &p, const TreeFile &f) {
            ++files;
            bytes += f.size;
            stored += int64_t(f.stored.size());
            std::printf("%s %12" PRId32 " %12zu  %s  %s\n", ModeString(false, f.mode).c_str(), f.size,
                        f.stored.size(), DateString(f.date).c_str(), Printable(p).c_str());
        });
    std::printf("%" PRId64 " files, %" PRId64 " directories, %" PRId64 " bytes, %" PRId64 " stored\n", files,
                dirs, bytes, stored);
    const std::string damage = kit.Damage();
    if (!damage.empty()) return Problem(path + ": damaged payload database: " + damage);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : Problem("cannot write the list");
}

int ExtractKit(const std::string &path, const std::string &folder, const std::vector<std::string> &names) {
    Kit kit;
    std::string error;
    if (!kit.Open(path, &error)) return Problem(error);
    // Every name must be in the kit before anything is written.
    std::set<std::string> selected;
    for (std::string name : names) {
        while (name.rfind("./", 0) == 0)
            name.erase(0, 2);
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        const TreeDir *dir = &kit.root();
        std::string walked;
        size_t at = 0;
        bool found = !name.empty();
        while (found) {
            const size_t slash = name.find('/', at);
            const std::string part =
                name.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            if (slash == std::string::npos) {
                if (dir->files.count(part) != 0) {
                    selected.insert(name);
                } else if (dir->dirs.count(part) != 0) {
                    selected.insert(name + "/");
                } else {
                    found = false;
                }
                break;
            }
            const auto sub = dir->dirs.find(part);
            if (sub == dir->dirs.end()) {
                found = false;
                break;
            }
            dir = &sub->second;
            at = slash + 1;
        }
        if (!found) return Problem(path + " has no file or directory " + Printable(name));
    }
    Extractor extractor(path);
    if (!extractor.Run(kit.root(), folder, selected)) return Problem(extractor.error());
    const std::string damage = kit.Damage();
    if (!damage.empty()) return Problem(path + ": damaged payload database: " + damage);
    return 0;
}

int VerifyKit(const std::string &path) {
    // Opening checks the file, the marker and the database, in this order.
    Kit kit;
    std::string error;
    if (!kit.Open(path, &error)) return Problem(error);
    const auto boot = kit.root().files.find("boot.tcl");
    if (boot == kit.root().files.end() || boot->second.size == 0) {
        return Problem(path + ": no boot.tcl at the top of its payload, so it cannot start");
    }
    std::string problem;
    Walk(
        kit.root(), "", [](const std::string &, const TreeDir &) {},
        [&](const std::string &p, const TreeFile &f) {
            if (!problem.empty()) return;
            uint32_t crc;
            std::string why;
            if (!StoredCrc(f.stored, f.size, &crc, &why)) {
                problem = Printable(p) + ": " + why;
            } else if (f.crcKnown && crc != f.crc) {
                problem = Printable(p) + ": its contents do not match their checksum";
            } else if (!kit.Damage().empty()) {
                problem = Printable(p) + ": damaged payload database: " + kit.Damage();
            }
        });
    if (!problem.empty()) return Problem(path + ": " + problem);
    std::printf("%s: ok, %d files and %d directories%s\n", path.c_str(), kit.files(), kit.directories(),
                kit.hasChecksums() ? ", checksums match"
                                   : "; checksums absent (a kit made before they were stored): contents "
                                     "checked only to inflate to their sizes");
    return 0;
}
