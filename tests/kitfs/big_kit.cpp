// Adds a big tree to a kit made by varnex-wrap, through the engine (making
// the same tree of real files and wrapping it would take minutes):
//
//     kitfs_big_kit KIT DIRS FILES
//
// adds the folder "big" to the kit's top with DIRS folders under it (the
// first 100 in "big", each later one in an earlier one, so that the tree is
// both wide and deep), and spreads FILES one-byte files ("x", with their
// checksum) over "big" and its folders. Every row gets its sum.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ext/payload/payload_rows.h"
#include "mk/mk.h"
#include "storage/payload_layout.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s KIT DIRS FILES\n", argv[0]);
        return 2;
    }
    const int dirs = atoi(argv[2]);
    const int files = atoi(argv[3]);
    c4_Storage storage(argv[1], 1);
    c4_View dirView = storage.View(payload::kDirsView);
    if (!storage.IsOpen() || !dirView.IsValid()) {
        fprintf(stderr, "%s: no kit payload\n", argv[1]);
        return 1;
    }
    const int dName = dirView.FindProperty(payload::kNameProp);
    const int dParent = dirView.FindProperty(payload::kParentProp);
    const int dMode = dirView.FindProperty(payload::kModeProp);
    const int dFiles = dirView.FindProperty(payload::kFilesProp);
    const int dDate = dirView.FindProperty(payload::kDateProp);
    const int dSum = dirView.FindProperty(payload::kSumProp);

    const int top = dirView.GetSize();
    dirView.InsertRows(top, dirs + 1);
    for (int d = 0; d <= dirs; ++d) {
        const int row = top + d;
        const int parent = d == 0 ? 0 : d <= 100 ? top : top + 1 + (d - 101) / 10;
        dirView.SetString(row, dName, d == 0 ? "big" : "d" + std::to_string(d));
        dirView.SetInt(row, dParent, parent);
        dirView.SetInt(row, dMode, 0755);
    }
    // A dirs row's sum covers the number of rows: every row gets a new one.
    const int rows = dirView.GetSize();
    for (int row = 0; row < rows; ++row) {
        payload::DirRow dir;
        dir.name = std::string(dirView.GetString(row, dName));
        dir.parent = dirView.GetInt(row, dParent);
        dir.date = dirView.GetLong(row, dDate);
        dir.mode = dirView.GetInt(row, dMode);
        dirView.SetInt(row, dSum, int32_t(payload::Rows::DirSum(row, rows, dir, payload::kDirsLayout)));
    }
    // crc32("x") as the signed value the payload stores.
    const int32_t crcOfX = int32_t(0x8CDC1683u);
    for (int d = 0; d <= dirs; ++d) {
        // Changed rows are held until they are committed: commit now and
        // then, so that this takes little memory however big the tree.
        if (d % 25000 == 0 && !storage.Commit()) break;
        const int count = files / (dirs + 1) + (d < files % (dirs + 1) ? 1 : 0);
        c4_View fileView = dirView.GetSubview(top + d, dFiles);
        const int fName = fileView.FindProperty(payload::kNameProp);
        const int fSize = fileView.FindProperty(payload::kSizeProp);
        const int fContents = fileView.FindProperty(payload::kContentsProp);
        const int fMode = fileView.FindProperty(payload::kModeProp);
        const int fCrc = fileView.FindProperty(payload::kCrcProp);
        const int fSum = fileView.FindProperty(payload::kSumProp);
        fileView.InsertRows(0, count);
        for (int f = 0; f < count; ++f) {
            payload::FileRow file;
            file.name = "f" + std::to_string(f);
            file.size = 1;
            file.mode = 0644;
            file.hasCrc = true;
            file.crc = uint32_t(crcOfX);
            fileView.SetString(f, fName, file.name);
            fileView.SetInt(f, fSize, 1);
            fileView.SetBytes(f, fContents, "x");
            fileView.SetInt(f, fMode, 0644);
            fileView.SetInt(f, fCrc, crcOfX);
            fileView.SetInt(f, fSum, int32_t(payload::Rows::FileSum(top + d, f, count, file)));
        }
    }
    if (!storage.Commit() || storage.IsCorrupt()) {
        fprintf(stderr, "%s: commit failed: %s\n", argv[1], storage.Error().c_str());
        return 1;
    }
    return 0;
}
