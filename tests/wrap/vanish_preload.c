/* Preloaded into varnex-wrap by the tests: when the program first opens a
 * file whose path ends with $VANISH_WHEN, something happens first, at that
 * chosen moment between the scan of a folder and the reading of its
 * contents: $VANISH_ACTION "unlink" (the default) removes the file
 * $VANISH_FILE, "truncate" empties it, "replace" puts a new file of the
 * same contents in its place, "term" sends the program SIGTERM. */
#define _GNU_SOURCE
/* open and open64 are interposed as the two functions they are: the
 * build's 64-bit file offsets would make open a second name of open64. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void MaybeVanish(const char *path) {
    const char *when = getenv("VANISH_WHEN");
    const char *file = getenv("VANISH_FILE");
    if (when == NULL || file == NULL || path == NULL) return;
    size_t a = strlen(path), b = strlen(when);
    if (a < b || strcmp(path + a - b, when) != 0) return;
    /* Once only: varnex-wrap opens a file more than once (its scripts are
     * read for the packages they require, then for the kit), and a second
     * replacement can give the new file the inode number that the first
     * one freed, the one varnex-wrap saw when it scanned the folder. */
    static int done;
    if (done) return;
    done = 1;
    const char *action = getenv("VANISH_ACTION");
    if (action == NULL || strcmp(action, "unlink") == 0) {
        unlink(file);
    } else if (strcmp(action, "truncate") == 0) {
        truncate(file, 0);
    } else if (strcmp(action, "replace") == 0) {
        char buffer[4096];
        FILE *in = fopen(file, "rb");
        size_t n = in == NULL ? 0 : fread(buffer, 1, sizeof buffer, in);
        if (in != NULL) fclose(in);
        /* Written aside first, so that the new file is another inode. */
        char aside[4096];
        snprintf(aside, sizeof aside, "%s.new", file);
        FILE *out = fopen(aside, "wb");
        if (out != NULL) {
            fwrite(buffer, 1, n, out);
            fclose(out);
            rename(aside, file);
        }
    } else if (strcmp(action, "term") == 0) {
        kill(getpid(), SIGTERM);
    }
}

typedef int (*OpenFn)(const char *, int, ...);

static int Forward(const char *name, const char *path, int flags, va_list ap) {
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    MaybeVanish(path);
    OpenFn real = (OpenFn)dlsym(RTLD_NEXT, name);
    return real(path, flags, mode);
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = Forward("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = Forward("open64", path, flags, ap);
    va_end(ap);
    return fd;
}
