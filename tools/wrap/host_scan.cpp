/*
 * Walks a host folder recursively into a TreeDir, deciding for each entry whether it goes in and
 * recording its host path, identity, size, date and mode. Scanner::Run normalises the folder,
 * finds the output's directory identity and the folder's real path, then hands off to Directory.
 * Directory recurses and keeps the identities of the directories on the current path so that link
 * loops are caught. Small regular files are opened as they are found and either read here or
 * handed to a SmallFileReader, within a byte budget in keptBytes that ReadHostBytes draws on as
 * well. MatchesAny applies the exclude and uncompressed patterns.
 */
#include "tools/wrap/host_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "storage/tail_offset.h"
#include "storage/whole_io.h"

namespace {

// Host files kept in memory once read: those the builder compresses on its
// reading thread anyway, and no more in all than a large application's
// scripts take, so that memory stays bounded whatever the folder holds.
constexpr int64_t kMaxKeptFileBytes = 4096;
// Both limits apply together: a file is kept only if it is at most 4096 bytes and the running
// total stays within 64 MiB.
constexpr int64_t kMaxKeptBytes = int64_t(64) << 20;
// Running total of bytes kept, shared by every scan and every ReadHostBytes call in the process;
// nothing here lowers it, so once it reaches the bound, files found after that are not kept.
int64_t keptBytes = 0;

// Whether a file of this size may be kept.
bool MayKeep(int64_t size) {
    // Example: with keptBytes at 64 MiB minus 100, a 200-byte file is refused while a 100-byte one
    // is taken.
    return size <= kMaxKeptFileBytes && keptBytes + size <= kMaxKeptBytes;
}

// Charges the bytes to the budget and shares them read-only; both callers check MayKeep first.
std::shared_ptr<const std::string> Keep(std::string &&bytes) {
    keptBytes += int64_t(bytes.size());
    return std::make_shared<const std::string>(std::move(bytes));
}

// A regular file of the directory dirFd, opened there (not followed when it
// is a link), and its status: its descriptor, or -1 when it is no regular
// file or cannot be opened (the caller then takes the entry by its status
// alone).
int OpenRegularFile(int dirFd, const char *name, struct stat *info) {
    // O_NOFOLLOW makes the open fail on a symbolic link and O_NONBLOCK keeps a FIFO from blocking
    // it; either failure leaves the caller to stat the entry instead.
    const int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // When the entry is not a regular file the descriptor is closed; *info, though filled, is then
    // overwritten by the caller's own fstatat.
    if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A descriptor closed when this goes, unless released.
class OpenFile {
public:
    // Takes ownership of fd; -1 means there is none.
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) close(fd_);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    int fd() const { return fd_; }
    // Hands the descriptor over and leaves -1, so the destructor no longer closes it.
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Saturates a time to the 32-bit range the kit stores; for example, a modification time of 2^31
// seconds becomes INT32_MAX.
int32_t Clamp32(time_t t) {
    return t > INT32_MAX ? INT32_MAX : t < INT32_MIN ? INT32_MIN : int32_t(t);
}

// Names the entry's kind for the note that leaves it out; any other type gets the generic phrase.
const char *SpecialKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "a special file";
}

// Any positive tail offset counts as a kit; a file that cannot be opened is not one.
bool IsKitFile(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    const bool kit = ComputeTailOffset(file) > 0;
    std::fclose(file);
    return kit;
}

// Empty on failure, with errno still as realpath left it, for the caller's message.
std::string RealPath(const std::string &path) {
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::string();
    std::string result(real);
    std::free(real);
    return result;
}

// Whether a file's name is a shared library's (libx.so, libx.so.1.2).
bool SharedLibraryName(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t so = name.find(".so");
    if (so == std::string::npos || so == 0) return false;
    for (size_t i = so + 3; i < name.size(); ++i) {
        if (!(name[i] == '.' || (name[i] >= '0' && name[i] <= '9'))) return false;
    }
    return true;
}

// Copies the scanned status that later readers compare against (device, inode and size); the mode
// keeps the permission, setuid, setgid and sticky bits and drops the file type.
TreeFile HostFile(const std::string &path, const struct stat &info) {
    TreeFile file;
    // A kit loads its shared libraries whole, at every start that needs
    // them: inflating them took longer than the rest of such a start, so
    // they are stored as they are.
    file.uncompressed = SharedLibraryName(path);
    file.hostPath = path;
    file.hostSize = info.st_size;
    file.dev = info.st_dev;
    file.ino = info.st_ino;
    file.date = Clamp32(info.st_mtime);
    file.mode = int32_t(info.st_mode & 07777);
    return file;
}

class Scanner {
public:
    Scanner(const ScanOptions &options, std::vector<std::string> *notes, std::string *error)
        : options_(options), notes_(notes), error_(error) {}

