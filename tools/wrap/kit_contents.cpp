#include "tools/wrap/kit_contents.h"

#include <dirent.h>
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
#include <map>
#include <set>
#include <vector>

#include "storage/tail_offset.h"
#include "storage/whole_io.h"
#include "tools/wrap/kit_reader.h"
#include "tools/wrap/signing.h"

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

// Writing the kit's files below one folder, through directory descriptors
// opened without following symbolic links.
//
// Design notes:
// 1. Everything is written into a new folder first: beside the target when
//    the target does not exist (renamed into its place at the end), inside
//    it when it does (its entries moved into the target at the end, once
//    nothing stands in their way). A failure before that end removes the
//    new folder, so a failed extract leaves nothing.
// 2. One directory descriptor is open at a time, whatever the depth: the
//    walk goes down by openat of a child and back up by openat of "..",
//    which in a folder made by this walk is the folder it came from. Modes
//    and dates are set when a directory is left, so a read-only directory
//    is filled first.
class Extractor {
public:
    explicit Extractor(const std::string &kitPath) : kitPath_(kitPath) {}

    bool Run(const TreeDir &root, const std::string &folder, const std::set<std::string> &selected) {
        folder_ = folder;
        std::string target = folder;
        while (target.size() > 1 && target.back() == '/')
            target.pop_back();
        struct stat info;
        const bool exists = lstat(target.c_str(), &info) == 0;
        if (exists && !S_ISDIR(info.st_mode)) {
            return Fail("cannot write into " + folder + ": it exists and is not a directory (a symbolic "
                        "link is never followed)");
        }
        const std::string tempName = ".varnex-extract-" + std::to_string(getpid());
        std::string parent;
        if (exists) {
            parent = target;
        } else {
            const size_t slash = target.rfind('/');
            parent = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
                if (!MakeFolder(parent)) {
                for (auto it = made_.rbegin(); it != made_.rend(); ++it)
                    rmdir(it->c_str());
                return false;
            }
        }
        const int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parentFd < 0) return Fail("cannot open " + parent + ": " + std::strerror(errno));
        const std::string temp = exists ? tempName : "." + target.substr(target.rfind('/') + 1) + tempName;
        bool ok = mkdirat(parentFd, temp.c_str(), 0700) == 0 ||
                  Fail("cannot create " + parent + "/" + temp + ": " + std::strerror(errno));
        const int tempFd = ok ? openat(parentFd, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (ok && tempFd < 0) ok = Fail("cannot open " + parent + "/" + temp + ": " + std::strerror(errno));
        ok = ok && Fill(dup(tempFd), root, selected.empty(), selected);
        if (ok && exists) {
            ok = Merge(tempFd, parentFd, root, "", selected.empty(), selected, false) &&
                 Merge(tempFd, parentFd, root, "", selected.empty(), selected, true);
        }
        if (tempFd >= 0) close(tempFd);
        if (ok && !exists && renameat(parentFd, temp.c_str(), AT_FDCWD, target.c_str()) != 0) {
            ok = Fail("cannot create " + folder + ": " + std::strerror(errno));
        }
        if (!ok || exists) RemoveTree(parentFd, temp);
        close(parentFd);
        if (!ok) {
            for (auto it = made_.rbegin(); it != made_.rend(); ++it)
                rmdir(it->c_str());
        }
        return ok;
    }

    const std::string &error() const { return error_; }

private:
    bool Fail(const std::string &why) {
        if (error_.empty()) error_ = why;
        return false;
    }

    std::string Shown(const std::string &relative) const { return folder_ + "/" + Printable(relative); }

    // Creates folder and its missing parents, noting those it made.
    bool MakeFolder(const std::string &folder) {
        std::string path;
        size_t at = 0;
        while (at != std::string::npos) {
            at = folder.find('/', at + 1);
            path = folder.substr(0, at);
            if (path.empty()) continue;
            if (mkdir(path.c_str(), 0777) == 0) {
                made_.push_back(path);
            } else if (errno != EEXIST) {
                return Fail("cannot create " + path + ": " + std::strerror(errno));
            }
        }
        return true;
    }

    // Whether a directory at path (with a trailing slash) is to be written:
    // all of it, or only on the way to a selected entry.
    static bool Wanted(const std::string &path, bool all, const std::set<std::string> &selected, bool *subAll) {
        *subAll = all || selected.count(path) != 0;
        if (*subAll) return true;
        const auto next = selected.lower_bound(path);
        return next != selected.end() && next->compare(0, path.size(), path) == 0;
    }

