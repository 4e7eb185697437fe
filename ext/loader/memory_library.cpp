#include "ext/loader/memory_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "storage/whole_io.h"

namespace varnex {
namespace {

// Size of the pieces in which a library's bytes are copied.
constexpr size_t kCopyChunk = 64 * 1024;

// A reason for failing one way of loading, before the caller adds context.
struct Reason {
    char text[PATH_MAX + 512];
};

void SetReason(Reason *reason, const char *format, ...) __attribute__((format(printf, 2, 3)));
void SetReason(Reason *reason, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(reason->text, sizeof reason->text, format, args);
    va_end(args);
}

// Sets *path to the descriptor's path; false when it does not fit.
bool DescriptorPath(const char *fd_directory, int fd, char (&path)[PATH_MAX]) {
    int n = snprintf(path, sizeof path, "%s/%d", fd_directory, fd);
    return n >= 0 && static_cast<size_t>(n) < sizeof path;
}

// The dynamic loader maps segments without comparing them with the file's
// size, and touching a page past the end of a file raises SIGBUS. So every
// part of the image the loader reads must lie inside it. Images of another
// class are left to dlopen, which rejects them before mapping anything.
bool CheckImageBounds(const unsigned char *image, size_t size, Reason *reason) {
    ElfW(Ehdr) header;
    if (size < sizeof header || memcmp(image, ELFMAG, SELFMAG) != 0) {
        SetReason(reason, "not an ELF file");
        return false;
    }
    memcpy(&header, image, sizeof header);
    if (header.e_ident[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32)) {
        return true;
    }
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phoff > size ||
        header.e_phnum > (size - header.e_phoff) / sizeof(ElfW(Phdr))) {
        SetReason(reason, "truncated or damaged image (program headers outside its %zu bytes)", size);
        return false;
    }
    for (size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        memcpy(&segment, image + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) {
            SetReason(reason, "truncated or damaged image (a segment ends past its %zu bytes)", size);
            return false;
        }
    }
    return true;
}

// dlopen hands back an already loaded library whose recorded name equals the
// requested one, whatever file is behind that name now. A descriptor number
// freed by an earlier load can come back, so a path like /proc/self/fd/5 may
// already name a library that was loaded from another memory file. Moves the
// descriptor to higher numbers until its path names nothing loaded yet.
// Returns the (possibly new) descriptor with its path, or -1 with errno set;
// the descriptor given is closed either way when another is returned.
int MoveToUnusedPath(int fd, const char *fd_directory, char (&path)[PATH_MAX]) {
    for (;;) {
        if (!DescriptorPath(fd_directory, fd, path)) {
            close(fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        void *loaded = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
        if (loaded == nullptr) {
            dlerror();  // the probe's failure is expected; keep no stale message
            return fd;
        }
        dlclose(loaded);
        int higher = fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
        int saved = errno;
        close(fd);
        if (higher < 0) {
            errno = saved;
            return -1;
        }
        fd = higher;
    }
}

// Where the bytes of a library come from when they are put into a file:
// the caller's reader, or (for the fallback) the memory file that already
// holds them.
struct Source {
    const LibraryReader *reader = nullptr;
    int fd = -1;
    off_t offset = 0;

    ssize_t Read(char *buffer, size_t capacity, int *error_number) {
        if (reader != nullptr) return reader->read(reader->context, buffer, capacity, error_number);
        for (;;) {
            ssize_t n = pread(fd, buffer, capacity, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error_number = errno;
                return -1;
            }
            offset += n;
            return n;
        }
    }
};

// Copies all of source into fd. Returns the byte count, or -1 with the
// reason: a failed read of the source (*read_failed set) or a failed write.
int64_t CopyInto(int fd, Source *source, bool *read_failed, Reason *reason) {
    char *buffer = static_cast<char *>(malloc(kCopyChunk));
    if (buffer == nullptr) {
        *read_failed = false;
        SetReason(reason, "%s", strerror(ENOMEM));
        return -1;
    }
    int64_t total = 0;
    for (;;) {
        int error_number = 0;
        ssize_t n = source->Read(buffer, kCopyChunk, &error_number);
        if (n < 0) {
            *read_failed = true;
            SetReason(reason, "reading it: %s", strerror(error_number));
            total = -1;
            break;
        }
        if (n == 0) break;
        if (!WriteFully(fd, buffer, size_t(n))) {
            *read_failed = false;
            SetReason(reason, "%s", strerror(errno));
            total = -1;
            break;
        }
        total += n;
    }
    free(buffer);
    return total;
}

// Checks the image that fd holds (size bytes) and lets the caller prepare
// for it, before anything maps it executable.
bool InspectImage(int fd, int64_t size, const MemoryLibraryOptions &options, Reason *reason) {
    if (size == 0) {
        SetReason(reason, "empty library image");
        return false;
    }
    if (uint64_t(size) > SIZE_MAX) {
        SetReason(reason, "library image too large to map (%lld bytes)", static_cast<long long>(size));
        return false;
    }
    void *image = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    if (image == MAP_FAILED) {
        SetReason(reason, "mapping the library image: %s", strerror(errno));
        return false;
    }
    const auto *bytes = static_cast<const unsigned char *>(image);
    bool ok = CheckImageBounds(bytes, size_t(size), reason);
    if (ok && options.prepare != nullptr) {
        char *text = static_cast<char *>(malloc(kLoadErrorSize));
        if (text == nullptr) {
            SetReason(reason, "%s", strerror(ENOMEM));
            ok = false;
        } else {
            text[0] = '\0';
            ok = options.prepare(options.prepare_context, bytes, size_t(size), text);
            if (!ok) SetReason(reason, "%s", text);
            free(text);
        }
    }
    munmap(image, size_t(size));
    return ok;
}

// dlopen's message, with the path the library was opened through shown as
// options.shown_path.
void SetLoaderReason(Reason *reason, const char *message, const char *path,
                     const MemoryLibraryOptions &options) {
    if (message == nullptr) message = "unknown error";
    if (options.shown_path == nullptr) {
        SetReason(reason, "%s", message);
        return;
    }
    size_t used = 0;
    const size_t path_length = strlen(path);
    reason->text[0] = '\0';
    while (*message != '\0' && used + 1 < sizeof reason->text) {
        const char *found = strstr(message, path);
        size_t plain = found != nullptr ? size_t(found - message) : strlen(message);
        int n = snprintf(reason->text + used, sizeof reason->text - used, "%.*s%s", static_cast<int>(plain),
                         message, found != nullptr ? options.shown_path : "");
        if (n < 0) break;
        used += size_t(n);
        if (used >= sizeof reason->text) break;
        if (found == nullptr) break;
        message = found + path_length;
    }
}

// Outcome of one way of loading: loaded, failed for good (the library itself
// or the system refused it), or unavailable here, so the next way may work.
enum class Attempt { kLoaded, kFailed, kUnavailable };

// Puts the library's bytes into a memory file. Returns kLoaded with the
// descriptor in *memfd and the size in *size when they are there and the
// file can be mapped executable.
Attempt FillMemfd(Source *source, const char *name, int *memfd, int64_t *size, Reason *reason) {
    // The kernel limits the name of a memory file; only /proc shows it.
    char memfd_name[200];
    snprintf(memfd_name, sizeof memfd_name, "%s", name);
    int fd = memfd_create(memfd_name, MFD_CLOEXEC);
    if (fd < 0) {
        SetReason(reason, "memfd_create: %s", strerror(errno));
        return Attempt::kUnavailable;
    }
    bool read_failed = false;
    Reason copy;
    *size = CopyInto(fd, source, &read_failed, &copy);
    if (*size < 0) {
        if (read_failed) {
            SetReason(reason, "%s", copy.text);
        } else {
            SetReason(reason, "writing the memory file: %s", copy.text);
        }
        close(fd);
        return Attempt::kFailed;
    }
    *memfd = fd;
    // Some systems forbid executable mappings of memory files; dlopen would
    // then fail with a message that cannot be told from a bad library.
    if (*size > 0) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *probe = mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
        if (probe == MAP_FAILED) {
            SetReason(reason, "mapping the memory file executable: %s", strerror(errno));
            return Attempt::kUnavailable;
        }
        munmap(probe, page);
    }
    return Attempt::kLoaded;
}

// Loads the library held in the memory file fd (closed in any case).
Attempt LoadThroughMemfd(int fd, int64_t size, const MemoryLibraryOptions &options, void **handle,
                         Reason *reason) {
    char path[PATH_MAX];
    fd = MoveToUnusedPath(fd, options.fd_directory, path);
    if (fd < 0) {
        SetReason(reason, "no free path for the memory file in %s: %s", options.fd_directory,
                  strerror(errno));
        return Attempt::kUnavailable;
    }
    if (access(path, R_OK) != 0) {
        SetReason(reason, "%s: %s", path, strerror(errno));
        close(fd);
        return Attempt::kUnavailable;
    }
    if (!InspectImage(fd, size, options, reason)) {
        close(fd);
        return Attempt::kFailed;
    }
    *handle = dlopen(path, options.dlopen_mode);
    // The loaded library holds its own mappings of the memory file.
    if (*handle == nullptr) SetLoaderReason(reason, dlerror(), path, options);
    close(fd);
    return *handle != nullptr ? Attempt::kLoaded : Attempt::kFailed;
}

Attempt LoadThroughTempFile(Source *source, const char *name, const MemoryLibraryOptions &options,
                            void **handle, Reason *reason) {
    const char *dir = options.temp_directory;
    if (dir == nullptr) {
        dir = getenv("TMPDIR");
        if (dir == nullptr || *dir == '\0') dir = "/tmp";
    }
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/varnex-%.64s-XXXXXX", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        SetReason(reason, "temporary folder name too long: %s", dir);
        return Attempt::kFailed;
    }
    // Only the name's last component goes into the file's name.
    for (char *p = path + strlen(dir) + 1; *p != '\0'; ++p) {
        if (*p == '/') *p = '_';
    }
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
        SetReason(reason, "couldn't create a temporary file in %s: %s", dir, strerror(errno));
        return Attempt::kFailed;
    }
    bool read_failed = false;
    Reason copy;
    int64_t size = CopyInto(fd, source, &read_failed, &copy);
    if (size < 0) {
        close(fd);
        unlink(path);
        if (read_failed) {
            SetReason(reason, "%s", copy.text);
        } else {
            SetReason(reason, "couldn't write the temporary file %s: %s", path, copy.text);
        }
        return Attempt::kFailed;
    }
    if (!InspectImage(fd, size, options, reason)) {
        close(fd);
        unlink(path);
        return Attempt::kFailed;
    }
    if (close(fd) != 0) {
        SetReason(reason, "couldn't write the temporary file %s: %s", path, strerror(errno));
        unlink(path);
        return Attempt::kFailed;
    }
    *handle = dlopen(path, options.dlopen_mode);
    if (*handle == nullptr) SetLoaderReason(reason, dlerror(), path, options);
    unlink(path);
    return *handle != nullptr ? Attempt::kLoaded : Attempt::kFailed;
}