    bool Run(const std::string &folder, TreeDir *root) {
        folder_ = folder;
        // Trailing slashes go but a lone "/" stays, so "app//" becomes "app" and child paths never
        // hold a double slash.
        while (folder_.size() > 1 && folder_.back() == '/')
            folder_.pop_back();
        struct stat info;
        if (stat(folder_.c_str(), &info) != 0) return Fail(folder_ + ": " + std::strerror(errno));
        if (!S_ISDIR(info.st_mode)) return Fail(folder_ + ": not a directory");
        // Link targets are tested against this resolved folder path to tell whether they lie
        // inside.
        real_ = RealPath(folder_);
        if (real_.empty()) return Fail(folder_ + ": " + std::strerror(errno));
        if (!options_.output.empty()) {
            // The output's directory and name, to recognise it among the
            // entries whatever path leads there.
            const size_t slash = options_.output.find_last_of('/');
            // dir keeps the output's slash, so "out/kit" stats "out/" and a bare name stats ".";
            // when that stat fails, the output is never matched.
            const std::string dir = slash == std::string::npos ? "." : options_.output.substr(0, slash + 1);
            struct stat dirInfo;
            if (stat(dir.c_str(), &dirInfo) == 0) {
                outputKnown_ = true;
                outputDir_ = {dirInfo.st_dev, dirInfo.st_ino};
                outputName_ = options_.output.substr(slash == std::string::npos ? 0 : slash + 1);
            }
        }
        root->date = Clamp32(info.st_mtime);
        root->mode = int32_t(info.st_mode & 07777);
        const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return Fail("cannot read directory " + folder_ + ": " + std::strerror(errno));
        // Directory takes ownership of fd and closes it.
        const bool ok = Directory(fd, info, folder_, "", root);
        // The reader is finished even when the scan failed, so every descriptor handed to it is
        // waited for.
        if (options_.reader != nullptr) options_.reader->Finish();
        return ok;
    }

private:
    bool Fail(const std::string &message) {
        *error_ = message;
        return false;
    }

