// Damaged and hostile files: a clean error or an empty storage, never a
// crash, a hang or a huge allocation. Walking every value exercises the
// lazily decoded columns too.
#include <gtest/gtest.h>

#include "tests/mk/mkdump.h"
#include "tests/mk/test_support.h"

namespace {

using mktest::FromHex;

class DamageTest : public mktest::ScratchTest {
protected:
    // Opens bytes as a datafile and walks it; returns whether damage was seen.
    bool OpenAndWalk(const std::string &bytes) {
        std::string path = Path("bad.mk");
        mktest::WriteBytes(path, bytes);
        c4_Storage s(path.c_str(), 0);
        EXPECT_TRUE(s.IsOpen());
        MkDumpStorage(s);
        return s.IsCorrupt();
    }
};

TEST_F(DamageTest, EveryTruncationOpensCleanly) {
    for (const char *name : {"types.mk", "nested.mk", "memo.mk"}) {
        std::string bytes = mktest::ReadBytes(mktest::FixturePath(name));
        for (size_t len = 0; len < bytes.size(); len += (len < 600 ? 1 : 97)) {
            OpenAndWalk(bytes.substr(0, len));
        }
    }
}

TEST_F(DamageTest, EveryBitFlipOpensCleanly) {
    for (const char *name : {"types.mk", "rows_0_1.mk", "int_tiny.mk", "strings.mk"}) {
        std::string bytes = mktest::ReadBytes(mktest::FixturePath(name));
        for (size_t i = 0; i < bytes.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string flipped = bytes;
                flipped[i] ^= char(1 << bit);
                OpenAndWalk(flipped);
            }
        }
    }
}

// Hand-made variants of a file holding view a[x:I] with one row (x = 5):
// header, x column (6 bytes at 8), V column (4 bytes at 14), root column
// (11 bytes at 18), tails at 29.
const char kGood[] =
    "4a4c1a000000002d 050000000000 80818688 8086615b783a495d81848e 800000000000001d 8000000b00000012";

TEST_F(DamageTest, HostileStructuresAreReported) {
    struct Case {
        const char *name;
        const char *hex;
    };
    const Case cases[] = {
        {"integer column of impossible size (2 rows in 6 bytes)",
         "4a4c1a000000002d 050000000000 80828688 8086615b783a495d81848e 800000000000001d 8000000b00000012"},
        {"column outside the file",
         "4a4c1a000000002d 050000000000 808186ff 8086615b783a495d81848e 800000000000001d 8000000b00000012"},
        {"unknown type letter",
         "4a4c1a000000002d 050000000000 80818688 8086615b783a515d81848e 800000000000001d 8000000b00000012"},
        {"root with two rows",
         "4a4c1a000000002d 050000000000 80818688 8086615b783a495d82848e 800000000000001d 8000000b00000012"},
        {"root column longer than the file",
         "4a4c1a000000002d 050000000000 80818688 8086615b783a495d81848e 800000000000001d 800000ff00000012"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(OpenAndWalk(FromHex(c.hex)));
    }
    EXPECT_FALSE(OpenAndWalk(FromHex(kGood)));
}

TEST_F(DamageTest, DamagedStorageRefusesToCommit) {
    std::string path = Path("bad.mk");
    // An unknown type letter in the root: nothing of the file can be read.
    mktest::WriteBytes(path, FromHex("4a4c1a000000002d 050000000000 80818688 8086615b783a515d81848e "
                                     "800000000000001d 8000000b00000012"));
    std::string before = mktest::ReadBytes(path);
    c4_Storage s(path.c_str(), 1);
    s.SetStructure("b", "y:I");
    EXPECT_FALSE(s.Commit());
    EXPECT_EQ(mktest::ReadBytes(path), before);
}

// Views nested in themselves through a recursive layout must not recurse
// without end, even when subview columns point back at themselves.
TEST_F(DamageTest, SelfReferencingSubviewsStop) {
    // t[k[^]]: the V column at 8 holds one row whose k column is itself.
    EXPECT_TRUE(OpenAndWalk(
        FromHex("4a4c1a0000000028 80818488 8087745b6b5b5e5d5d818488 8000000000000018 8000000c0000000c")));
}

}  // namespace

namespace {

// Inputs the fuzz target once found too slow or too hungry: opened, walked,
// saved and loaded from a stream, each must finish at once.
TEST_F(DamageTest, FuzzFindingsStayFixed) {
    for (const auto &entry : std::filesystem::directory_iterator(MK_FUZZ_REGRESSIONS)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::string bytes = mktest::ReadBytes(entry.path().string());
        OpenAndWalk(bytes);
        c4_Storage opened(Path("bad.mk").c_str(), 0);
        mktest::StringStream out;
        opened.SaveTo(out);
        c4_Storage loaded;
        mktest::StringStream in(bytes);
        if (loaded.LoadFrom(in)) MkDumpStorage(loaded);
    }
}

}  // namespace
