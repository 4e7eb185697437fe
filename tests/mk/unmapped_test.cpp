// Files that cannot be memory-mapped (no address space left for them, say)
// are read with ordinary reads, with the same results; a read that fails
// makes the open fail instead of showing an empty storage.
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/mk/mkdump.h"
#include "tests/mk/test_support.h"

namespace {

// POSIX file access whose mappings always fail; reads may fail from a
// given one on, and are counted.
class UnmappedIO : public PosixFileIO {
public:
    const uint8_t *Map(FILE *, int64_t) override { return nullptr; }
    int64_t Read(FILE *file, int64_t pos, void *buf, int64_t len) override {
        if (failFrom >= 0 && reads >= failFrom) {
            errno = EIO;
            return -1;
        }
        ++reads;
        bytes += len;
        return PosixFileIO::Read(file, pos, buf, len);
    }

    int failFrom = -1;
    int reads = 0;
    int64_t bytes = 0;
};

class UnmappedTest : public mktest::ScratchTest {};

TEST_F(UnmappedTest, EveryFixtureReadsAsWhenMapped) {
    for (const auto &fixture : mktest::FixtureFiles()) {
        SCOPED_TRACE(fixture.filename().string());
        c4_Storage mapped(fixture.c_str(), 0);
        UnmappedIO io;
        c4_Storage unmapped(fixture.c_str(), 0, &io);
        EXPECT_EQ(unmapped.Strategy()._mapStart, nullptr);
        EXPECT_EQ(MkDumpStorage(unmapped), MkDumpStorage(mapped));
        EXPECT_EQ(unmapped.IsCorrupt(), mapped.IsCorrupt());
    }
}

TEST_F(UnmappedTest, CommitsWorkWithoutAMapping) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        std::string path = Path("m" + std::to_string(mode) + ".mk");
        std::filesystem::copy_file(mktest::FixturePath("nested.mk"), path);
        UnmappedIO io;
        std::string expected;
        {
            c4_Storage s(path.c_str(), mode, &io);
            for (int round = 0; round < 3; ++round) {
                c4_View a = s.View("a");
                a.InsertCopies(0, 1, a, a.GetSize() - 1);
                ASSERT_TRUE(s.SetStructure("extra", "n:I,l:L,b:B"));
                c4_View extra = s.View("extra");
                extra.SetSize(round + 1);
                extra.SetBytes(round, 2, std::string(20000 + round, 'b'));
                extra.SetLong(round, 1, -round);
                ASSERT_TRUE(s.Commit()) << s.Error();
            }
            expected = MkDumpStorage(s);
        }
        c4_Storage mapped(path.c_str(), 0);
        EXPECT_FALSE(mapped.IsCorrupt()) << mapped.Error();
        EXPECT_EQ(MkDumpStorage(mapped), expected);
    }
}

// Sizes of out-of-line items come from their references: asking for the
// size of a large item (a file's contents in a kit) reads none of it.
TEST_F(UnmappedTest, SizesOfLargeItemsAreKnownWithoutReadingThem) {
    std::string path = Path("big.mk");
    {
        c4_Storage s(path.c_str(), 1);
        ASSERT_TRUE(s.SetStructure("f", "name,contents:B"));
        c4_View f = s.View("f");
        f.SetSize(2);
        f.SetString(0, 0, "big");
        f.SetBytes(0, 1, std::string(3000000, 'x'));
        f.SetString(1, 0, "small");
        f.SetBytes(1, 1, "abc");
        ASSERT_TRUE(s.Commit()) << s.Error();
    }
    UnmappedIO io;
    c4_Storage s(path.c_str(), 0, &io);
    // The open reads the last megabyte (the marker search) and the root.
    const int64_t opened = io.bytes;
    EXPECT_LT(opened, (1 << 20) + 10000);
    c4_View f = s.View("f");
    EXPECT_EQ(f.ItemSize(0, 1), 3000000);
    EXPECT_EQ(f.ItemSize(1, 1), 3);
    EXPECT_EQ(f.GetString(1, 0), "small");
    EXPECT_LT(io.bytes - opened, 10000);
    EXPECT_EQ(f.GetBytes(0, 1).size(), 3000000u);
    EXPECT_FALSE(s.IsCorrupt());
}

// A read failing at any point of the open and the walk over all values:
// the storage either reads exactly as it should, or says that it could
// not be read; it never shows an empty or partial storage as sound.
TEST_F(UnmappedTest, FailedReadsAreErrorsNotEmptyStorages) {
    for (const char *name : {"types.mk", "nested.mk", "memo.mk", "prefixed.mk"}) {
        SCOPED_TRACE(name);
        const std::string path = mktest::FixturePath(name);
        c4_Storage good(path.c_str(), 0);
        const std::string expected = MkDumpStorage(good);
        UnmappedIO counter;
        int openReads;
        {
            c4_Storage s(path.c_str(), 0, &counter);
            openReads = counter.reads;
            MkDumpStorage(s);
        }
        for (int fail = 0; fail <= counter.reads; ++fail) {
            SCOPED_TRACE(fail);
            UnmappedIO io;
            io.failFrom = fail;
            c4_Storage s(path.c_str(), 0, &io);
            const bool failedAtOpen = s.IsCorrupt();
            const std::string dump = MkDumpStorage(s);
            if (fail < counter.reads) {
                EXPECT_TRUE(s.IsCorrupt());
                EXPECT_EQ(s.Error(), "I/O error while reading the datafile");
                // A read that the open makes fails the open itself.
                if (fail < openReads) {
                    EXPECT_TRUE(failedAtOpen);
                }
            } else {
                EXPECT_FALSE(s.IsCorrupt()) << s.Error();
                EXPECT_EQ(dump, expected);
            }
        }
    }
}

}  // namespace
