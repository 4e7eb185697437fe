// libFuzzer target for kits: the input is a kit's file as the runtime meets
// it, opened through the kit index as a mount does: every directory is
// listed, every path looked up and every file read through the content
// reader, with reads of odd sizes and seeks. The input is tried as it is
// and as the payload of a kit (runtime bytes before it, the payload marker
// after it). Nothing may crash, read out of bounds, hang or allocate
// without bound.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ext/kitfs/content_reader.h"
#include "ext/kitfs/kit_index.h"
#include "storage/payload_marker.h"

namespace {

// The path of a directory from the top ("" for the top).
std::string DirPath(const kitfs::KitIndex &index, int dir) {
    std::string path;
    for (int d = dir; d > 0 && path.size() < 4096; d = index.dir(d).parent) {
        path = index.dir(d).name + (path.empty() ? "" : "/" + path);
    }
    return path;
}

// Reads a file whole in pieces of changing sizes, then again after seeks,
// within a budget of bytes (a damaged file may claim gigabytes).
void ReadFile(const kitfs::KitIndex &index, const kitfs::KitFile &file, int64_t *budget) {
    kitfs::ContentReader reader(index, file);
    char buf[8192];
    int error = 0;
    int size = 1;
    for (;;) {
        int n = reader.Read(buf, size, &error);
        if (n <= 0 || (*budget -= n) <= 0) break;
        size = size * 3 % int(sizeof buf) + 1;
    }
    const int64_t offsets[] = {0, file.size / 2, file.size - 1, file.size + 10};
    for (int64_t at : offsets) {
        if (reader.Seek(at, SEEK_SET, &error) >= 0) reader.Read(buf, 100, &error);
    }
    reader.Seek(-1, SEEK_END, &error);
    reader.Read(buf, sizeof buf, &error);
}

void WalkKit(const char *path) {
    std::string error;
    std::unique_ptr<kitfs::KitIndex> index = kitfs::KitIndex::Open(path, &error);
    if (index == nullptr) return;
    int64_t budget = 4 << 20;
    for (size_t d = 0; d < index->dirCount() && budget > 0; ++d) {
        const std::string dir = DirPath(*index, int(d));
        kitfs::KitNode node;
        index->Lookup(dir, &node);
        const kitfs::KitFiles *files = index->Files(int(d));
        if (files == nullptr) continue;
        for (const kitfs::KitFile &file : files->files) {
            if (index->Lookup(dir.empty() ? file.name : dir + "/" + file.name, &node) && !node.isDir) {
                ReadFile(*index, index->File(node), &budget);
            }
            ReadFile(*index, file, &budget);
            if (budget <= 0) break;
        }
    }
    kitfs::KitNode node;
    index->Lookup("no/such/entry", &node);
}

bool WriteFile(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

std::string ScratchFile() {
    char name[64];
    snprintf(name, sizeof name, "/tmp/kit-fuzz-%d.kit", int(getpid()));
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = ScratchFile();
    const std::string input(reinterpret_cast<const char *>(data), size);
    if (WriteFile(path, input)) WalkKit(path.c_str());
    // As a kit: some bytes of the runtime, the payload, the marker.
    unsigned char marker[kPayloadMarkerSize];
    AssemblePayloadMarker(marker);
    std::string kit(300, '\x7f');
    kit += input;
    kit.append(reinterpret_cast<const char *>(marker), sizeof marker);
    if (WriteFile(path, kit)) WalkKit(path.c_str());
    unlink(path.c_str());
    return 0;
}
