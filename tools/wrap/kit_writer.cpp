/*
 * Writes a kit through one temporary file beside the output: first the runtime's first
 * runtimeLength bytes, then the payload image, then the marker. The file is then made executable,
 * synced, closed and renamed over the output. Any failure removes the temporary file instead.
 */
#include "tools/wrap/kit_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "storage/payload_marker.h"
#include "storage/tail_offset.h"

namespace {

// Repeats partial writes and writes interrupted by a signal until all length bytes are out. Any
// other error returns false, with errno left for the caller's message.
bool WriteAll(int fd, const void *data, size_t length) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        length -= size_t(n);
    }
    return true;
}

// Copies exactly length bytes from the start of path, at most 64 KiB per read: a length of 100000
// takes reads of 65536 and 34464 bytes. Reaching the end early is an error, so a runtime shorter
// than the recorded length is refused.
bool CopyPrefix(int out, const std::string &path, int64_t length, std::string *error) {
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    int64_t left = length;
    bool ok = true;
    while (ok && left > 0) {
        const ssize_t n = read(in, buffer.data(), size_t(std::min<int64_t>(left, int64_t(buffer.size()))));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "cannot read " + path +
                     (n == 0 ? ": file is shorter than expected" : ": " + std::string(std::strerror(errno)));
            ok = false;
        } else if (!WriteAll(out, buffer.data(), size_t(n))) {
            *error = std::string("cannot write: ") + std::strerror(errno);
            ok = false;
        } else {
            left -= n;
        }
    }
    close(in);
    return ok;
}

}  // namespace

bool WriteKitExecutable(const std::string &output, const std::string &runtimePath, int64_t runtimeLength,
                        const std::string &image, std::string *error) {
    // Keeps the length, cast to int32_t for FindPattern below, in range.
    if (image.size() > size_t(INT32_MAX)) {
        *error = "the payload would exceed 2 GB";
        return false;
    }
    // The temporary name lies in the output's directory, so the final rename stays on one file
    // system and replaces the output in one step.
    std::string temp = output + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot create " + output + ": " + std::strerror(errno);
        return false;
    }
    unsigned char marker[kPayloadMarkerSize];
    AssemblePayloadMarker(marker);
    // The runtime finds its payload by the marker nearest the end; a copy
    // inside the payload (an application file holding those bytes) could be
    // taken for it.
    if (FindPattern(reinterpret_cast<const unsigned char *>(image.data()), int32_t(image.size()), marker,
                    kPayloadMarkerSize) >= 0) {
        // The marker bytes are cleared on every path once they have been assembled.
        std::memset(marker, 0, sizeof marker);
        close(fd);
        unlink(temp.c_str());
        *error = "the application's files hold the payload marker bytes, which a kit may not contain";
        return false;
    }
    // The marker goes last, so it is the bytes nearest the end. fchmod sets 0755 without regard to
    // the umask, and fsync puts the contents on disk before the name appears.
    bool ok = CopyPrefix(fd, runtimePath, runtimeLength, error);
    if (ok && !(WriteAll(fd, image.data(), image.size()) && WriteAll(fd, marker, sizeof marker) &&
                fchmod(fd, 0755) == 0 && fsync(fd) == 0)) {
        *error = "cannot write " + output + ": " + std::strerror(errno);
        ok = false;
    }
    std::memset(marker, 0, sizeof marker);
    // A close error is reported only when nothing failed earlier, so the first message is kept.
    if (close(fd) != 0 && ok) {
        *error = "cannot write " + output + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok && rename(temp.c_str(), output.c_str()) != 0) {
        *error = "cannot create " + output + ": " + std::strerror(errno);
        ok = false;
    }
    // After a successful rename the temporary name no longer exists, so it is removed only on
    // failure.
    if (!ok) {
        unlink(temp.c_str());
    }
    return ok;
}