    // Fills the new folder open as fd (which it closes) with the files and
    // directories of root; everything is wanted when all is set, else only
    // what selected names (paths with a trailing slash for directories, as
    // Walk gives them).
    bool Fill(int fd, const TreeDir &root, bool all, const std::set<std::string> &selected) {
        struct Level {
            const TreeDir *dir;
            std::map<std::string, TreeDir>::const_iterator next;
            size_t pathLength;  // of path, up to this directory
            bool all;
        };
        std::string path;
        std::vector<Level> levels{{&root, root.dirs.begin(), 0, all}};
        bool ok = fd >= 0 && Files(fd, root, path, all, selected);
        while (ok && !levels.empty()) {
            Level &level = levels.back();
            if (level.next == level.dir->dirs.end()) {
                const TreeDir *done = level.dir;
                levels.pop_back();
                if (levels.empty()) break;
                const std::string shown = path;
                path.resize(levels.back().pathLength);
                const int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (up < 0) {
                    ok = Fail("cannot open the folder above " + Shown(shown) + ": " + std::strerror(errno));
                    break;
                }
                const struct timespec times[2] = {{0, UTIME_OMIT}, {done->date, 0}};
                if (fchmod(fd, mode_t(done->mode & 0777)) != 0 || futimens(fd, times) != 0) {
                    ok = Fail("cannot set the mode of " + Shown(shown) + ": " + std::strerror(errno));
                }
                close(fd);
                fd = up;
                continue;
            }
            const std::string &name = level.next->first;
            const TreeDir &sub = level.next->second;
            ++level.next;
            bool subAll;
            if (!Wanted(path + name + "/", level.all, selected, &subAll)) continue;
            path += name + "/";
            if (mkdirat(fd, name.c_str(), 0700) != 0) {
                ok = Fail("cannot create " + Shown(path) + ": " + std::strerror(errno));
                break;
            }
            const int subFd = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (subFd < 0) {
                ok = Fail("cannot write into " + Shown(path) + ": " + std::strerror(errno));
                break;
            }
            close(fd);
            fd = subFd;
            levels.push_back({&sub, sub.dirs.begin(), path.size(), subAll});
            ok = Files(fd, sub, path, subAll, selected);
        }
        if (fd >= 0) close(fd);
        return ok;
    }

    // Writes the wanted files of dir into the directory open as fd.
    bool Files(int fd, const TreeDir &dir, const std::string &path, bool all, const std::set<std::string> &selected) {
        for (const auto &[name, file] : dir.files) {
            if (all || selected.count(path + name) != 0) {
                if (!File(fd, file, name, path + name)) return false;
            }
        }
        return true;
    }

