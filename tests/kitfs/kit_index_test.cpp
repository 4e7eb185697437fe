// The kit index reads a directory's files at its first use: many threads
// looking up and reading files at once, and a kit file that changes after
// the mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ext/kitfs/content_reader.h"
#include "ext/kitfs/kit_index.h"
#include "ext/payload/payload_rows.h"
#include "mk/mk.h"
#include "storage/payload_layout.h"

namespace {

using kitfs::ContentReader;
using kitfs::KitIndex;
using kitfs::KitNode;

constexpr int kDirs = 12;
constexpr int kFiles = 25;

// About 60 KB in all, so that the payload spans many pages.
std::string Contents(int dir, int file) {
    std::string line = "contents of d" + std::to_string(dir) + "/f" + std::to_string(file) + "\n";
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += line;
    return text;
}

class KitIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kitindex-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A payload database (a datafile without marker) with directories
    // d0..d11 under the top, each holding files f0..f24 stored as they are.
    std::string MakePayload() {
        const std::string path = (dir_ / "payload.kit").string();
        std::filesystem::remove(path);
        c4_Storage storage(path.c_str(), 1);
        EXPECT_TRUE(storage.SetStructure(payload::kDirsView, payload::kDirsLayout));
        c4_View dirs = storage.View(payload::kDirsView);
        const int name = dirs.FindProperty(payload::kNameProp);
        const int parent = dirs.FindProperty(payload::kParentProp);
        const int files = dirs.FindProperty(payload::kFilesProp);
        const int sum = dirs.FindProperty(payload::kSumProp);
        dirs.SetSize(kDirs + 1);
        dirs.SetInt(0, parent, -1);
        // Dates and modes are left 0, as the sums say.
        payload::DirRow top;
        top.mode = 0;
        dirs.SetInt(0, sum, int32_t(payload::Rows::DirSum(0, kDirs + 1, top, payload::kDirsLayout)));
        for (int d = 0; d < kDirs; ++d) {
            payload::DirRow row;
            row.name = "d" + std::to_string(d);
            row.parent = 0;
            row.mode = 0;
            dirs.SetString(d + 1, name, row.name);
            dirs.SetInt(d + 1, parent, 0);
            dirs.SetInt(d + 1, sum, int32_t(payload::Rows::DirSum(d + 1, kDirs + 1, row, payload::kDirsLayout)));
            c4_View list = dirs.GetSubview(d + 1, files);
            const int fName = list.FindProperty(payload::kNameProp);
            const int fSize = list.FindProperty(payload::kSizeProp);
            const int fContents = list.FindProperty(payload::kContentsProp);
            const int fCrc = list.FindProperty(payload::kCrcProp);
            const int fSum = list.FindProperty(payload::kSumProp);
            list.SetSize(kFiles);
            for (int f = 0; f < kFiles; ++f) {
                payload::FileRow file;
                file.name = "f" + std::to_string(f);
                file.mode = 0;
                file.size = int64_t(Contents(d, f).size());
                file.crc = uint32_t(crc32(0, reinterpret_cast<const Bytef *>(Contents(d, f).data()),
                                          uInt(Contents(d, f).size())));
                list.SetString(f, fName, file.name);
                list.SetInt(f, fSize, int32_t(file.size));
                list.SetBytes(f, fContents, Contents(d, f));
                list.SetInt(f, fCrc, int32_t(file.crc));
                list.SetInt(f, fSum, int32_t(payload::Rows::FileSum(d + 1, f, kFiles, file)));
            }
        }
        EXPECT_TRUE(storage.Commit());
        return path;
    }

    // The contents of the file at a path, or "error <errno>".
    static std::string Read(const KitIndex &index, const std::string &path) {
        KitNode node;
        if (!index.Lookup(path, &node)) return "missing";
        ContentReader reader(index, index.File(node));
        std::string data(4096, '\0');
        int error = 0;
        const int n = reader.Read(data.data(), int(data.size()), &error);
        return n < 0 ? "error " + std::to_string(error) : data.substr(0, size_t(n));
    }

    std::filesystem::path dir_;
};

TEST_F(KitIndexTest, DirectoriesReadAtTheSameTimeFromManyThreads) {
    std::string error;
    std::unique_ptr<KitIndex> index = KitIndex::Open(MakePayload().c_str(), &error);
    ASSERT_NE(index, nullptr) << error;
    // Every thread walks all files, each starting in another directory, so
    // that first reads of a directory meet in several threads.
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDirs * kFiles; ++i) {
                const int d = (t + i / kFiles) % kDirs, f = i % kFiles;
                const std::string path = "d" + std::to_string(d) + "/f" + std::to_string(f);
                if (Read(*index, path) != Contents(d, f)) wrong[size_t(t)]++;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
    KitNode node;
    EXPECT_FALSE(index->Lookup("d3/f99", &node));
    EXPECT_FALSE(index->Lookup("d3/f1/x", &node));
    ASSERT_TRUE(index->Lookup("d3", &node));
    EXPECT_TRUE(node.isDir);
}

// A kit file changed after the mount is not read any more: directories not
// read before show no files. Cut short, the file's size tells, and the
// contents of files known from before give read errors instead of other
// bytes; overwritten with other bytes of the same size (a newer build
// copied over it, keeping its date, or written within the same second),
// its modification time to the nanosecond.
TEST_F(KitIndexTest, KitFileChangedAfterTheMount) {
    struct Change {
        bool shortened;
        std::function<void(const std::string &)> apply;
    };
    // Other bytes of the same size, dated seconds and nanoseconds from the
    // date the file had.
    auto overwrite = [](const std::string &path, time_t seconds, long nanoseconds) {
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        for (size_t at = bytes.find("contents"); at != std::string::npos; at = bytes.find("contents", at))
            bytes.replace(at, 8, "CONTENTS");
        file.seekp(0);
        file.write(bytes.data(), std::streamsize(bytes.size()));
        file.close();
        const struct timespec times[2] = {
            {0, UTIME_OMIT},
            {info.st_mtim.tv_sec + seconds, (info.st_mtim.tv_nsec + nanoseconds) % 1000000000}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        struct stat after;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        ASSERT_EQ(after.st_size, info.st_size);
        ASSERT_EQ(after.st_mtim.tv_sec, info.st_mtim.tv_sec + seconds);
    };
    const Change changes[] = {
        {true, [](const std::string &path) { ASSERT_EQ(truncate(path.c_str(), 64), 0); }},
        {false, [&](const std::string &path) { overwrite(path, -10, 0); }},
        {false, [&](const std::string &path) { overwrite(path, 0, 1); }},
    };
    for (const auto &change : changes) {
        const std::string path = MakePayload();
        std::string error;
        std::unique_ptr<KitIndex> index = KitIndex::Open(path.c_str(), &error);
        ASSERT_NE(index, nullptr) << error;
        EXPECT_EQ(Read(*index, "d1/f2"), Contents(1, 2));
        change.apply(path);
        KitNode node;
        EXPECT_FALSE(index->Lookup("d2/f0", &node));
        ASSERT_TRUE(index->Lookup("d2", &node));
        ASSERT_NE(index->Files(node.dir), nullptr);
        EXPECT_TRUE(index->Files(node.dir)->files.empty());
        if (change.shortened) {
            EXPECT_EQ(Read(*index, "d1/f2"), "error " + std::to_string(EIO));
        }
    }
}

}  // namespace
