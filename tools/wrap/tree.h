// The file tree that goes into a kit's payload database, merged from the
// files of a base kit and those of the host's application folder. Names are
// kept in byte order (std::map), so a kit's layout never depends on the
// order in which a directory happens to list its entries.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "storage/payload_layout.h"

struct ChunkTask;

struct TreeFile {
    int32_t date = 0;  // modification time, seconds since the epoch
    int32_t mode = payload::kDefaultFileMode;

    // A file of the host: read and compressed while the kit is written.
    std::string hostPath;  // empty for a file taken from a kit
    int64_t hostSize = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool uncompressed = false;  // stored as it is even where compressing would make it smaller
    // The bytes of a small host file, kept by its first reader (the package
    // resolver reads every script) so that the ELF check and the builder
    // need not open it again: per file that was two opens of three. Read
    // from the file of the scanned identity and size; null when not kept.
    // Filling it changes no content, hence mutable.
    mutable std::shared_ptr<const std::string> hostBytes;
    // Their compression, started as soon as they were read (on other cores,
    // while the scan and the package resolver go on); the builder takes it.
    mutable std::shared_ptr<ChunkTask> hostDeflate;

    // A file taken from a kit: its bytes as stored there.
    int32_t size = 0;      // length before compression
    uint32_t crc = 0;      // CRC-32 of the uncompressed bytes
    bool crcKnown = true;  // false for kits made before checksums were stored
    std::string_view stored;
    std::string_view restarts;  // its restart table there, which the stored bytes keep valid
    // Bytes made by varnex-wrap itself (a rewritten package index): stored
    // views them, uncompressed.
    std::shared_ptr<const std::string> made;

    bool FromHost() const { return !hostPath.empty(); }
};

struct TreeDir {
    int32_t date = 0;
    int32_t mode = payload::kDefaultDirMode;
    std::map<std::string, TreeDir> dirs;
    std::map<std::string, TreeFile> files;
};