struct MemoryImage {
    const char *bytes;
    size_t left;
};

ssize_t ReadMemoryImage(void *context, char *buffer, size_t capacity, int *) {
    auto *image = static_cast<MemoryImage *>(context);
    size_t n = image->left < capacity ? image->left : capacity;
    // An empty image may have no bytes at all (a null pointer).
    if (n == 0) return 0;
    memcpy(buffer, image->bytes, n);
    image->bytes += n;
    image->left -= n;
    return static_cast<ssize_t>(n);
}

// The file offset of the bytes at a virtual address, through the segment
// that holds address[0, length); false when none holds them whole.
bool AddressToOffset(const unsigned char *image, const ElfW(Ehdr) &header, ElfW(Addr) address, size_t length,
                     size_t *offset) {
    for (size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        memcpy(&segment, image + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
            address - segment.p_vaddr <= segment.p_filesz &&
            length <= segment.p_filesz - (address - segment.p_vaddr)) {
            *offset = size_t(segment.p_offset + (address - segment.p_vaddr));
            return true;
        }
    }
    return false;
}

}  // namespace

bool LoadLibraryFromReader(const LibraryReader &reader, const char *name, const MemoryLibraryOptions &options,
                           LoadedLibrary *library, char *error) {
    const char *label = options.label != nullptr ? options.label : name;
    Source source;
    source.reader = &reader;
    void *handle = nullptr;
    Reason skipped = {};
    int memfd = -1;
    if (options.try_memfd) {
        int64_t size = 0;
        Attempt filled = FillMemfd(&source, name, &memfd, &size, &skipped);
        if (filled == Attempt::kFailed) {
            snprintf(error, kLoadErrorSize, "couldn't load %s: %s", label, skipped.text);
            return false;
        }
        if (filled == Attempt::kLoaded) {
            int fd = memfd;
            memfd = -1;
            // The memory file may still feed the fallback: keep a descriptor of
            // it until the library is loaded.
            int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            switch (LoadThroughMemfd(fd, size, options, &handle, &skipped)) {
                case Attempt::kLoaded:
                    if (kept >= 0) close(kept);
                    library->handle = handle;
                    library->source = LibrarySource::kMemfd;
                    return true;
                case Attempt::kFailed:
                    if (kept >= 0) close(kept);
                    snprintf(error, kLoadErrorSize, "couldn't load %s: %s", label, skipped.text);
                    return false;
                case Attempt::kUnavailable:
                    memfd = kept;
                    break;
            }
            if (memfd < 0) {
                snprintf(error, kLoadErrorSize, "couldn't load %s: no usable memory file (%s); %s", label,
                         skipped.text, strerror(errno));
                return false;
            }
        }
        if (memfd >= 0) {
            // The reader is spent: the fallback copies the memory file.
            source.reader = nullptr;
            source.fd = memfd;
        }
    }
    Reason reason;
    Attempt loaded = LoadThroughTempFile(&source, name, options, &handle, &reason);
    if (memfd >= 0) close(memfd);
    if (loaded != Attempt::kLoaded) {
        if (skipped.text[0] != '\0') {
            snprintf(error, kLoadErrorSize, "couldn't load %s: no usable memory file (%s); %s", label,
                     skipped.text, reason.text);
        } else {
            snprintf(error, kLoadErrorSize, "couldn't load %s: %s", label, reason.text);
        }
        return false;
    }
    library->handle = handle;
    library->source = LibrarySource::kTempFile;
    return true;
}