    // Reads the directory open as fd (closed here) into dir.
    bool Directory(int fd, const struct stat &self, const std::string &path, const std::string &relative,
                   TreeDir *dir) {
        // Only the directories on the current path are in ancestors_, since each is erased when
        // its walk ends. A directory reached twice through separate links is therefore allowed,
        // and only a loop back into an ancestor fails.
        const std::pair<dev_t, ino_t> identity{self.st_dev, self.st_ino};
        if (!ancestors_.insert(identity).second) {
            close(fd);
            return Fail(path + ": a directory that contains itself (through a symbolic link)");
        }
        DIR *handle = fdopendir(fd);
        if (handle == nullptr) {
            close(fd);
            return Fail("cannot read directory " + path + ": " + std::strerror(errno));
        }
        // Names and their types, where the directory tells them, in byte
        // order.
        std::vector<std::pair<std::string, unsigned char>> names;
        // errno is cleared before each readdir so a null return can be told apart: the end of the
        // directory leaves it zero, while an error sets it.
        errno = 0;
        while (const dirent *entry = readdir(handle)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name, entry->d_type);
            }
            errno = 0;
        }
        // Sorting the collected names gives a listing order that does not depend on the file
        // system.
        std::sort(names.begin(), names.end());
        if (errno != 0) {
            const int why = errno;
            closedir(handle);
            return Fail("cannot read directory " + path + ": " + std::strerror(why));
        }
        // The output is looked for only in the directory whose device and inode match those Run
        // found for the output's directory.
        const bool outputHere = outputKnown_ && identity == outputDir_;
        bool ok = true;
        for (const auto &[name, type] : names) {
            // Avoids a double slash when the folder is the root.
            const std::string child = path == "/" ? "/" + name : path + "/" + name;
            const std::string rel = relative + name;
            // Excluded entries are skipped before any stat, so they need not even be readable.
            if (MatchesAny(options_.excludes, rel, name)) continue;
            struct stat info;
            // A regular file is opened right away: its status and its bytes
            // for the price of a later open alone.
            const bool keep = options_.keepSmallFiles && type == DT_REG && keptBytes < kMaxKeptBytes &&
                              !(outputHere && name == outputName_);
            // Early opens happen only when the directory reported DT_REG, the budget is not used
            // up and the name is not the output. Otherwise, or when the open fails, fstatat below
            // supplies the status.
            OpenFile opened(keep ? OpenRegularFile(dirfd(handle), name.c_str(), &info) : -1);
            // AT_SYMLINK_NOFOLLOW reports a link as a link, so the link branch below sees it.
            if (opened.fd() < 0 && fstatat(dirfd(handle), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                ok = Fail("cannot read " + child + ": " + std::strerror(errno));
                break;
            }
            // A previous kit at the output path is left out with a note; any other entry there
            // would be overwritten by the output, so the scan stops.
            if (outputHere && name == outputName_) {
                if (S_ISREG(info.st_mode) && IsKitFile(child)) {
                    notes_->push_back("leaving out " + child + ": it is the output (a kit made before)");
                    continue;
                }
                ok = Fail("refusing to write " + options_.output + ": it is " + child +
                          ", part of the application; give another output path");
                break;
            }
            std::string source = child;  // where the entry's contents are
            if (S_ISLNK(info.st_mode)) {
                // The link is resolved completely, and errno from realpath goes into the message.
                source = RealPath(child);
                if (source.empty()) {
                    ok = Fail(child +
                              ": a symbolic link whose target cannot be read: " + std::strerror(errno));
                    break;
                }
                // A prefix match counts only at a path boundary: with real_ "/srv/app",
                // "/srv/app/lib" is inside and "/srv/app2" is not, and a root folder contains
                // everything.
                const bool inside = source == real_ || (source.compare(0, real_.size(), real_) == 0 &&
                                                        (real_ == "/" || source[real_.size()] == '/'));
                if (!inside && !options_.followOutside) {
                    ok = Fail(child + ": a symbolic link to " + source + ", outside " + folder_ +
                              " (give --follow-outside to take in what it points to)");
                    break;
                }
                // stat follows the link, so the branches below see the target's type, size and
                // dates.
                if (stat(source.c_str(), &info) != 0) {
                    ok =
                        Fail("cannot read " + child + " (a link to " + source + "): " + std::strerror(errno));
                    break;
                }
            }
            if (S_ISDIR(info.st_mode)) {
                // dir may already hold entries from the base kit; a directory may not take a
                // file's place, and an existing directory of the same name is merged into.
                if (dir->files.count(name) != 0) {
                    ok = Fail(child + ": a directory, where the base kit holds a file of that name");
                    break;
                }
                TreeDir &sub = dir->dirs[name];
                sub.date = Clamp32(info.st_mtime);
                sub.mode = int32_t(info.st_mode & 07777);
                // An entry that is not a link is opened through the open directory, with
                // O_NOFOLLOW refusing a link put there since the stat; a followed link opens its
                // resolved path.
                const int subFd = source == child ? openat(dirfd(handle), name.c_str(),
                                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                                  : open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (subFd < 0) {
                    ok = Fail("cannot read directory " + child + ": " + std::strerror(errno));
                    break;
                }
                // rel gains a slash so that patterns in the subdirectory see paths such as
                // "sub/name".
                if (!Directory(subFd, info, child, rel + "/", &sub)) {
                    ok = false;
                    break;
                }
            } else if (S_ISREG(info.st_mode)) {
                if (dir->dirs.count(name) != 0) {
                    ok = Fail(child + ": a file, where the base kit holds a directory of that name");
                    break;
                }
                // The kit stores sizes as 32-bit values, which bounds each file below 2 GB.
                if (info.st_size > INT32_MAX) {
                    ok = Fail(child + ": too large for a kit (" + std::to_string(info.st_size) +
                              " bytes; a kit holds less than 2 GB)");
                    break;
                }
                // An existing file of the same name is replaced whole.
                TreeFile &file = dir->files[name];
                file = HostFile(source, info);
                // Either rule marks a file to be stored as it is: a shared-library name or a match
                // with an uncompressed pattern.
                file.uncompressed = file.uncompressed || MatchesAny(options_.uncompressed, rel, name);
                // With a reader, the bytes are charged to the budget now and the descriptor goes
                // to it; without one, the bytes are read here and kept only if the read succeeds.
                // A file opened but not kept is closed when opened goes out of scope, and its
                // bytes are read by path later.
                if (opened.fd() >= 0 && MayKeep(file.hostSize)) {
                    if (options_.reader != nullptr) {
                        keptBytes += file.hostSize;
                        options_.reader->Take(file, opened.Release());
                    } else if (std::string bytes; ReadSizedFile(opened.fd(), file.hostSize, &bytes)) {
                        file.hostBytes = Keep(std::move(bytes));
                    }
                }
            } else {
                // Pipes, sockets and devices are noted and left out rather than failing the scan.
                notes_->push_back("leaving out " + child + ": " + SpecialKind(info.st_mode) +
                                  " (a kit holds files and directories only)");
            }
        }
        closedir(handle);
        ancestors_.erase(identity);
        return ok;
    }

    // Held by reference, so the Scanner must not outlive the options passed in.
    const ScanOptions &options_;
    std::vector<std::string> *notes_;
    std::string *error_;
    std::string folder_;
    std::string real_;
    bool outputKnown_ = false;
    std::pair<dev_t, ino_t> outputDir_;
    std::string outputName_;
    std::set<std::pair<dev_t, ino_t>> ancestors_;
};

}  // namespace

