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

namespace varnex {
namespace {

bool WriteAll(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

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

// Outcome of one way of loading: loaded, failed for good (the library itself
// or the system refused it), or unavailable here, so the next way may work.
enum class Attempt { kLoaded, kFailed, kUnavailable };

Attempt LoadThroughMemfd(const void *image, size_t size, const char *name, const char *fd_directory,
                         void **handle, Reason *reason) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        SetReason(reason, "memfd_create: %s", strerror(errno));
        return Attempt::kUnavailable;
    }
    if (!WriteAll(fd, image, size)) {
        SetReason(reason, "writing the memory file: %s", strerror(errno));
        close(fd);
        return Attempt::kUnavailable;
    }
    // Some systems forbid executable mappings of memory files; dlopen would
    // then fail with a message that cannot be told from a bad library.
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *probe = mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (probe == MAP_FAILED) {
        SetReason(reason, "mapping the memory file executable: %s", strerror(errno));
        close(fd);
        return Attempt::kUnavailable;
    }
    munmap(probe, page);

    char path[PATH_MAX];
    fd = MoveToUnusedPath(fd, fd_directory, path);
    if (fd < 0) {
        SetReason(reason, "no free path for the memory file in %s: %s", fd_directory, strerror(errno));
        return Attempt::kUnavailable;
    }
    if (access(path, R_OK) != 0) {
        SetReason(reason, "%s: %s", path, strerror(errno));
        close(fd);
        return Attempt::kUnavailable;
    }
    *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    // The loaded library holds its own mappings of the memory file.
    close(fd);
    if (*handle == nullptr) {
        SetReason(reason, "%s", dlerror());
        return Attempt::kFailed;
    }
    return Attempt::kLoaded;
}

Attempt LoadThroughTempFile(const void *image, size_t size, const char *name, const char *temp_directory,
                            void **handle, Reason *reason) {
    const char *dir = temp_directory;
    if (dir == nullptr) {
        dir = getenv("TMPDIR");
        if (dir == nullptr || *dir == '\0') dir = "/tmp";
    }
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/varnex-%s-XXXXXX", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        SetReason(reason, "temporary folder name too long: %s", dir);
        return Attempt::kFailed;
    }
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
        SetReason(reason, "couldn't create a temporary file in %s: %s", dir, strerror(errno));
        return Attempt::kFailed;
    }
    bool written = WriteAll(fd, image, size);
    int saved = errno;
    if (close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written) {
        unlink(path);
        SetReason(reason, "couldn't write the temporary file %s: %s", path, strerror(saved));
        return Attempt::kFailed;
    }
    *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    unlink(path);
    if (*handle == nullptr) {
        SetReason(reason, "%s", dlerror());
        return Attempt::kFailed;
    }
    return Attempt::kLoaded;
}

}  // namespace

bool LoadLibraryFromMemory(const void *image, size_t size, const char *name,
                           const MemoryLibraryOptions &options, LoadedLibrary *library, char *error) {
    if (size == 0) {
        snprintf(error, kLoadErrorSize, "couldn't load %s: empty library image", name);
        return false;
    }
    Reason bounds;
    if (!CheckImageBounds(static_cast<const unsigned char *>(image), size, &bounds)) {
        snprintf(error, kLoadErrorSize, "couldn't load %s: %s", name, bounds.text);
        return false;
    }
    void *handle = nullptr;
    Reason skipped = {};
    if (options.try_memfd) {
        switch (LoadThroughMemfd(image, size, name, options.fd_directory, &handle, &skipped)) {
            case Attempt::kLoaded:
                library->handle = handle;
                library->source = LibrarySource::kMemfd;
                return true;
            case Attempt::kFailed:
                snprintf(error, kLoadErrorSize, "couldn't load %s: %s", name, skipped.text);
                return false;
            case Attempt::kUnavailable:
                break;
        }
    }
    Reason reason;
    if (LoadThroughTempFile(image, size, name, options.temp_directory, &handle, &reason) !=
        Attempt::kLoaded) {
        if (skipped.text[0] != '\0') {
            snprintf(error, kLoadErrorSize, "couldn't load %s: no usable memory file (%s); %s", name,
                     skipped.text, reason.text);
        } else {
            snprintf(error, kLoadErrorSize, "couldn't load %s: %s", name, reason.text);
        }
        return false;
    }
    library->handle = handle;
    library->source = LibrarySource::kTempFile;
    return true;
}

}  // namespace varnex
