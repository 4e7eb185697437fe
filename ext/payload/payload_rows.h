// Reading the rows of a kit's payload database, for every reader of it
// (the kit's filesystem and varnex-wrap's list, extract and verify): one
// place that fetches each field, checks it and checks the row's sum, so
// that what one reader accepts the other reads the same way.
//
// Design notes:
// 1. A row's sum is the CRC-32 of its place and its fields: for a files row
//    the row of its directory, its index and the number of rows in its view;
//    for a dirs row its index and the number of dirs rows, and for row 0 the
//    layout text. A changed byte in a field, a row count or a subview's
//    reference therefore shows in the row that a reader reads, without
//    reading the others: a reader that reads one directory's files checks
//    exactly what it reads.
// 2. The sums cover the fields as they are read (sizes and dates as 64-bit
//    numbers, names as the bytes used), never as stored, so that a value
//    read in another width or type cannot pass.
// 3. Contents are covered by the file's crc, which its row's sum covers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/payload_layout.h"
#include "mk/mk.h"

namespace payload {

struct DirRow {
    std::string name;  // checked for rows after 0
    int32_t parent = -1;
    int64_t date = 0;
    int32_t mode = kDefaultDirMode;
};

struct FileRow {
    std::string name;
    int64_t size = 0;  // 0 to kMaxFileSize
    int64_t date = 0;
    int32_t mode = kDefaultFileMode;
    bool hasCrc = false;
    uint32_t crc = 0;
};

// Largest size of a file in a kit: the database's values are below 2 GB.
inline constexpr int64_t kMaxFileSize = INT32_MAX;

// The dirs view of a payload database and its layout.
class Rows {
public:
    // Checks the layout and finds the properties. False with the reason
    // when the database has no dirs view or an unknown layout.
    bool Open(c4_Storage &storage, std::string *why);

    int dirCount() const { return dirs_.GetSize(); }
    // Whether files carry crcs, and whether rows carry sums (the layouts
    // of kits made before them lack them).
    bool crcs() const { return layout_->crcs; }
    bool sums() const { return layout_->sums; }

    // What is wrong with a row: nothing, its name (unsafe: it could name a
    // place outside the tree), or its other fields (damaged).
    enum Problem { kSound, kUnsafeName, kDamaged };

    // The fields of a dirs row, its name checked (rows after 0), and the
    // reason when there is a problem.
    Problem Dir(int row, DirRow *dir, std::string *why) const;

    // The files view of a dirs row and the fields of one of its rows, with
    // the name and the size checked.
    c4_View Files(int dirRow) const;
    Problem File(const c4_View &files, int dirRow, int index, FileRow *file, std::string *why) const;
    // Property index of contents in a files view (found by name), or -1.
    int ContentsProperty(const c4_View &files) const { return files.FindProperty(kContentsProp); }

    // The sums varnex-wrap stores.
    static uint32_t DirSum(int row, int rows, const DirRow &dir, std::string_view layout);
    static uint32_t FileSum(int dirRow, int index, int rows, const FileRow &file);

private:
    c4_View dirs_;
    const KnownLayout *layout_ = nullptr;
    int name_ = -1, parent_ = -1, date_ = -1, mode_ = -1, files_ = -1, sum_ = -1;
    int fileName_ = -1, fileSize_ = -1, fileDate_ = -1, fileMode_ = -1, fileCrc_ = -1, fileSum_ = -1;
};

// Why a name cannot be one entry of a directory, or null.
const char *BadName(std::string_view name);

// A name that can be shown on a terminal: control characters (C0 and C1),
// bytes that are not UTF-8 and that a terminal would take for controls,
// and backslashes written as escapes.
std::string Printable(std::string_view name);

}  // namespace payload
