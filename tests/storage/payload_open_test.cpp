// Opening files by name through the payload-aware file strategy: a database
// that ends at the payload marker inside a larger file opens in place, with
// the real Metakit fixtures as databases.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/mk/mkdump.h"
#include "tests/mk/test_support.h"
#include "tests/storage/payload_files.h"

namespace {

namespace fs = std::filesystem;
using payloadtest::Filler;
using payloadtest::Marker;
using payloadtest::PayloadFile;

constexpr int32_t kLargestTrailer = 1048528;

// The fixture's expected dump, with "end N" moved by shift bytes.
std::string ShiftedDump(const fs::path &fixture, int64_t shift) {
    fs::path dump = fixture;
    dump.replace_extension(".dump");
    std::string text = mktest::ReadBytes(dump.string());
    text.pop_back();  // the dump script's final newline
    const std::string key = "\nend ";
    size_t at = text.find(key) + key.size();
    size_t eol = text.find('\n', at);
    std::string end = text.substr(at, eol - at);
    if (end.rfind("error", 0) != 0) {
        text.replace(at, eol - at, std::to_string(std::stoll(end) + shift));
    }
    return text;
}

class PayloadOpenTest : public mktest::ScratchTest {
protected:
    std::string Write(const std::string &name, const std::string &bytes) {
        std::string path = Path(name);
        mktest::WriteBytes(path, bytes);
        return path;
    }

