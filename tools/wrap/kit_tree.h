// The file tree of a kit, as its payload database stores it: a "dirs" view
// of directories (each naming its parent row) whose rows hold a "files"
// subview of name, uncompressed size, modification time, contents, mode and
// checksum (kit/payload_layout.h). The contents are kept as stored:
// compressed in the zlib format exactly when the stored length differs from
// the size.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kit/payload_layout.h"

struct KitFile {
    int32_t size = 0;  // length before compression
    int32_t date = 0;  // modification time, seconds since the epoch
    int32_t mode = payload::kDefaultFileMode;
    uint32_t crc = 0;  // CRC-32 of the uncompressed bytes
    std::string contents;
};

struct KitDir {
    int32_t date = 0;
    int32_t mode = payload::kDefaultDirMode;
    std::map<std::string, KitDir> dirs;
    std::map<std::string, KitFile> files;
};

// Adds the host directory path, recursively, to dir; files replace files of
// the same name. Each file is stored compressed when that makes it smaller.
// False with a message on any unreadable entry.
bool AddHostDirectory(const std::string &path, KitDir *dir, std::string *error);

// Reads the payload tree of an existing kit and the length of the runtime in
// front of its payload. False with a message when the file is not a kit.
bool ReadKit(const std::string &path, KitDir *root, int64_t *runtimeLength, std::string *error);

// The payload database image of a tree: a complete database, positions
// relative to its own first byte.
bool BuildPayloadImage(const KitDir &root, std::string *image, std::string *error);

// A file's bytes as the kit stores them: compressed when that is shorter.
KitFile StoredFile(const std::string &data, int32_t date, int32_t mode);