bool MatchesAny(const std::vector<std::string> &patterns, const std::string &relative,
                const std::string &name) {
    for (const std::string &pattern : patterns) {
        if (pattern.find('/') == std::string::npos) {
            // A pattern without a slash matches the entry's name at any depth; with flags 0, a '*'
            // also matches a leading dot.
            if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
        } else {
            // A leading "./" or "/" anchors at the folder, as does any slash.
            std::string anchored = pattern;
            while (anchored.rfind("./", 0) == 0)
                anchored.erase(0, 2);
            while (!anchored.empty() && anchored[0] == '/')
                anchored.erase(0, 1);
            while (!anchored.empty() && anchored.back() == '/')
                anchored.pop_back();
            if (fnmatch(anchored.c_str(), relative.c_str(), FNM_PATHNAME) == 0) return true;
        }
    }
    return false;
}

bool ScanFolder(const std::string &folder, const ScanOptions &options, TreeDir *root,
                std::vector<std::string> *notes, std::string *error) {
    // Each call uses a fresh Scanner, but keptBytes carries over between calls.
    return Scanner(options, notes, error).Run(folder, root);
}

bool ScanFile(const std::string &link, TreeFile *file, std::string *error) {
    // The file itself: a kit's files are read without following links.
    const std::string path = RealPath(link);
    struct stat info;
    // The message names link when it cannot be resolved or stat fails, and the resolved path when
    // the file is too large.
    if (path.empty() || stat(path.c_str(), &info) != 0) {
        *error = "cannot read " + link + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = link + ": not a regular file";
        return false;
    }
    if (info.st_size > INT32_MAX) {
        *error = path + ": too large for a kit (" + std::to_string(info.st_size) +
                 " bytes; a kit holds less than 2 GB)";
        return false;
    }
    *file = HostFile(path, info);
    return true;
}

std::shared_ptr<const std::string> ReadHostBytes(const TreeFile &file) {
    // Bytes kept at scan time are shared without touching the file.
    if (file.hostBytes != nullptr) return file.hostBytes;
    const int fd = open(file.hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    std::string bytes;
    // The file must still be the regular file that was scanned, with the same device, inode and
    // size, or null comes back.
    const bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == file.dev &&
                    info.st_ino == file.ino && info.st_size == file.hostSize &&
                    ReadSizedFile(fd, info.st_size, &bytes);
    close(fd);
    if (!ok) return nullptr;
    // Bytes beyond the budget are returned without being stored.
    if (!MayKeep(file.hostSize)) return std::make_shared<const std::string>(std::move(bytes));
    // Stored in file.hostBytes so that later calls share them.
    file.hostBytes = Keep(std::move(bytes));
    return file.hostBytes;
}
