// Loading a shared library whose bytes have no file of their own: held in
// memory (the filesystem bridge built into the executable), or read from a
// stream (a library inside a kit) straight into the anonymous memory file it
// is loaded from, so that its bytes are held once. Plain C strings only: the
// runtime must not need the C++ library at run time.
#pragma once

#include <dlfcn.h>
#include <sys/types.h>

#include <cstddef>

namespace varnex {

enum class LibrarySource {
    kMemfd,     // an anonymous memory file, opened through its descriptor's path
    kTempFile,  // a private temporary file, unlinked once loaded
};

// Room for any message of the loaders, paths included.
constexpr size_t kLoadErrorSize = 3 * 4096;

struct MemoryLibraryOptions {
    // Where the process's open descriptors appear as paths. When it is missing
    // (no /proc) or an anonymous memory file cannot be mapped executable, the
    // loader falls back to a temporary file.
    const char *fd_directory = "/proc/self/fd";
    bool try_memfd = true;
    // Folder of the temporary file; null means $TMPDIR, or /tmp without it.
    const char *temp_directory = nullptr;
    int dlopen_mode = RTLD_NOW | RTLD_LOCAL;
    // What messages call the library: "couldn't load LABEL: reason"; null
    // means the name given to the loader.
    const char *label = nullptr;
    // Shown in messages in place of the path the library was opened through
    // (a descriptor's or the temporary file's), which means nothing to users.
    const char *shown_path = nullptr;
    // Called with the whole image, mapped read-only and checked, just before
    // dlopen: loads the libraries it needs that the loader would not find.
    // Returns false with a reason in reason[0, kLoadErrorSize) to fail the
    // load.
    bool (*prepare)(void *context, const unsigned char *image, size_t size, char *reason) = nullptr;
    void *prepare_context = nullptr;
};

struct LoadedLibrary {
    void *handle = nullptr;  // from dlopen
    LibrarySource source = LibrarySource::kMemfd;
};

// The bytes of a library, in order: read fills buffer[0, capacity) and
// returns how many it wrote, 0 at the end, or -1 with *error_number set.
struct LibraryReader {
    ssize_t (*read)(void *context, char *buffer, size_t capacity, int *error_number);
    void *context;
};

// Loads the library that reader yields with dlopen (options.dlopen_mode).
// `name` names the memory file (and the library in messages unless
// options.label does). Returns true with *library filled, or false with a
// message in error[0, kLoadErrorSize). Every descriptor it opens is
// close-on-exec and closed before it returns; no file is left on disk
// either way.
bool LoadLibraryFromReader(const LibraryReader &reader, const char *name, const MemoryLibraryOptions &options,
                           LoadedLibrary *library, char *error);

// The same for the image image[0, size).
bool LoadLibraryFromMemory(const void *image, size_t size, const char *name,
                           const MemoryLibraryOptions &options, LoadedLibrary *library, char *error);

// Calls visit(context, soname) for each library that an image of this
// process's class names as needed (DT_NEEDED), in order, until visit
// returns false; images of another class name none. Returns false when
// visit did, or when the image is damaged (its headers, dynamic section or
// names lie outside it). Reads nothing outside image[0, size).
bool ForEachNeededLibrary(const unsigned char *image, size_t size,
                          bool (*visit)(void *context, const char *soname), void *context);

}  // namespace varnex
