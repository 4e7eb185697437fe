#include "tools/wrap/kit_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "mk/mk.h"

const char kKitLayout[] = "name:S,parent:I,files[name:S,size:I,date:I,contents:B]";

namespace {

enum DirsProp { kDirName, kDirParent, kDirFiles };
enum FilesProp { kFileName, kFileSize, kFileDate, kFileContents };

// The parent value of directories that the filesystem driver has deleted.
constexpr int32_t kDeletedParent = -99;

bool ReadHostFile(const std::string &path, std::string *data, std::string *error) {
    FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        data->append(buffer, n);
    }
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) {
        *error = "cannot read " + path;
        return false;
    }
    return true;
}

bool AddHostDirectoryAt(const std::string &path, KitDir *dir, std::set<std::pair<dev_t, ino_t>> *seen,
                        std::string *error) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = path + ": not a directory";
        return false;
    }
    const std::pair<dev_t, ino_t> identity{info.st_dev, info.st_ino};
    if (!seen->insert(identity).second) {
        *error = path + ": directory loop";
        return false;
    }
    DIR *handle = opendir(path.c_str());
    if (handle == nullptr) {
        *error = "cannot read directory " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(handle)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(handle);

    for (const std::string &name : names) {
        const std::string child = path + "/" + name;
        if (stat(child.c_str(), &info) != 0) {
            *error = "cannot read " + child + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISDIR(info.st_mode)) {
            if (dir->files.count(name) != 0) {
                *error = child + ": a directory where the kit holds a file";
                return false;
            }
            if (!AddHostDirectoryAt(child, &dir->dirs[name], seen, error)) {
                return false;
            }
        } else if (S_ISREG(info.st_mode)) {
            if (dir->dirs.count(name) != 0) {
                *error = child + ": a file where the kit holds a directory";
                return false;
            }
            if (info.st_size > INT32_MAX / 2) {
                *error = child + ": file too large for a kit";
                return false;
            }
            std::string data;
            if (!ReadHostFile(child, &data, error)) {
                return false;
            }
            const int32_t date = info.st_mtime > INT32_MAX ? INT32_MAX : int32_t(info.st_mtime);
            dir->files[name] = StoredFile(data, date);
        }
    }
    seen->erase(identity);
    return true;
}

// Appends the rows of dir (as row index `row` of dirs) and its descendants
// in breadth-first order, so that every parent precedes its children.
bool AppendDirectories(const KitDir &root, c4_View dirs, std::string *error) {
    std::vector<std::pair<const KitDir *, std::pair<std::string, int32_t>>> queue;
    queue.push_back({&root, {"<root>", -1}});
    for (size_t row = 0; row < queue.size(); ++row) {
        const KitDir *dir = queue[row].first;
        const int index = int(row);
        if (!dirs.InsertRows(index, 1) || !dirs.SetString(index, kDirName, queue[row].second.first) ||
            !dirs.SetInt(index, kDirParent, queue[row].second.second)) {
            *error = "cannot add a directory row";
            return false;
        }
        c4_View files = dirs.GetSubview(index, kDirFiles);
        int fileRow = 0;
        for (const auto &[name, file] : dir->files) {
            if (!files.InsertRows(fileRow, 1) || !files.SetString(fileRow, kFileName, name) ||
                !files.SetInt(fileRow, kFileSize, file.size) ||
                !files.SetInt(fileRow, kFileDate, file.date) ||
                !files.SetBytes(fileRow, kFileContents, file.contents)) {
                *error = "cannot add the file row of " + name;
                return false;
            }
            ++fileRow;
        }
        for (const auto &[name, sub] : dir->dirs) {
            queue.push_back({&sub, {name, index}});
        }
    }
    return true;
}

class StringStream : public c4_Stream {
public:
    explicit StringStream(std::string *out) : out_(out) {}
    int Read(void *, int) override { return -1; }
    bool Write(const void *buf, int len) override {
        out_->append(static_cast<const char *>(buf), size_t(len));
        return true;
    }

private:
    std::string *out_;
};

}  // namespace

KitFile StoredFile(const std::string &data, int32_t date) {
    KitFile file;
    file.size = int32_t(data.size());
    file.date = date;
    uLongf length = compressBound(data.size());
    std::string compressed(length, '\0');
    if (compress2(reinterpret_cast<Bytef *>(compressed.data()), &length,
                  reinterpret_cast<const Bytef *>(data.data()), data.size(), Z_BEST_COMPRESSION) == Z_OK &&
        length < data.size()) {
        // Strictly shorter, so a compressed file never has a stored length
        // equal to its size, which is how readers tell the two forms apart.
        compressed.resize(length);
        file.contents = std::move(compressed);
    } else {
        file.contents = data;
    }
    return file;
}

bool AddHostDirectory(const std::string &path, KitDir *dir, std::string *error) {
    std::set<std::pair<dev_t, ino_t>> seen;
    return AddHostDirectoryAt(path, dir, &seen, error);
}

bool ReadKit(const std::string &path, KitDir *root, int64_t *runtimeLength, std::string *error) {
    c4_Storage storage(path.c_str(), 0);
    if (!storage.IsOpen()) {
        *error = "cannot open " + path;
        return false;
    }
    c4_View dirs = storage.View("dirs");
    if (!dirs.IsValid() || dirs.GetSize() == 0 || storage.Strategy()._tailOffset <= 0) {
        *error = path + ": not a kit (no payload)";
        return false;
    }
    *runtimeLength = storage.Strategy()._baseOffset;

    // Directory rows name their parent row; resolve them into tree nodes.
    const int count = dirs.GetSize();
    std::vector<KitDir *> nodes(size_t(count), nullptr);
    nodes[0] = root;
    for (int row = 1; row < count; ++row) {
        const int32_t parent = dirs.GetInt(row, kDirParent);
        if (parent == kDeletedParent) {
            continue;
        }
        if (parent < 0 || parent >= row || nodes[size_t(parent)] == nullptr) {
            *error = path + ": damaged directory table";
            return false;
        }
        nodes[size_t(row)] = &nodes[size_t(parent)]->dirs[std::string(dirs.GetString(row, kDirName))];
    }
    for (int row = 0; row < count; ++row) {
        if (nodes[size_t(row)] == nullptr) {
            continue;
        }
        c4_View files = dirs.GetSubview(row, kDirFiles);
        for (int f = 0; f < files.GetSize(); ++f) {
            KitFile &file = nodes[size_t(row)]->files[std::string(files.GetString(f, kFileName))];
            file.size = files.GetInt(f, kFileSize);
            file.date = files.GetInt(f, kFileDate);
            file.contents = std::string(files.GetBytes(f, kFileContents));
        }
    }
    if (storage.IsCorrupt()) {
        *error = path + ": damaged payload: " + storage.Error();
        return false;
    }
    return true;
}

bool BuildPayloadImage(const KitDir &root, std::string *image, std::string *error) {
    c4_Storage storage;
    if (!storage.SetStructure("dirs", kKitLayout)) {
        *error = "cannot define the payload layout: " + storage.Error();
        return false;
    }
    if (!AppendDirectories(root, storage.View("dirs"), error)) {
        return false;
    }
    StringStream out(image);
    if (!storage.SaveTo(out)) {
        *error = "cannot write the payload database: " + storage.Error();
        return false;
    }
    return true;
}
