/*
 * Checks that a file is a runtime with no payload and returns its length, and copies a chosen
 * number of leading bytes of a file to an OutputFile. RuntimeLength reads the whole file into
 * memory and tests it for three things: the ELF magic at the start, the kRuntimeMark bytes
 * somewhere inside, and a zero ComputeTailOffset. CopyPrefix streams the bytes in fixed-size
 * chunks and stops at the first read or write failure.
 */
#include "tools/wrap/runtime_prefix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "storage/runtime_mark.h"
#include "storage/tail_offset.h"
#include "storage/whole_io.h"

int64_t RuntimeLength(const std::string &path, std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        *error = "cannot read the runtime " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    // Runtimes are a few megabytes; anything far larger is something else.
    std::vector<char> bytes(S_ISREG(info.st_mode) ? size_t(std::min<off_t>(info.st_size, 256 << 20)) : 0);
    size_t got = 0;
    const bool read = ReadFully(fd, bytes.data(), bytes.size(), &got);
    if (!read || got != bytes.size()) {
        *error = "cannot read the runtime " + path + ": " + (read ? "it became shorter" : std::strerror(errno));
        close(fd);
        return -1;
    }
    close(fd);
    static const char kElf[] =
        "\x7f"
        "ELF";
    // The file is rejected if any of these hold: it is shorter than the magic, it changed size
    // since fstat, the magic is absent, or kRuntimeMark appears nowhere in the bytes.
    if (bytes.size() < 4 || off_t(bytes.size()) != info.st_size || std::memcmp(bytes.data(), kElf, 4) != 0 ||
        std::search(bytes.begin(), bytes.end(), kRuntimeMark.begin(), kRuntimeMark.end()) == bytes.end()) {
        *error = path + " is not a varnex runtime (a kit made with it could not start)";
        return -1;
    }
    FILE *file = std::fopen(path.c_str(), "rb");
    // A file that cannot be reopened counts as tail 0 and passes. Any nonzero tail is taken as a
    // payload already appended.
    const int32_t tail = file == nullptr ? 0 : ComputeTailOffset(file);
    if (file != nullptr) std::fclose(file);
    if (tail != 0) {
        *error = path + " already carries a payload; give it with --base";
        return -1;
    }
    return int64_t(bytes.size());
}

bool CopyPrefix(OutputFile *out, const std::string &path, int64_t length, std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> buffer(1 << 20);
    int64_t left = length;
    bool ok = true;
    while (ok && left > 0) {
        // The file is read in chunks of at most 1 MiB. A length of 2.5 MiB reads 1, 1 and then 0.5
        // MiB. A length of 0 reads nothing and returns true. A file shorter than length fails with
        // "it became shorter".
        const size_t want = size_t(std::min<int64_t>(left, int64_t(buffer.size())));
        size_t got = 0;
        const bool read = ReadFully(fd, buffer.data(), want, &got);
        if (!read || got != want) {
            *error = "cannot read " + path + ": " + (read ? "it became shorter" : std::strerror(errno));
            ok = false;
        } else if (!out->Write(buffer.data(), got)) {
            *error = out->error();
            ok = false;
        } else {
            left -= int64_t(got);
        }
    }
    close(fd);
    return ok;
}
