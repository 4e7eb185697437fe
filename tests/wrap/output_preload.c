/* Preloaded into varnex-wrap by the tests: watches the temporary file that
 * becomes the output (the one mkostemp makes). With $OUTPUT_LOG set, every
 * operation on it is appended to that file, one a line: "write", "truncate",
 * "sync", "close", "rename" (of it onto the target), and "dirsync" for a
 * sync of a directory. With $OUTPUT_SPARSE set, blocks of zeros written to
 * it become holes, so that a test can write a kit of gigabytes without the
 * disk space (the file reads the same). */
#define _GNU_SOURCE
/* Each function is interposed under both of its names: the build's 64-bit
 * file offsets make the program call the ...64 ones. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int outputFd = -1;
static char outputPath[4096];
static int dirFds[16];
static int dirCount;

static void Log(const char *what) {
    const char *log = getenv("OUTPUT_LOG");
    if (log == NULL) return;
    FILE *f = fopen(log, "a");
    if (f == NULL) return;
    fprintf(f, "%s\n", what);
    fclose(f);
}

static int Watched(int fd) {
    return fd >= 0 && fd == outputFd;
}

static int Track(int fd, const char *path) {
    if (fd >= 0 && strlen(path) < sizeof outputPath) {
        outputFd = fd;
        strcpy(outputPath, path);
    }
    return fd;
}

int mkostemp(char *path, int flags) {
    int (*real)(char *, int) = (int (*)(char *, int))dlsym(RTLD_NEXT, "mkostemp");
    return Track(real(path, flags), path);
}

int mkostemp64(char *path, int flags) {
    int (*real)(char *, int) = (int (*)(char *, int))dlsym(RTLD_NEXT, "mkostemp64");
    return Track(real(path, flags), path);
}

/* Directories opened (to be synced). */
static int OpenFile(const char *name, const char *path, int flags, va_list ap) {
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, name);
    int fd = real(path, flags, mode);
    if (fd >= 0 && (flags & O_DIRECTORY) && dirCount < 16) dirFds[dirCount++] = fd;
    return fd;
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = OpenFile("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = OpenFile("open64", path, flags, ap);
    va_end(ap);
    return fd;
}

static int AllZero(const void *data, size_t length) {
    const unsigned char *p = data;
    return p[0] == 0 && memcmp(p, p + 1, length - 1) == 0;
}

ssize_t write(int fd, const void *data, size_t length) {
    ssize_t (*real)(int, const void *, size_t) =
        (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (!Watched(fd)) return real(fd, data, length);
    Log("write");
    if (getenv("OUTPUT_SPARSE") != NULL && length > 0 && AllZero(data, length)) {
        off64_t end = lseek64(fd, (off64_t)length, SEEK_CUR);
        struct stat64 info;
        if (end < 0 || fstat64(fd, &info) != 0) return -1;
        if (end > info.st_size && ftruncate64(fd, end) != 0) return -1;
        return (ssize_t)length;
    }
    return real(fd, data, length);
}

static ssize_t PositionedWrite(const char *name, int fd, const void *data, size_t length, off64_t at) {
    ssize_t (*real)(int, const void *, size_t, off64_t) =
        (ssize_t (*)(int, const void *, size_t, off64_t))dlsym(RTLD_NEXT, name);
    if (Watched(fd)) Log("write");
    return real(fd, data, length, at);
}

ssize_t pwrite(int fd, const void *data, size_t length, off_t at) {
    return PositionedWrite("pwrite", fd, data, length, at);
}

ssize_t pwrite64(int fd, const void *data, size_t length, off64_t at) {
    return PositionedWrite("pwrite64", fd, data, length, at);
}

static int Truncate(const char *name, int fd, off64_t length) {
    int (*real)(int, off64_t) = (int (*)(int, off64_t))dlsym(RTLD_NEXT, name);
    if (Watched(fd)) Log("truncate");
    return real(fd, length);
}

int ftruncate(int fd, off_t length) {
    return Truncate("ftruncate", fd, length);
}

int ftruncate64(int fd, off64_t length) {
    return Truncate("ftruncate64", fd, length);
}

static int Sync(const char *name, int fd) {
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, name);
    int result = real(fd);
    if (Watched(fd)) Log("sync");
    for (int i = 0; i < dirCount; ++i) {
        if (dirFds[i] == fd) Log("dirsync");
    }
    return result;
}

int fsync(int fd) {
    return Sync("fsync", fd);
}

int fdatasync(int fd) {
    return Sync("fdatasync", fd);
}

int close(int fd) {
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (Watched(fd)) {
        Log("close");
        outputFd = -1;
    }
    for (int i = 0; i < dirCount; ++i) {
        if (dirFds[i] == fd) dirFds[i--] = dirFds[--dirCount];
    }
    return real(fd);
}

int rename(const char *from, const char *to) {
    int (*real)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    int result = real(from, to);
    if (result == 0 && outputPath[0] != '\0' && strcmp(from, outputPath) == 0) Log("rename");
    return result;
}
