// Finding the database in a file, and saving/loading whole images through
// streams.
#include <gtest/gtest.h>

#include "tests/mk/mkdump.h"
#include "tests/mk/test_support.h"

namespace {

using mktest::FromHex;
using mktest::ReadBytes;

// Gives each test its own scratch directory for the files it writes.
class EndTest : public mktest::ScratchTest {};

// Each case writes its bytes to a file and checks the end that EndOfData returns. A read-only open
// of the same file must never be corrupt, and it shows the one view only when a database was
// found.
TEST_F(EndTest, ScanFindsTheDatabaseFromTheEnd) {
    std::string db = ReadBytes(mktest::FixturePath("types.mk"));  // 257 bytes
    struct Case {
        const char *name;
        std::string bytes;
        int64_t end;  // -1: not a datafile
    };
    std::string junk(12, 'j');
    const Case cases[] = {
        {"plain", db, 257},
        {"behind a prefix", std::string(100, 'p') + db, 357},
        {"trailing bytes covered by a skip tail", db + junk + FromHex("800000000000000c"), 257},
        {"trailing skip tail of the 9x form", db + junk + FromHex("9f1234560000000c"), 257},
        {"trailing bytes not covered", db + junk, -1},
        {"skip tail with distance 0", db + FromHex("8000000000000000"), -1},
        {"empty file", "", -1},
        {"no database at all", std::string(5000, 'x'), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Path("f.mk");
        mktest::WriteBytes(path, c.bytes);
        std::string why;
        EXPECT_EQ(c4_Storage::EndOfData(path.c_str(), &why), c.end);
        if (c.end < 0) {
            EXPECT_EQ(why, "not a Metakit datafile");
        }
        // A file that is not a database still opens, as an empty storage.
        c4_Storage s(path.c_str(), 0);
        EXPECT_FALSE(s.IsCorrupt());
        EXPECT_EQ(s.ViewNames().size(), c.end < 0 ? 0u : 1u);
    }
    std::string why;
    EXPECT_EQ(c4_Storage::EndOfData(Path("missing.mk").c_str(), &why), -1);
    EXPECT_EQ(why, "no such file");
}

// The file holds the fixture followed by 48 extra bytes, so a scan from the very end finds
// nothing.
TEST_F(EndTest, TailOffsetMovesTheStartOfTheScan) {
    std::string path = Path("payload.mk");
    mktest::WriteBytes(path, ReadBytes(mktest::FixturePath("types.mk")) + std::string(48, 'm'));
    c4_FileStrategy strategy;
    ASSERT_TRUE(strategy.DataOpen(path.c_str(), 0));
    EXPECT_EQ(strategy._tailOffset, 0);
    EXPECT_EQ(strategy.EndOfData(-1), -1);
    // Starting the scan 48 bytes before the end finds the database's end at 257.
    strategy._tailOffset = 48;
    EXPECT_EQ(strategy.EndOfData(-1), 257);
    EXPECT_EQ(strategy._rootPos, -1);  // a scan without an end position moves nothing
    // Given the real file size, the scan also records where the root is.
    EXPECT_EQ(strategy.EndOfData(strategy.FileSize()), 257);
    EXPECT_GT(strategy._rootPos, 0);
}

// A writable open of a foreign file appends the database after its 3000 bytes and leaves those
// bytes unchanged. Reopening the file finds the database at base offset 3000.
TEST_F(EndTest, ForeignFileGetsADatabaseAppended) {
    std::string path = Path("foreign.bin");
    std::string foreign(3000, 'f');
    mktest::WriteBytes(path, foreign);
    {
        c4_Storage s(path.c_str(), 1);
        ASSERT_TRUE(s.SetStructure("a", "x:I"));
        s.View("a").SetSize(1);
        ASSERT_TRUE(s.Commit()) << s.Error();
    }
    std::string bytes = ReadBytes(path);
    EXPECT_EQ(bytes.substr(0, 3000), foreign);
    c4_Storage again(path.c_str(), 1);
    EXPECT_EQ(again.Strategy()._baseOffset, 3000);
    EXPECT_EQ(again.View("a").GetSize(), 1);
}

TEST(StreamTest, SaveThenLoadCopiesEverything) {
    for (const char *name : {"types.mk", "nested.mk", "memo.mk", "prefixed.mk", "extend.mk"}) {
        SCOPED_TRACE(name);
        c4_Storage source(mktest::FixturePath(name).c_str(), 0);
        mktest::StringStream image;
        ASSERT_TRUE(source.SaveTo(image));
        c4_Storage target;
        // The target already holds a view with two rows, to show how a load treats views that are
        // missing from the image.
        target.SetStructure("extra", "y:S");
        target.View("extra").SetSize(2);
        // Each read returns at most 1000 bytes, so the load must put its data together from short
        // reads.
        mktest::StringStream in(image.data(), 1000);
        ASSERT_TRUE(target.LoadFrom(in)) << target.Error();
        // A view the image lacks is listed until the next commit, without rows.
        EXPECT_TRUE(target.IsTemporaryView("extra"));
        EXPECT_EQ(target.View("extra").GetSize(), 0);
        target.DeleteView("extra");
        // Once the extra view is deleted, the loaded storage must dump exactly like its source.
        EXPECT_EQ(MkDumpStorage(target), MkDumpStorage(source));
    }
}

// Each damaged or foreign image must make LoadFrom fail with "load error" and leave the storage
// with no views.
TEST(StreamTest, BadImagesFailWithoutHanging) {
    c4_Storage source(mktest::FixturePath("types.mk").c_str(), 0);
    mktest::StringStream saved;
    ASSERT_TRUE(source.SaveTo(saved));
    const std::string image = saved.data();
    struct Case {
        const char *name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty stream", ""},
        {"not a header", "hello, world"},
        {"truncated", image.substr(0, image.size() - 1)},
        {"header only", image.substr(0, 8)},
        {"trailing data", image + "more"},
        {"prefixed file", ReadBytes(mktest::FixturePath("prefixed.mk"))},
        {"length beyond any stream", FromHex("4a4c1a00ffffffff") + image.substr(8)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c4_Storage target;
        mktest::StringStream in(c.bytes, 4096);
        EXPECT_FALSE(target.LoadFrom(in));
        EXPECT_EQ(target.Error(), "load error");
        EXPECT_TRUE(target.ViewNames().empty());
    }
}

}  // namespace
