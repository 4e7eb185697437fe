// What a kit's payload database holds, for everything that reads or writes
// it: the boot (which needs only dirs!0.files name/size/contents), the kit's
// filesystem and varnex-wrap.
//
//   dirs    one row per directory; row 0 is the kit's top, every other row
//           names its parent row, which precedes it (kDeletedParent: a
//           directory deleted by a filesystem driver, to be ignored)
//     name    directory name (row 0: any)
//     parent  parent row, -1 for row 0
//     date    modification time, seconds since the epoch       (extra)
//     mode    permission bits (st_mode & 07777)                 (extra)
//     files   the directory's files:
//       name      file name
//       size      length before compression
//       date      modification time, seconds since the epoch
//       contents  the bytes, compressed (zlib format) exactly when their
//                 stored length differs from size
//       mode      permission bits (st_mode & 07777)             (extra)
//       crc       CRC-32 (zlib's crc32) of the uncompressed bytes,
//                 as a signed 32-bit integer                    (extra)
//       sum       CRC-32 of the row (ext/payload/payload_rows.h)  (extra)
//       restarts  for a compressed file of more than one chunk,
//                 where each chunk's data starts, so that a reader
//                 can inflate from any chunk on: 32-bit unsigned
//                 little-endian numbers, the chunk length (bytes
//                 of contents; the last chunk may be shorter), then
//                 the offset in contents' stored bytes of each
//                 chunk after the first (the first starts after
//                 the 2-byte zlib header). Each chunk's data
//                 depends on nothing before it and ends on a byte
//                 boundary (a full flush). Empty for other files.
//                 Not covered by sum: a wrong offset makes its
//                 chunk fail to inflate, and the contents' crc is
//                 still checked when a file is read through. (extra)
//     sum     CRC-32 of the row; row 0's also covers the layout  (extra)
//
// The extra properties come after the ones kits have always had. Kits made
// before they existed lack them: readers look every extra property up by
// name and fall back to kDefaultDirMode/kDefaultFileMode, a directory date
// of 0 and "no checksum". Which of them a kit has is told by its layout
// text, which must be one that varnex-wrap has written (kKnownLayouts): a
// changed byte in a property's name or type is damage, never a kit of an
// older kind.
#pragma once

#include <cstdint>

namespace payload {

// Layout of the "dirs" view as varnex-wrap writes it (M written as B).
inline constexpr char kDirsLayout[] =
    "name:S,parent:I,date:I,mode:I,files[name:S,size:I,date:I,contents:B,mode:I,crc:I,sum:I,restarts:B],sum:I";

// Every layout of the "dirs" view that a kit can have, as the database
// stores it: the kits of before varnex-wrap, then each that varnex-wrap
// has written. Nothing else is read.
struct KnownLayout {
    const char *text;
    bool crcs;  // files carry crc
    bool sums;  // every row carries its sum
};
inline constexpr KnownLayout kKnownLayouts[] = {
    {"name:S,parent:I,files[name:S,size:I,date:I,contents:B]", false, false},
    {"name:S,parent:I,date:I,mode:I,files[name:S,size:I,date:I,contents:B,mode:I,crc:I]", true, false},
    {"name:S,parent:I,date:I,mode:I,files[name:S,size:I,date:I,contents:B,mode:I,crc:I,sum:I],sum:I", true, true},
    {kDirsLayout, true, true},
};

inline constexpr char kDirsView[] = "dirs";
inline constexpr char kFilesProp[] = "files";
inline constexpr char kNameProp[] = "name";
inline constexpr char kParentProp[] = "parent";
inline constexpr char kSizeProp[] = "size";
inline constexpr char kDateProp[] = "date";
inline constexpr char kContentsProp[] = "contents";
inline constexpr char kModeProp[] = "mode";
inline constexpr char kCrcProp[] = "crc";
inline constexpr char kSumProp[] = "sum";
inline constexpr char kRestartsProp[] = "restarts";

inline constexpr int32_t kDeletedParent = -99;

// Folder of the kit (from its top) holding the shared libraries that bundled
// binary extensions need, each under its soname (libsqlite3.so.0). A library
// loaded from the kit finds what it needs in its own folder first, then here.
inline constexpr char kSharedLibraryFolder[] = "lib/shlib";

// Modes of entries in kits made without the mode property.
inline constexpr int32_t kDefaultDirMode = 0755;
inline constexpr int32_t kDefaultFileMode = 0644;

}  // namespace payload