    const std::string prefix_ = Filler(1000);
};

TEST_F(PayloadOpenTest, EveryFixtureOpensInPlaceBeforeTheMarker) {
    for (const fs::path &fixture : mktest::FixtureFiles()) {
        for (size_t trailer : {0, 100}) {
            SCOPED_TRACE(fixture.filename().string() + " with trailer " + std::to_string(trailer));
            std::string db = mktest::ReadBytes(fixture.string());
            std::string path = Write("kit", PayloadFile(prefix_, db, trailer));
            // The dump covers "mk::file end", the views and every value.
            EXPECT_EQ(MkDump(path), ShiftedDump(fixture, int64_t(prefix_.size())));
            c4_Storage s(path.c_str(), 0);
            c4_Storage plain(fixture.c_str(), 0);
            EXPECT_EQ(s.Strategy()._tailOffset, int32_t(48 + trailer));
            if (plain.ViewNames().empty()) {
                // No database ends at the marker: an empty storage based at the
                // physical end, after marker and trailer.
                EXPECT_EQ(s.Strategy()._baseOffset, int32_t(fs::file_size(path)));
            } else {
                EXPECT_EQ(s.Strategy()._baseOffset, int32_t(prefix_.size()) + plain.Strategy()._baseOffset);
            }
        }
    }
}

TEST_F(PayloadOpenTest, TrailerLimit) {
    const fs::path fixture = fs::path(MK_FIXTURES) / "types.mk";
    const std::string db = mktest::ReadBytes(fixture.string());
    std::string error;

    std::string fits = Write("fits", PayloadFile(prefix_, db, kLargestTrailer));
    EXPECT_EQ(MkDump(fits), ShiftedDump(fixture, int64_t(prefix_.size())));
    c4_Storage found(fits.c_str(), 0);
    EXPECT_EQ(found.Strategy()._tailOffset, 1048576);
    EXPECT_EQ(found.Strategy()._baseOffset, int32_t(prefix_.size()));

    // One byte more: no marker, and the scan from the physical end finds no
    // database either.
    std::string over = Write("over", PayloadFile(prefix_, db, kLargestTrailer + 1));
    c4_Storage missed(over.c_str(), 0);
    EXPECT_TRUE(missed.IsOpen());
    EXPECT_EQ(missed.Strategy()._tailOffset, 0);
    EXPECT_EQ(missed.Strategy()._baseOffset, int32_t(fs::file_size(over)));
    EXPECT_TRUE(missed.ViewNames().empty());
    EXPECT_EQ(c4_Storage::EndOfData(over.c_str(), &error), -1);
    EXPECT_EQ(error, "not a Metakit datafile");
}

TEST_F(PayloadOpenTest, MarkerWithoutDatabase) {
    struct Case {
        const char *name;
        std::string bytes;
    };
    const Case cases[] = {
        {"marker alone", Marker()},
        {"after foreign bytes", Filler(5000) + Marker()},
        {"with a trailer", Filler(5000) + Marker() + Filler(10)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Write("kit", c.bytes);
        c4_Storage s(path.c_str(), 0);
        EXPECT_TRUE(s.IsOpen());
        EXPECT_TRUE(s.ViewNames().empty());
        EXPECT_EQ(s.Strategy()._baseOffset, int32_t(c.bytes.size()));
        std::string error;
        EXPECT_EQ(c4_Storage::EndOfData(path.c_str(), &error), -1);
        EXPECT_EQ(error, "not a Metakit datafile");
    }
}

// Metakit 1.x files have no tails: a header whose reserved byte is 80 and a
// little-endian root position. Where the end is no database, the scan looks
// for such a header at every 8th byte of the first 4,096 and refuses the
// file as an old format instead of opening it empty, which a commit would
// then append a new database to.
TEST_F(PayloadOpenTest, OldFormatFiles) {
    const std::string oldHeader = mktest::FromHex("4a4c1a80 08000000");
    struct Case {
        const char *name;
        std::string bytes;
        bool refused;
    };
    const Case cases[] = {
        {"old header at the start", oldHeader + Filler(100), true},
        {"old header after foreign bytes", Filler(4088) + oldHeader + Filler(100), true},
        {"old header past the first 4,096 bytes", Filler(4096) + oldHeader + Filler(100), false},
        {"old header off the 8-byte grid", Filler(12) + oldHeader + Filler(100), false},
        {"current header without tails", mktest::FromHex("4a4c1a00 00000070") + Filler(100), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Write("old.mk", c.bytes);
        {
            c4_Storage s(path.c_str(), 1);
            EXPECT_TRUE(s.ViewNames().empty());
            EXPECT_EQ(s.IsCorrupt(), c.refused);
            if (c.refused) {
                EXPECT_EQ(s.Error(), "damaged datafile: pre-2.0 datafiles are not supported");
            }
            ASSERT_TRUE(s.SetStructure("v", "x:I"));
            EXPECT_EQ(s.Commit(), !c.refused);
        }
        if (c.refused) {
            EXPECT_EQ(mktest::ReadBytes(path), c.bytes);
        }
    }
}

TEST_F(PayloadOpenTest, MissingFile) {
    std::string path = Path("missing.mk");
    {
        c4_Storage s(path.c_str(), 0);
        EXPECT_FALSE(s.IsOpen());
        EXPECT_EQ(s.Error(), "file open failed");
        EXPECT_EQ(s.Strategy()._tailOffset, -1);
        std::string error;
        EXPECT_EQ(c4_Storage::EndOfData(path.c_str(), &error), -1);
        EXPECT_EQ(error, "no such file");
        EXPECT_FALSE(fs::exists(path));
    }
    for (int mode : {1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        fs::remove(path);
        c4_Storage s(path.c_str(), mode);
        EXPECT_TRUE(s.IsOpen());
        EXPECT_TRUE(s.ViewNames().empty());
        EXPECT_EQ(s.Strategy()._tailOffset, 0);
        EXPECT_EQ(fs::file_size(path), 0u);
    }
}

TEST_F(PayloadOpenTest, DataOpenResults) {
    std::string existing = Write("kit", PayloadFile(prefix_, "", 0));
    std::string missing = Path("missing.mk");
    struct Case {
        const char *name;
        const std::string *path;
        int mode;
        bool result, valid;
        int32_t tailOffset;
    };
    const Case cases[] = {
        {"existing, read-only", &existing, 0, true, true, 48},
        {"existing, read-write", &existing, 1, true, true, 48},
        {"missing, read-only", &missing, 0, false, false, -1},
        {"missing, negative mode", &missing, -1, false, false, -1},
        {"missing, created", &missing, 1, false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c4_FileStrategy s;
        EXPECT_EQ(s.DataOpen(c.path->c_str(), c.mode), c.result);
        EXPECT_EQ(s.IsValid(), c.valid);
        EXPECT_EQ(s._tailOffset, c.tailOffset);
    }
}

// A file that exists but cannot be opened (here: the read-write open fails
// as fopen does for a reason other than absence) is left alone: "w+b" would
// empty it.
TEST_F(PayloadOpenTest, OnlyAMissingFileIsCreated) {
    class RefusingIO : public PosixFileIO {
    public:
        FILE *Open(const char *name, const char *mode) override {
            modes.push_back(mode);
            if (std::string(mode) == "r+b") {
                errno = EACCES;
                return nullptr;
            }
            return PosixFileIO::Open(name, mode);
        }
        std::vector<std::string> modes;
    };
    std::string existing = Write("existing.mk", mktest::ReadBytes(mktest::FixturePath("strings.mk")));
    RefusingIO io;
    c4_FileStrategy s(nullptr, &io);
    EXPECT_FALSE(s.DataOpen(existing.c_str(), 1));
    EXPECT_FALSE(s.IsValid());
    EXPECT_EQ(io.modes, std::vector<std::string>{"r+b"});
    EXPECT_EQ(mktest::ReadBytes(existing), mktest::ReadBytes(mktest::FixturePath("strings.mk")));
}

// A FileIO that logs, per opened file, every positioned read and every
// mapping.
class CountingIO : public PosixFileIO {
public:
    struct File {
        std::vector<std::pair<int64_t, int64_t>> reads;  // (position, length)
        int maps = 0;
    };

    FILE *Open(const char *name, const char *mode) override {
        FILE *file = PosixFileIO::Open(name, mode);
        if (file != nullptr) {
            files.push_back(std::make_unique<File>());
            byFile_[file] = files.back().get();
        }
        return file;
    }
    void Close(FILE *file) override {
        byFile_.erase(file);
        PosixFileIO::Close(file);
    }
    int64_t Read(FILE *file, int64_t pos, void *buf, int64_t len) override {
        byFile_.at(file)->reads.emplace_back(pos, len);
        return PosixFileIO::Read(file, pos, buf, len);
    }
    const uint8_t *Map(FILE *file, int64_t len) override {
        byFile_.at(file)->maps++;
        return PosixFileIO::Map(file, len);
    }

    std::vector<std::unique_ptr<File>> files;

private:
    std::map<FILE *, File *> byFile_;
};

// The search runs once per strategy, at its first open that works, with one
// read of the last 4,096 bytes for a marker that ends the file. The file is
// mapped only when a column is needed: an open that reads no more than the
// root maps nothing.
TEST_F(PayloadOpenTest, EveryStorageSearchesOnceAndMapsWhenAColumnIsRead) {
    std::string db = mktest::ReadBytes(mktest::FixturePath("types.mk"));
    std::string path = Write("kit", PayloadFile(Filler(20000), db, 0));
    const int64_t size = int64_t(fs::file_size(path));
    const std::pair<int64_t, int64_t> searchRead{size - 4096, 4096};
    CountingIO io;
    {
        c4_Storage first(path.c_str(), 0, &io);
        c4_Storage second(path.c_str(), 0, &io);
        ASSERT_EQ(io.files.size(), 2u);
        for (c4_Storage *s : {&first, &second}) {
            EXPECT_EQ(s->Strategy()._tailOffset, 48);
            EXPECT_EQ(s->Strategy()._baseOffset, 20000);
            EXPECT_FALSE(s->ViewNames().empty());
        }
        for (const auto &file : io.files) {
            EXPECT_EQ(std::count(file->reads.begin(), file->reads.end(), searchRead), 1);
            EXPECT_EQ(file->maps, 0);
        }
        const std::string dump = MkDumpStorage(first);
        EXPECT_EQ(io.files[0]->maps, 1);
        EXPECT_EQ(dump, MkDumpStorage(second));
        EXPECT_EQ(io.files[1]->maps, 1);
        c4_Storage plain(mktest::FixturePath("types.mk").c_str(), 0);
        EXPECT_EQ(dump, MkDumpStorage(plain));
    }
    // A strategy whose first open failed searches at its first open that
    // works.
    c4_FileStrategy strategy(nullptr, &io);
    EXPECT_FALSE(strategy.DataOpen(Path("missing").c_str(), 0));
    EXPECT_EQ(strategy._tailOffset, -1);
    EXPECT_TRUE(strategy.DataOpen(path.c_str(), 0));
    EXPECT_EQ(strategy._tailOffset, 48);
    EXPECT_EQ(io.files.back()->reads, (std::vector<std::pair<int64_t, int64_t>>{searchRead}));
}

}  // namespace