bool LoadLibraryFromMemory(const void *image, size_t size, const char *name,
                           const MemoryLibraryOptions &options, LoadedLibrary *library, char *error) {
    MemoryImage memory = {static_cast<const char *>(image), size};
    LibraryReader reader = {ReadMemoryImage, &memory};
    return LoadLibraryFromReader(reader, name, options, library, error);
}

bool ForEachNeededLibrary(const unsigned char *image, size_t size,
                          bool (*visit)(void *context, const char *soname), void *context) {
    ElfW(Ehdr) header;
    if (size < sizeof header) return false;
    memcpy(&header, image, sizeof header);
    if (header.e_ident[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32)) return true;
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phoff > size ||
        header.e_phnum > (size - header.e_phoff) / sizeof(ElfW(Phdr))) {
        return false;
    }
    ElfW(Phdr) dynamic = {};
    bool found = false;
    for (size_t i = 0; i < header.e_phnum && !found; ++i) {
        memcpy(&dynamic, image + header.e_phoff + i * sizeof dynamic, sizeof dynamic);
        found = dynamic.p_type == PT_DYNAMIC;
    }
    if (!found) return true;
    if (dynamic.p_offset > size || dynamic.p_filesz > size - dynamic.p_offset) return false;
    const size_t count = size_t(dynamic.p_filesz) / sizeof(ElfW(Dyn));
    ElfW(Addr) strtab = 0;
    size_t strsz = 0;
    for (size_t i = 0; i < count; ++i) {
        ElfW(Dyn) entry;
        memcpy(&entry, image + dynamic.p_offset + i * sizeof entry, sizeof entry);
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_STRTAB) strtab = entry.d_un.d_ptr;
        if (entry.d_tag == DT_STRSZ) strsz = size_t(entry.d_un.d_val);
    }
    size_t strings = 0;
    if (strsz == 0 || !AddressToOffset(image, header, strtab, strsz, &strings) || strings > size ||
        strsz > size - strings) {
        return false;
    }
    const char *table = reinterpret_cast<const char *>(image + strings);
    for (size_t i = 0; i < count; ++i) {
        ElfW(Dyn) entry;
        memcpy(&entry, image + dynamic.p_offset + i * sizeof entry, sizeof entry);
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag != DT_NEEDED) continue;
        const size_t at = size_t(entry.d_un.d_val);
        if (at >= strsz || memchr(table + at, '\0', strsz - at) == nullptr) return false;
        if (!visit(context, table + at)) return false;
    }
    return true;
}

}  // namespace varnex
