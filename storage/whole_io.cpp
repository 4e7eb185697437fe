/*
 * Each function repeats one call until its bytes are done, asking for at most kMaxCall bytes each
 * time and moving its pointer by what the call returned. Reads stop with success at end of file
 * and leave the count short for the caller to compare; writes only stop early on an error. The
 * positioned forms pass the start offset plus the progress so far and never move the descriptor's
 * own file position.
 */
#include "storage/whole_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

// A single read or write may move at most SSIZE_MAX bytes.
constexpr size_t kMaxCall = SSIZE_MAX;

}  // namespace

bool ReadFully(int fd, void *data, size_t length, size_t *got) {
    char *p = static_cast<char *>(data);
    *got = 0;
    while (*got < length) {
        const ssize_t n = read(fd, p + *got, std::min(length - *got, kMaxCall));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // End of file is a success, with *got below length.
        if (n == 0) break;
        *got += size_t(n);
    }
    return true;
}

bool ReadSizedFile(int fd, int64_t size, std::string *bytes) {
    errno = 0;
    // The request is size + 1 bytes, so size must stay below the limit of both size_t and a single
    // call; a rejection here leaves errno at 0 from the line above.
    if (size < 0 || uint64_t(size) >= std::min<uint64_t>(SIZE_MAX, kMaxCall)) return false;
    bytes->resize(size_t(size) + 1);
    size_t got = 0;
    while (got < bytes->size()) {
        const ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            bytes->clear();
            return false;
        }
        if (n == 0) break;
        got += size_t(n);
        // With size 10, a read of 10 bytes stops here and returns true; if the file grew, an 11th
        // byte arrives, got becomes 11 and the result is false.
        if (got == size_t(size)) break;
    }
    bytes->resize(got);
    if (got == size_t(size)) return true;
    errno = 0;
    return false;
}

bool PreadFully(int fd, void *data, size_t length, int64_t offset, size_t *got) {
    char *p = static_cast<char *>(data);
    *got = 0;
    while (*got < length) {
        const ssize_t n = pread(fd, p + *got, std::min(length - *got, kMaxCall), off_t(offset + int64_t(*got)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        *got += size_t(n);
    }
    return true;
}

bool WriteFully(int fd, const void *data, size_t length, size_t maxPiece) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t n = write(fd, p, std::min({length, maxPiece, kMaxCall}));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        length -= size_t(n);
    }
    return true;
}

bool PwriteFully(int fd, const void *data, size_t length, int64_t offset) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t n = pwrite(fd, p, std::min(length, kMaxCall), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        length -= size_t(n);
        offset += n;
    }
    return true;
}
