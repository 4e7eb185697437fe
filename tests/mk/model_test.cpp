// Structure descriptions, byte order, space reuse across commits and
// temporary properties and views.
#include <gtest/gtest.h>

#include "mk/layout.h"
#include "tests/mk/mkdump.h"
#include "tests/mk/test_support.h"

namespace {

using mktest::FromHex;
using mktest::ReadBytes;

// The cases show the canonical form: type letters uppercased, M printed as B, characters after the
// type letter dropped, a type on a subview dropped, "^" kept, and a name repeated in another case
// keeping only its first field.
TEST(LayoutTest, DescriptionsPrintBackCanonically) {
    struct Case {
        const char *in;
        const char *out;  // nullptr: a syntax error
    };
    const Case cases[] = {
        {"", ""},
        {"a", "a:S"},
        {"a:i,b:l,c:f,d:d,e:s,f:b,g:m", "a:I,b:L,c:F,d:D,e:S,f:B,g:B"},
        {"a:Ixyz,b", "a:I,b:S"},
        {"dirs[name,parent:I,files[name,size:I,contents:M]]",
         "dirs[name:S,parent:I,files[name:S,size:I,contents:B]]"},
        {"tree[name,kids[^]]", "tree[name:S,kids[^]]"},
        {"e[],f:I[x]", "e[],f[x:S]"},
        {"Name,name:I,NAME[x]", "Name:S"},
        {"caf\xc3\xa9:I", "caf\xc3\xa9:I"},
        {"a:Q", nullptr},
        {"a[b", nullptr},
        {"a]", nullptr},
        {"a,,b", nullptr},
        {"a:", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        mk::Layout layout;
        std::string error;
        bool ok = mk::ParseLayout(c.in, &layout, &error);
        if (c.out == nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_FALSE(error.empty());
        } else {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(mk::DescribeLayout(layout), c.out);
        }
    }
    // A description that opens 300 subviews and never closes them must be rejected.
    std::string deep(300, '[');
    mk::Layout layout;
    std::string error;
    EXPECT_FALSE(mk::ParseLayout("a" + deep, &layout, &error));
}

// Gives each test its own scratch directory, which is removed afterwards.
class ModelTest : public mktest::ScratchTest {};

// a[x:I] with rows 1000 and -2 at 16 bits, written big-endian ("LJ").
const char kBigEndian[] =
    "4c4a1a000000002b 03e8fffe 80828488 8086615b783a495d81848c 800000000000001b 8000000b00000010";

TEST_F(ModelTest, BigEndianFilesStayBigEndian) {
    std::string path = Path("lj.mk");
    mktest::WriteBytes(path, FromHex(kBigEndian));
    {
        c4_Storage s(path.c_str(), 1);
        c4_View a = s.View("A");  // names ignore case
        ASSERT_EQ(a.GetSize(), 2);
        EXPECT_EQ(a.GetInt(0, 0), 1000);
        EXPECT_EQ(a.GetInt(1, a.FindProperty("X")), -2);
        EXPECT_EQ(a.WidthCode(0), 2);
        // 70000 is outside the 16-bit range of -32768 to 32767, so the commit must widen the
        // column, and the width code goes from 2 to 4.
        a.SetInt(1, 0, 70000);
        ASSERT_TRUE(s.Commit()) << s.Error();
    }
    // The commit rewrites the file, yet it keeps the byte order of the original file.
    EXPECT_EQ(ReadBytes(path).substr(0, 2), "LJ");
    c4_Storage s(path.c_str(), 0);
    EXPECT_EQ(s.View("a").GetInt(0, 0), 1000);
    EXPECT_EQ(s.View("a").GetInt(1, 0), 70000);
    EXPECT_EQ(s.View("a").WidthCode(0), 4);
    mktest::StringStream image;
    // Saving to a stream keeps the same order, and loading that image gives back the widened
    // value.
    ASSERT_TRUE(s.SaveTo(image));
    EXPECT_EQ(image.data().substr(0, 2), "LJ");
    c4_Storage copy;
    mktest::StringStream in(image.data());
    ASSERT_TRUE(copy.LoadFrom(in));
    EXPECT_EQ(copy.View("a").GetInt(1, 0), 70000);
}

TEST_F(ModelTest, CommitsReuseFreedSpace) {
    std::string path = Path("reuse.mk");
    c4_Storage s(path.c_str(), 1);
    s.SetStructure("a", "x:I");
    c4_View a = s.View("a");
    // 1000 rows of their own row numbers, so every later value can be checked by its position.
    a.SetSize(1000);
    for (int r = 0; r < 1000; ++r)
        a.SetInt(r, 0, r);
    ASSERT_TRUE(s.Commit());
    size_t first = ReadBytes(path).size();
    // The changed column cannot overwrite the committed one: the file grows.
    a.SetInt(5, 0, -5);
    ASSERT_TRUE(s.Commit());
    size_t second = ReadBytes(path).size();
    EXPECT_GT(second, first);
    // From now on the column and root fit into the space the last commits
    // freed: the commit happens in place.
    for (int k = 0; k < 5; ++k) {
        a.SetInt(7, 0, k);
        ASSERT_TRUE(s.Commit());
        EXPECT_EQ(ReadBytes(path).size(), second);
    }
    // Deleting rows frees space too; everything still reads back.
    a.RemoveRows(0, 900);
    ASSERT_TRUE(s.Commit());
    EXPECT_EQ(ReadBytes(path).size(), second);
    c4_Storage again(path.c_str(), 0);
    ASSERT_EQ(again.View("a").GetSize(), 100);
    EXPECT_EQ(again.View("a").GetInt(0, 0), 900);
    EXPECT_EQ(again.View("a").GetInt(99, 0), 999);
}

// Extend-mode commits never write into what the file held at the open, but
// reuse what their own session wrote and no longer needs: six commits that
// each rewrite a 1 MB value add about 2 MB, not 6 MB.
TEST_F(ModelTest, ExtendCommitsReuseOnlyTheirSessionsSpace) {
    std::string path = Path("extend.mk");
    {
        c4_Storage s(path.c_str(), 1);
        ASSERT_TRUE(s.SetStructure("blobs", "name,data:B"));
        c4_View b = s.View("blobs");
        b.SetSize(1);
        b.SetBytes(0, 1, std::string(1000000, 'a'));
        ASSERT_TRUE(s.Commit()) << s.Error();
    }
    const std::string before = ReadBytes(path);
    {
        // Mode 2 is the extend mode that the comment above describes.
        c4_Storage s(path.c_str(), 2);
        for (int k = 0; k < 6; ++k) {
            c4_View b = s.View("blobs");
            // Round k writes letter 'b'+k into the blob and adds row k+1 named "rowk", so after
            // six rounds the blob holds all 'g' and the view has 7 rows.
            b.SetBytes(0, 1, std::string(1000000, char('b' + k)));
            b.SetSize(k + 2);
            b.SetString(k + 1, 0, "row" + std::to_string(k));
            ASSERT_TRUE(s.Commit()) << s.Error();
        }
    }
    const std::string after = ReadBytes(path);
    // Every byte that was in the file at the open is unchanged.
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_GT(after.size(), before.size() + 2000000);
    EXPECT_LT(after.size(), before.size() + 2100000);
    c4_Storage again(path.c_str(), 0);
    c4_View b = again.View("blobs");
    ASSERT_EQ(b.GetSize(), 7);
    EXPECT_EQ(b.GetBytes(0, 1), std::string(1000000, 'g'));
    EXPECT_EQ(b.GetString(6, 0), "row5");
    EXPECT_FALSE(again.IsCorrupt()) << again.Error();
}

TEST_F(ModelTest, TemporaryPropertiesAndViewsLastUntilCommit) {
    std::string path = Path("temp.mk");
    std::filesystem::copy_file(mktest::FixturePath("restructure.mk"), path);
    c4_Storage s(path.c_str(), 1);
    std::string before = ReadBytes(path);
    c4_View v = s.View("v");
    // Adding a temporary property returns its column index, or -1 when the add is refused.
    int extra = v.AddTempProperty("extra", 'i');
    ASSERT_GE(extra, 0);
    // The same name in another case with the same type, given as either letter case, returns the
    // existing index; a different type is refused.
    EXPECT_EQ(v.AddTempProperty("EXTRA", 'I'), extra);
    EXPECT_EQ(v.AddTempProperty("extra", 'S'), -1);
    EXPECT_FALSE(v.Property(extra).persistent);
    v.SetInt(0, extra, 7);
    c4_View t = s.AddTemporaryView("scratch");
    t.SetSize(3);
    EXPECT_TRUE(s.IsTemporaryView("scratch"));
    // A temporary view is listed after the stored views.
    EXPECT_EQ(s.ViewNames().back(), "scratch");
    // Restructuring keeps matching data; dropped properties stay readable.
    ASSERT_TRUE(s.SetStructure("v", "d:D,zz:S,a:I"));
    EXPECT_EQ(v.NumProperties(), 6);  // d zz a, then b e extra (temporary)
    EXPECT_EQ(v.GetInt(0, v.FindProperty("extra")), 7);
    EXPECT_EQ(v.GetString(0, v.FindProperty("b")), "s1");
    ASSERT_TRUE(s.Commit()) << s.Error();
    // The commit drops the temporary property and the properties the restructure removed, leaving
    // only d, zz and a.
    EXPECT_EQ(v.NumProperties(), 3);
    EXPECT_EQ(v.FindProperty("extra"), -1);
    EXPECT_FALSE(s.View("scratch").IsValid());
    c4_Storage again(path.c_str(), 0);
    EXPECT_EQ(again.Description(), "v[d:D,zz:S,a:I],added[k:S]");
    EXPECT_EQ(again.View("v").GetInt(1, 2), 2);
    EXPECT_NE(ReadBytes(path), before);
}

// Default-constructed storage has no file, so only the in-memory checks are exercised.
TEST_F(ModelTest, RowOperationsCheckTheirRange) {
    c4_Storage s;
    ASSERT_TRUE(s.SetStructure("a", "x:I,sub[y:S]"));
    c4_View a = s.View("a");
    EXPECT_FALSE(a.SetSize(-1));
    // Inserting at 1 fails while the view is empty; the position may be at most the current size.
    EXPECT_FALSE(a.InsertRows(1, 1));
    EXPECT_TRUE(a.InsertRows(0, 2));
    EXPECT_FALSE(a.ReplaceRow(2, a, 0));
    EXPECT_FALSE(a.SetInt(2, 0, 1));
    EXPECT_FALSE(a.SetString(0, 0, "not a string property"));
    // Out-of-range reads do not fail: an int reads as 0 and a subview comes back invalid.
    EXPECT_EQ(a.GetInt(5, 0), 0);
    EXPECT_FALSE(a.GetSubview(9, 1).IsValid());
    a.SetInt(1, 0, 9);
    a.GetSubview(1, 1).SetSize(1);
    a.GetSubview(1, 1).SetString(0, 0, "deep");
    // The count is clamped to the 2 rows that exist, so the call still succeeds.
    EXPECT_TRUE(a.RemoveRows(0, 100));  // clamped
    EXPECT_EQ(a.GetSize(), 0);
    // A row copied from another storage, by property name, subviews deeply.
    c4_Storage other;
    other.SetStructure("b", "SUB[y:S,z:I],x:I");
    c4_View b = other.View("b");
    b.SetSize(1);
    b.SetInt(0, 1, 4);
    b.GetSubview(0, 0).SetSize(2);
    b.GetSubview(0, 0).SetString(1, 0, "copied");
    // Properties are matched by name regardless of case and order: b's SUB and x fill a's sub and
    // x, so both inserted rows get x = 4 and the subview with "copied".
    ASSERT_TRUE(a.InsertCopies(0, 2, b, 0));
    EXPECT_EQ(a.GetInt(1, 0), 4);
    EXPECT_EQ(a.GetSubview(1, 1).GetString(1, 0), "copied");
    // The source is changed after the copy, and the copy keeps the old value, so subviews are
    // copied rather than shared.
    b.GetSubview(0, 0).SetString(1, 0, "changed");
    EXPECT_EQ(a.GetSubview(1, 1).GetString(1, 0), "copied");
}

}  // namespace
