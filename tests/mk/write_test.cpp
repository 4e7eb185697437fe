// Writing: new files come out byte for byte as Metakit writes them, and
// commits of every kind of change read back exactly.
#include <gtest/gtest.h>

#include "mk/column.h"
#include "mk/varint.h"
#include "tests/mk/mkdump.h"
#include "tests/mk/test_support.h"

namespace {

using mktest::FromHex;
using mktest::ReadBytes;

class WriteTest : public mktest::ScratchTest {};

// The worked example of the format notes: two directories, two files.
TEST_F(WriteTest, NewFileIsByteIdenticalToMetakit) {
    std::string path = Path("t2.mk");
    {
        c4_Storage s(path.c_str(), 1);
        ASSERT_TRUE(s.SetStructure("dirs", "name,parent:I,files[name,size:I,contents:B]"));
        c4_View dirs = s.View("dirs");
        ASSERT_TRUE(dirs.SetSize(2));
        dirs.SetString(0, 0, "");
        dirs.SetString(1, 0, "lib");
        c4_View files = dirs.GetSubview(0, 2);
        files.SetSize(2);
        files.SetString(0, 0, "a.tcl");
        files.SetInt(0, 1, 3);
        files.SetBytes(0, 2, "abc");
        files.SetString(1, 0, "b");
        ASSERT_TRUE(s.Commit()) << s.Error();
    }
    EXPECT_EQ(ReadBytes(path), FromHex(R"(
    4a4c 1a00 0000 0087 6c69 6200 4061 2e74 636c 0062 0026 0300 0000 0061 6263 0300
    0000 0080 8288 8d81 9580 8596 839b 859e 8080 8080 8284 8881 8c80 8090 a380 b564
    6972 735b 6e61 6d65 3a53 2c70 6172 656e 743a 492c 6669 6c65 735b 6e61 6d65 3a53
    2c73 697a 653a 492c 636f 6e74 656e 7473 3a42 5d5d 818a b380 0000 0000 0000 7780
    0000 3a00 0000 3d)"));
}

TEST_F(WriteTest, ExtendModeAppendsSegments) {
    std::string path = Path("x.mk");
    c4_Storage s(path.c_str(), 2);
    ASSERT_TRUE(s.SetStructure("a", "x:I"));
    c4_View a = s.View("a");
    a.SetSize(1);
    a.SetInt(0, 0, 5);
    ASSERT_TRUE(s.Commit()) << s.Error();
    a = s.View("a");
    a.SetSize(2);
    a.SetInt(1, 0, 6);
    ASSERT_TRUE(s.Commit()) << s.Error();
    EXPECT_EQ(ReadBytes(path), FromHex(R"(
    4a4c 1a00 0000 002d 0500 0000 0000 8081 8688 8086 615b 783a 495d 8184 8e80 0000
    0000 0000 1d80 0000 0b00 0000 124a 4c0a 0000 0000 2865 8082 81b5 8086 615b 783a
    495d 8184 b680 0000 0000 0000 4580 0000 0b00 0000 3a)"));
}

TEST_F(WriteTest, SaveOfASavedImageReproducesIt) {
    c4_Storage s(mktest::FixturePath("saved.mk").c_str(), 0);
    mktest::StringStream out;
    ASSERT_TRUE(s.SaveTo(out));
    EXPECT_EQ(out.data(), ReadBytes(mktest::FixturePath("saved.mk")));

    c4_Storage empty;
    mktest::StringStream none;
    ASSERT_TRUE(empty.SaveTo(none));
    EXPECT_EQ(none.data(), FromHex("4a4c1a000000001b 808081 800000000000000b 8000000300000008"));
}

TEST_F(WriteTest, NothingIsWrittenWithoutViewsOrChanges) {
    std::string path = Path("e.mk");
    {
        c4_Storage s(path.c_str(), 1);
        ASSERT_TRUE(s.Commit());
    }
    EXPECT_EQ(ReadBytes(path), "");

    std::string copy = Path("types.mk");
    std::filesystem::copy_file(mktest::FixturePath("types.mk"), copy);
    {
        c4_Storage s(copy.c_str(), 1);
        ASSERT_TRUE(s.SetStructure("t", "i:I,l:L,f:F,d:D,s:S,b:B,m:M,v[x:I,y:S]"));  // same layout
        c4_View t = s.View("t");
        t.SetInt(0, 0, t.GetInt(0, 0));
        ASSERT_TRUE(s.Commit()) << s.Error();
    }
    EXPECT_EQ(ReadBytes(copy), ReadBytes(mktest::FixturePath("types.mk")));
}

// The references of the one property of the one view of a datafile, read
// from its bytes: the root column (found through the commit tail) holds the
// view's subview column, which holds the row count and the data, sizes (when
// the data is not empty) and memo references of an S or B property.
struct StoredBytesColumn {
    int64_t rows = -1;
    mk::Ref data, sizes, memo;
};

bool ReadRef(const uint8_t **p, const uint8_t *end, mk::Ref *ref) {
    if (!mk::GetVarint(p, end, &ref->size)) return false;
    return ref->size == 0 || mk::GetVarint(p, end, &ref->pos);
}

StoredBytesColumn ReadOnlyColumn(const std::string &file) {
    StoredBytesColumn c;
    const auto *bytes = reinterpret_cast<const uint8_t *>(file.data());
    const uint8_t *tail = bytes + file.size() - 8;
    mk::Ref root{int64_t(tail[4]) << 24 | tail[5] << 16 | tail[6] << 8 | tail[7],
                 int64_t(tail[1]) << 16 | tail[2] << 8 | tail[3]};
    const uint8_t *p = bytes + root.pos;
    const uint8_t *end = p + root.size;
    int64_t zero, descLength, rows;
    mk::Ref view;
    if (!mk::GetVarint(&p, end, &zero) || !mk::GetVarint(&p, end, &descLength)) return c;
    p += descLength;
    if (!mk::GetVarint(&p, end, &rows) || !ReadRef(&p, end, &view)) return c;
    p = bytes + view.pos;
    end = p + view.size;
    if (!mk::GetVarint(&p, end, &zero) || !mk::GetVarint(&p, end, &c.rows)) return c;
    if (!ReadRef(&p, end, &c.data)) return c;
    if (c.data.size > 0 && !ReadRef(&p, end, &c.sizes)) return c;
    ReadRef(&p, end, &c.memo);
    return c;
}

// Items longer than 10,000 bytes, or longer than 100 bytes and than
// 1,000,000 / (rows + 1), go into columns of their own (memos), as Metakit
// decides at each write; S items count their terminating 00.
TEST_F(WriteTest, LongItemsAreStoredOutOfLine) {
    struct Case {
        char type;
        int rows;
        int length;  // stored bytes of row 0's item
        bool memo;
    };
    const Case cases[] = {
        {'B', 1, 10000, false},  {'B', 1, 10001, true},  {'S', 1, 10000, false},   {'S', 1, 10001, true},
        {'B', 5000, 199, false}, {'B', 5000, 200, true}, {'B', 20000, 100, false}, {'B', 20000, 101, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.type) + " item of " + std::to_string(c.length) + " bytes in " +
                     std::to_string(c.rows) + " rows");
        std::string path = Path("memo.mk");
        std::filesystem::remove(path);
        std::string item(c.length - (c.type == 'S' ? 1 : 0), 'q');
        {
            c4_Storage s(path.c_str(), 1);
            ASSERT_TRUE(s.SetStructure("v", std::string("x:") + c.type));
            c4_View v = s.View("v");
            v.SetSize(c.rows);
            c.type == 'S' ? v.SetString(0, 0, item) : v.SetBytes(0, 0, item);
            ASSERT_TRUE(s.Commit()) << s.Error();
        }
        std::string file = ReadBytes(path);
        StoredBytesColumn stored = ReadOnlyColumn(file);
        ASSERT_EQ(stored.rows, c.rows);
        if (c.memo) {
            // No inline data; one memo entry: row 0, the item's reference.
            EXPECT_EQ(stored.data.size, 0);
            ASSERT_GT(stored.memo.size, 0);
            const auto *p = reinterpret_cast<const uint8_t *>(file.data()) + stored.memo.pos;
            int64_t skip = -1;
            mk::Ref ref;
            ASSERT_TRUE(mk::GetVarint(&p, p + stored.memo.size, &skip));
            ASSERT_TRUE(ReadRef(&p, p + stored.memo.size, &ref));
            EXPECT_EQ(skip, 0);
            EXPECT_EQ(ref.size, c.length);
            EXPECT_EQ(file.substr(ref.pos, c.length - (c.type == 'S')), item);
        } else {
            EXPECT_EQ(stored.data.size, c.length);
            EXPECT_EQ(stored.memo.size, 0);
            EXPECT_EQ(file.substr(stored.data.pos, item.size()), item);
        }
    }

    // The rule depends on the row count at the time of the write: an item
    // that fitted inline moves out once the rows grow.
    std::string path = Path("grow.mk");
    c4_Storage s(path.c_str(), 1);
    ASSERT_TRUE(s.SetStructure("v", "x:B"));
    s.View("v").SetSize(1);
    s.View("v").SetBytes(0, 0, std::string(200, 'q'));
    ASSERT_TRUE(s.Commit()) << s.Error();
    EXPECT_EQ(ReadOnlyColumn(ReadBytes(path)).data.size, 200);
    s.View("v").SetSize(5000);
    ASSERT_TRUE(s.Commit()) << s.Error();
    StoredBytesColumn grown = ReadOnlyColumn(ReadBytes(path));
    EXPECT_EQ(grown.data.size, 0);
    EXPECT_GT(grown.memo.size, 0);
}

// Each case changes a copy of a fixture in memory and commits; the file
// must read back as the in-memory state was, also after a second commit
// that reuses the space the first one freed.
struct Change {
    const char *name;
    const char *fixture;
    void (*apply)(c4_Storage &s);
};

const Change kChanges[] = {
    {"append rows", "types.mk",
     [](c4_Storage &s) {
         c4_View t = s.View("t");
         int n = t.GetSize();
         t.SetSize(n + 3);
         t.SetInt(n, 0, 1 << 20);
         t.SetLong(n + 1, 1, -1);
         t.SetDouble(n + 2, 3, 2.5);
         t.SetString(n, 4, "new");
         t.SetBytes(n + 1, 5, std::string("\0\1\2", 3));
         t.GetSubview(n, 7).SetSize(4);
         t.GetSubview(n, 7).SetString(3, 1, "deep");
     }},
    {"delete and insert", "many_rows.mk",
     [](c4_Storage &s) {
         c4_View v = s.View(s.ViewNames()[0]);
         v.RemoveRows(10, 2000);
         v.InsertRows(5, 3);
         v.SetString(6, v.FindProperty("s"), std::string(20000, 'x'));
     }},
    {"change values in place", "int_widths.mk",
     [](c4_Storage &s) {
         for (const std::string &name : s.ViewNames()) {
             c4_View v = s.View(name);
             // Negated modulo 2^32: the fixture holds INT_MIN, whose
             // negation as an int would overflow.
             for (int r = 0; r < v.GetSize(); r += 3)
                 v.SetInt(r, 0, int(0u - unsigned(v.GetInt(r, 0))));
         }
     }},
    {"restructure", "restructure.mk",
     [](c4_Storage &s) {
         std::string first = s.ViewNames()[0];
         ASSERT_TRUE(s.SetStructure(first, "e:I,d:D,new:S,b"));
         s.View(first).SetString(0, 2, "fresh");
     }},
    {"nested subviews", "nested.mk",
     [](c4_Storage &s) {
         c4_View a = s.View("a");
         c4_View b = a.GetSubview(2, 1);
         c4_View c = b.GetSubview(0, 1);
         c.RemoveRows(0, 1);
         c.InsertCopies(0, 2, c, 1);
         a.InsertCopies(0, 1, a, 2);
     }},
    {"delete a view and add one", "views_many.mk",
     [](c4_Storage &s) {
         ASSERT_TRUE(s.DeleteView(s.ViewNames()[1]));
         ASSERT_TRUE(s.SetStructure("added", "k:L,kids[^]"));
         c4_View v = s.View("added");
         v.SetSize(1);
         v.SetLong(0, 0, 1LL << 40);
         v.GetSubview(0, 1).SetSize(2);
         v.GetSubview(0, 1).GetSubview(1, 1).SetSize(1);
     }},
    {"memo items", "memo.mk",
     [](c4_Storage &s) {
         c4_View v = s.View(s.ViewNames()[0]);
         for (int r = 0; r < v.GetSize(); ++r) {
             for (int p = 0; p < v.NumProperties(); ++p) {
                 if (v.Property(p).type == 'B') v.SetBytes(r, p, std::string(r * 7000, char('a' + r)));
             }
         }
     }},
};

TEST_F(WriteTest, CommittedChangesReadBack) {
    for (const Change &change : kChanges) {
        SCOPED_TRACE(change.name);
        std::string path = Path(std::string(change.name) + ".mk");
        std::filesystem::copy_file(mktest::FixturePath(change.fixture), path);
        for (int mode : {1, 2}) {
            for (int round = 0; round < 2; ++round) {
                std::string expected;
                {
                    c4_Storage s(path.c_str(), mode);
                    change.apply(s);
                    std::string before = MkDumpStorage(s);
                    ASSERT_TRUE(s.Commit()) << s.Error();
                    expected = MkDumpStorage(s);
                    // Only properties dropped by a restructure and deleted views
                    // (temporary until the commit) may disappear.
                    if (std::string(change.name) != "restructure" &&
                        std::string(change.name) != "delete a view and add one") {
                        EXPECT_EQ(expected, before);
                    }
                }
                c4_Storage reread(path.c_str(), 0);
                EXPECT_FALSE(reread.IsCorrupt()) << reread.Error();
                EXPECT_EQ(MkDumpStorage(reread), expected);
            }
        }
    }
}

TEST_F(WriteTest, RollbackRereadsTheFile) {
    std::string path = Path("r.mk");
    std::filesystem::copy_file(mktest::FixturePath("types.mk"), path);
    c4_Storage s(path.c_str(), 1);
    std::string before = MkDumpStorage(s);
    s.View("t").SetSize(0);
    s.SetStructure("other", "x:I");
    ASSERT_TRUE(s.Rollback());
    EXPECT_EQ(MkDumpStorage(s), before);
}

}  // namespace
