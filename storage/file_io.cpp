#include "storage/file_io.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/whole_io.h"

FileIO *FileIO::Posix() {
    static PosixFileIO io;
    return &io;
}

FILE *PosixFileIO::Open(const char *name, const char *mode) {
    // "e": the descriptor is opened close-on-exec (O_CLOEXEC), with no
    // window for a child started meanwhile and no fcntl call.
    char closeOnExec[8];
    snprintf(closeOnExec, sizeof closeOnExec, "%se", mode);
    FILE *file = fopen(name, closeOnExec);
    if (file != nullptr) {
        // Unbuffered: every read and write after the marker search goes to
        // the descriptor at an absolute offset, and the search's reads then
        // reach the file as they are asked for, one call each, instead of
        // being split around a 4 KB buffer that is then filled past the
        // window's end.
        setvbuf(file, nullptr, _IONBF, 0);
    }
    return file;
}

void PosixFileIO::Close(FILE *file) {
    fclose(file);
}

int64_t PosixFileIO::Size(FILE *file) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0) {
        return -1;
    }
    return st.st_size;
}

int64_t PosixFileIO::Read(FILE *file, int64_t pos, void *buf, int64_t len) {
    size_t got = 0;
    if (!PreadFully(fileno(file), buf, size_t(len), pos, &got)) return -1;
    return int64_t(got);
}

bool PosixFileIO::Write(FILE *file, int64_t pos, const void *buf, int64_t len) {
    return PwriteFully(fileno(file), buf, size_t(len), pos);
}

bool PosixFileIO::Sync(FILE *file) {
    return fflush(file) == 0 && fsync(fileno(file)) == 0;
}

bool PosixFileIO::Truncate(FILE *file, int64_t size) {
    return ftruncate(fileno(file), size) == 0;
}

const uint8_t *PosixFileIO::Map(FILE *file, int64_t len) {
    void *addr = mmap(nullptr, len, PROT_READ, MAP_SHARED, fileno(file), 0);
    return addr == MAP_FAILED ? nullptr : static_cast<const uint8_t *>(addr);
}

void PosixFileIO::Unmap(const uint8_t *addr, int64_t len) {
    munmap(const_cast<uint8_t *>(addr), len);
}
