// Reading an application folder of the host into the kit's file tree:
// which entries go in (exclusions, symbolic links, special files, the
// output itself) and with which dates and modes. File contents are read
// later, while the kit is written.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/wrap/tree.h"

// Reads the small files of a scan elsewhere (on other threads, while the
// scan goes on).
class SmallFileReader {
public:
    virtual ~SmallFileReader() = default;
    // Takes a small file, open as fd, to read it whole and close it.
    virtual void Take(const TreeFile &file, int fd) = 0;
    // Waits for the files taken; their bytes are then in hostBytes (none
    // where a read failed: a later read by path says why).
    virtual void Finish() = 0;
};

struct ScanOptions {
    // Glob patterns: one without a slash matches an entry's name at any
    // depth, one with a slash the whole path relative to the folder.
    std::vector<std::string> excludes;
    // Files to store as they are, never compressed (same kind of patterns).
    std::vector<std::string> uncompressed;
    // Take in what symbolic links point to outside the folder.
    bool followOutside = false;
    // The output file, left out when it lies inside the folder and holds a
    // kit (a previous wrap).
    std::string output;
    // For a tree a kit is made of: small files are opened as they are found
    // (through their directory, with fewer calls than a later read by path
    // takes) and their bytes kept in hostBytes, read here or by reader.
    bool keepSmallFiles = false;
    SmallFileReader *reader = nullptr;
};

// Adds the folder's entries to root, recursively; files replace files of
// the same name, directories merge. Notes (entries left out, and why) are
// added to notes. False with a message naming the entry and the reason.
bool ScanFolder(const std::string &folder, const ScanOptions &options, TreeDir *root,
                std::vector<std::string> *notes, std::string *error);

// A single file of the host (symbolic links followed), as ScanFolder would
// take it. False with a message naming path.
bool ScanFile(const std::string &path, TreeFile *file, std::string *error);

// The bytes of a host file of the tree; null when the file cannot be read
// or is no longer the one scanned (another file, another size). Small files
// are kept in file.hostBytes for later readers, up to a bound on all bytes
// kept.
std::shared_ptr<const std::string> ReadHostBytes(const TreeFile &file);

// Whether the relative path (or its name) matches one of the patterns.
bool MatchesAny(const std::vector<std::string> &patterns, const std::string &relative,
                const std::string &name);