    // Moves what Fill wrote into from (the new folder, inside the target)
    // into the target open as to: files replace files and links, directories
    // that the target lacks move whole, and those it has are merged, then
    // get the kit's mode and date. With move unset nothing changes: it only
    // checks that nothing stands in the way (a directory where a file goes,
    // anything but a directory where a directory goes).
    bool Merge(int from, int to, const TreeDir &dir, const std::string &path, bool all,
               const std::set<std::string> &selected, bool move) {
        struct stat info;
        for (const auto &[name, file] : dir.files) {
            if (!all && selected.count(path + name) == 0) continue;
            if (!move) {
                if (fstatat(to, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
                    return Fail("cannot create " + Shown(path + name) + ": " + std::strerror(EISDIR));
                }
            } else if (renameat(from, name.c_str(), to, name.c_str()) != 0) {
                return Fail("cannot create " + Shown(path + name) + ": " + std::strerror(errno));
            }
        }
        for (const auto &[name, sub] : dir.dirs) {
            const std::string subPath = path + name + "/";
            bool subAll;
            if (!Wanted(subPath, all, selected, &subAll)) continue;
            if (fstatat(to, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (move && renameat(from, name.c_str(), to, name.c_str()) != 0) {
                    return Fail("cannot create " + Shown(subPath) + ": " + std::strerror(errno));
                }
                continue;
            }
            if (!S_ISDIR(info.st_mode)) {
                return Fail("cannot write into " + Shown(subPath) +
                            ": it exists and is not a directory (a symbolic link is never followed)");
            }
            // The new folder's copy may be read-only by now; its entries
            // are moved out of it.
            if (move) fchmodat(from, name.c_str(), 0700, 0);
            const int subFrom = openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int subTo = openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            bool ok = subFrom >= 0 && subTo >= 0;
            if (!ok) Fail("cannot write into " + Shown(subPath) + ": " + std::strerror(errno));
            ok = ok && Merge(subFrom, subTo, sub, subPath, subAll, selected, move);
            const struct timespec times[2] = {{0, UTIME_OMIT}, {sub.date, 0}};
            if (ok && move && (fchmod(subTo, mode_t(sub.mode & 0777)) != 0 || futimens(subTo, times) != 0)) {
                ok = Fail("cannot set the mode of " + Shown(subPath) + ": " + std::strerror(errno));
            }
            if (subFrom >= 0) close(subFrom);
            if (subTo >= 0) close(subTo);
            if (!ok) return false;
        }
        return true;
    }

    // Removes the folder name of the directory open as parent with all it
    // holds (made by this extraction), one directory descriptor at a time.
    static void RemoveTree(int parent, const std::string &name) {
        int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::vector<std::string> names;  // of the directories below name that fd is in
        while (fd >= 0) {
            fchmod(fd, 0700);
            std::string subdir;
            const int listFd = dup(fd);
            DIR *list = listFd >= 0 ? fdopendir(listFd) : nullptr;
            if (list == nullptr && listFd >= 0) close(listFd);
            while (list != nullptr) {
                const struct dirent *entry = readdir(list);
                if (entry == nullptr) break;
                const std::string entryName = entry->d_name;
                if (entryName == "." || entryName == "..") continue;
                if (unlinkat(fd, entryName.c_str(), 0) != 0 && subdir.empty() &&
                    (errno == EISDIR || errno == EPERM) &&
                    unlinkat(fd, entryName.c_str(), AT_REMOVEDIR) != 0) {
                    subdir = entryName;  // not empty: gone into below
                }
            }
            if (list != nullptr) closedir(list);
            if (!subdir.empty()) {
                // Its mode may deny reading it.
                fchmodat(fd, subdir.c_str(), 0700, 0);
                const int sub = openat(fd, subdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) break;  // left as it is rather than tried forever
                close(fd);
                fd = sub;
                names.push_back(subdir);
                continue;
            }
            if (names.empty()) break;
            const int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = up;
            if (fd >= 0) unlinkat(fd, names.back().c_str(), AT_REMOVEDIR);
            names.pop_back();
        }
        if (fd >= 0) close(fd);
        unlinkat(parent, name.c_str(), AT_REMOVEDIR);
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
                if (!WriteFully(fd, p, n)) {
                    writeError = errno;
                    return false;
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
    std::vector<std::string> made_;  // folders above the target made by MakeFolder
    std::string error_;
    uint64_t count_ = 0;
};

}  // namespace

int ListKit(const std::string &path) {
    Kit kit;
    std::string error;
    if (!kit.OpenForWalk(path, &error, true)) return Problem(error);
    int64_t files = 0, dirs = 0, bytes = 0, stored = 0;
    // Every file was checked at the opening: the walk cannot fail.
    kit.Walk(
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
        },
        &error);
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
    // Opening checks the file, the marker, the database and the
    // directories, in this order; each directory's files are checked as the
    // walk reaches them.
    Kit kit;
    std::string error;
    if (!kit.OpenForWalk(path, &error, false)) return Problem(error);
    TreeFile boot;
    if (!kit.TopFile("boot.tcl", &boot, &error) || boot.size == 0) {
        if (!error.empty()) return Problem(error);
        return Problem(path + ": no boot.tcl at the top of its payload, so it cannot start");
    }
    std::string problem;
    const bool walked = kit.Walk(
        [](const std::string &, const TreeDir &) {},
        [&](const std::string &p, const TreeFile &f) {
            if (!problem.empty()) return;
            // Damage to the database's index shows when a column is first
            // read, as the walk fetches a file's stored bytes: it is named
            // before those bytes are inflated, which would only report the
            // bytes that the damaged index handed out (empty, or short).
            if (!kit.Damage().empty()) {
                problem = Printable(p) + ": damaged payload database: " + kit.Damage();
                return;
            }
            uint32_t crc;
            std::string why;
            if (!StoredCrc(f.stored, f.size, &crc, &why)) {
                problem = Printable(p) + ": " + why;
            } else if (f.crcKnown && crc != f.crc) {
                problem = Printable(p) + ": its contents do not match their checksum";
            }
        },
        &error);
    if (!problem.empty()) return Problem(path + ": " + problem);
    if (!walked) return Problem(error);
    const SignatureCheck signature = CheckSignature(path, nullptr);
    if (signature.signedKit && !signature.sound) return Problem(path + ": " + signature.problem);
    std::printf("%s: ok, %d files and %d directories%s\n", path.c_str(), kit.files(), kit.directories(),
                kit.hasChecksums() ? ", checksums match"
                                   : "; checksums absent (a kit made before they were stored): contents "
                                     "checked only to inflate to their sizes");
    if (signature.signedKit)
        std::printf("%s: signed by key %s, application version %s; every byte matches its manifest (give --key "
                    "PUBLICKEY to require that key)\n",
                    path.c_str(), signature.fingerprint.c_str(), signature.version.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
