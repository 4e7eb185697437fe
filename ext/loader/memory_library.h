// Loading a shared library whose bytes are held in memory, for libraries that
// travel inside the executable instead of beside it. Plain C strings only:
// the runtime must not need the C++ library at run time.
#pragma once

#include <cstddef>

namespace varnex {

enum class LibrarySource {
    kMemfd,     // an anonymous memory file, opened through its descriptor's path
    kTempFile,  // a private temporary file, unlinked once loaded
};

struct MemoryLibraryOptions {
    // Where the process's open descriptors appear as paths. When it is missing
    // (no /proc) or an anonymous memory file cannot be mapped executable, the
    // loader falls back to a temporary file.
    const char *fd_directory = "/proc/self/fd";
    bool try_memfd = true;
    // Folder of the temporary file; null means $TMPDIR, or /tmp without it.
    const char *temp_directory = nullptr;
};

struct LoadedLibrary {
    void *handle = nullptr;  // from dlopen; the library stays loaded for good
    LibrarySource source = LibrarySource::kMemfd;
};

// Room for any message of LoadLibraryFromMemory, paths included.
constexpr size_t kLoadErrorSize = 3 * 4096;

// Loads the shared library image[0, size) with dlopen (RTLD_NOW | RTLD_LOCAL).
// `name` labels the library in error messages and in the memory file's name.
// Returns true with *library filled, or false with a message in
// error[0, kLoadErrorSize). Every descriptor it opens is close-on-exec and
// closed before it returns; no file is left on disk either way.
bool LoadLibraryFromMemory(const void *image, size_t size, const char *name,
                           const MemoryLibraryOptions &options, LoadedLibrary *library, char *error);

}  // namespace varnex
