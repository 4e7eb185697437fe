// Files the engine writes after restructures (properties of every type
// added, set, dropped, retyped, in views with rows and in their subviews),
// in normal, extend and aside commits, checked by the strict reader against
// the format's rules (column sizes and widths) and read back with the same
// values.
#include <gtest/gtest.h>

#include <functional>

#include "tests/mk/format_reader.h"
#include "tests/mk/test_support.h"

namespace {

using mktest::FromHex;
using mktest::ReadBytes;

class FormatTest : public mktest::ScratchTest {};

// Adding L and D properties to a view with rows: each column holds 8 zero
// bytes per row (size 16 at 17 and 33), not an empty reference.
TEST_F(FormatTest, NewLongAndDoubleColumnsTakeEightBytesPerRow) {
    std::string path = Path("x.mk");
    {
        c4_Storage s(path.c_str(), 1);
        ASSERT_TRUE(s.SetStructure("a", "s"));
        c4_View a = s.View("a");
        a.SetSize(2);
        a.SetString(0, 0, "x");
        a.SetString(1, 0, "y");
        ASSERT_TRUE(s.SetStructure("a", "s,d:D,l:L"));
        ASSERT_TRUE(s.Commit()) << s.Error();
    }
    EXPECT_EQ(ReadBytes(path), FromHex(R"(
        4a4c1a000000005f 78007900 0a00000000
        00000000000000000000000000000000 00000000000000000000000000000000
        8082 8488 858c 80 9091 90a1
        80 8e 615b733a532c643a442c6c3a4c5d 81 8bb1
        800000000000004f 800000130000003c)"));
}

// The same in extend mode, on the format notes' first extend-mode commit
// (view a[x:I], one row holding 5): the commit adds one segment with the new
// D column (8 zero bytes at 53), a's subview column keeping x where it was
// (61), the root column (67), the tails (82); the header keeps length 45.
TEST_F(FormatTest, NewDoubleColumnInExtendModeAddsOneSegment) {
    std::string path = Path("x.mk");
    mktest::WriteBytes(path, FromHex("4a4c1a000000002d 050000000000 80818688 8086615b783a495d81848e"
                                     "800000000000001d 8000000b00000012"));
    {
        c4_Storage s(path.c_str(), 2);
        ASSERT_TRUE(s.SetStructure("a", "x:I,d:D"));
        ASSERT_TRUE(s.Commit()) << s.Error();
    }
    EXPECT_EQ(ReadBytes(path), FromHex(R"(
        4a4c1a000000002d 050000000000 80818688 8086615b783a495d81848e
        800000000000001d 8000000b00000012
        4a4c0a0000000035 0000000000000000 8081 8688 88b5
        80 8a 615b783a492c643a445d 81 86bd
        8000000000000052 8000000f00000043)"));
}

// A value of a type for a row (a subview gets rows of its own).
void SetValue(c4_View v, int row, int prop, int seed) {
    switch (v.Property(prop).type) {
        case 'I':
            ASSERT_TRUE(v.SetInt(row, prop, seed * 1000 + 3));
            break;
        case 'L':
            ASSERT_TRUE(v.SetLong(row, prop, (int64_t(seed) << 40) - 5));
            break;
        case 'F':
            ASSERT_TRUE(v.SetFloat(row, prop, seed + 0.25f));
            break;
        case 'D':
            ASSERT_TRUE(v.SetDouble(row, prop, seed / 3.0));
            break;
        case 'S':
            ASSERT_TRUE(v.SetString(row, prop, "v" + std::to_string(seed)));
            break;
        case 'B':
            ASSERT_TRUE(v.SetBytes(row, prop, std::string(size_t(seed % 5), char(seed))));
            break;
        case 'V': {
            c4_View kid = v.GetSubview(row, prop);
            kid.SetSize(seed % 3 + 1);
            for (int r = 0; r < kid.GetSize(); ++r) {
                for (int p = 0; p < kid.NumProperties(); ++p)
                    SetValue(kid, r, p, seed + r);
            }
            break;
        }
    }
}

void FillRows(c4_View v, int rows) {
    v.SetSize(rows);
    for (int r = 0; r < rows; ++r) {
        for (int p = 0; p < v.NumProperties(); ++p)
            SetValue(v, r, p, r + 1);
    }
}

// One restructure of view a: its layout before (committed with 3 rows of
// values) and after, and what is set afterwards (may be nothing).
struct Restructure {
    std::string name;
    std::string before;
    std::string after;
    std::function<void(c4_View)> then;
};

std::vector<Restructure> Restructures() {
    const std::vector<std::pair<char, std::string>> types = {
        {'I', "p:I"}, {'L', "p:L"}, {'F', "p:F"},           {'D', "p:D"},
        {'S', "p:S"}, {'B', "p:B"}, {'V', "p[x:I,y:L,z:S]"}};
    std::vector<Restructure> out;
    for (size_t i = 0; i < types.size(); ++i) {
        const std::string &p = types[i].second;
        const std::string &next = types[(i + 1) % types.size()].second;
        const std::string t(1, types[i].first);
        auto setP = [](c4_View v) { SetValue(v, 1, v.FindProperty("p"), 7); };
        out.push_back({"add " + t, "s:S,k:I", "s:S,k:I," + p, nullptr});
        out.push_back({"add and set " + t, "s:S,k:I", "s:S," + p + ",k:I", setP});
        out.push_back({"drop " + t, "s:S," + p + ",k:I", "s:S,k:I", nullptr});
        out.push_back({"retype " + t, "s:S," + p + ",k:I", "s:S," + next + ",k:I", nullptr});
        out.push_back({"retype and set " + t, "s:S," + p + ",k:I", "s:S," + next + ",k:I", setP});
        out.push_back({"add " + t + " in subviews", "s:S,sub[x:I]", "s:S,sub[x:I," + p + "]", nullptr});
        out.push_back({"drop " + t + " in subviews", "s:S,sub[x:I," + p + "]", "s:S,sub[x:I]", nullptr});
    }
    return out;
}

TEST_F(FormatTest, RestructuredViewsReadBackInEveryCommitMode) {
    const char *modes[] = {"normal", "extend", "aside"};
    int n = 0;
    for (const Restructure &change : Restructures()) {
        for (int mode = 1; mode <= 3; ++mode) {
            SCOPED_TRACE(change.name + std::string(", ") + modes[mode - 1]);
            const std::string path = Path("r" + std::to_string(n) + ".mk");
            const std::string asidePath = mode == 3 ? Path("r" + std::to_string(n) + "-aside.mk") : "";
            ++n;
            {
                c4_Storage base(path.c_str(), 1);
                ASSERT_TRUE(base.SetStructure("a", change.before));
                FillRows(base.View("a"), 3);
                ASSERT_TRUE(base.Commit()) << base.Error();
            }
            mkformat::Extent before;
            std::string text, error;
            ASSERT_TRUE(mkformat::ReadStrict(path, "", &text, &error, &before)) << error;

            c4_Storage s(path.c_str(), mode == 3 ? 0 : mode);
            std::unique_ptr<c4_Storage> aside;
            if (mode == 3) {
                aside = std::make_unique<c4_Storage>(asidePath.c_str(), 1);
                ASSERT_TRUE(s.SetAside(*aside)) << s.Error();
            }
            ASSERT_TRUE(s.SetStructure("a", change.after));
            if (change.then) change.then(s.View("a"));
            // Two commits: the second reuses what the first freed (normal mode).
            for (int round = 0; round < 2; ++round) {
                if (round == 1) s.View("a").SetString(0, 0, "again");
                const std::string expected = mkformat::StorageValues(s);
                ASSERT_TRUE(s.Commit()) << s.Error();
                if (aside) {
                    ASSERT_TRUE(aside->Commit()) << aside->Error();
                }
                EXPECT_EQ(mkformat::StorageValues(s), expected);
                mkformat::Extent extent;
                ASSERT_TRUE(mkformat::ReadStrict(path, asidePath, &text, &error, &extent)) << error;
                EXPECT_EQ(text, expected);
                if (mode == 1) {
                    EXPECT_EQ(extent.headerLength, extent.end - extent.base);
                } else if (mode == 2) {
                    EXPECT_EQ(extent.headerLength, before.headerLength);
                } else {
                    EXPECT_EQ(ReadBytes(path).size(), size_t(before.end));
                }

                c4_Storage again(path.c_str(), 0);
                std::unique_ptr<c4_Storage> againAside;
                if (mode == 3) {
                    againAside = std::make_unique<c4_Storage>(asidePath.c_str(), 0);
                    ASSERT_TRUE(again.SetAside(*againAside)) << again.Error();
                }
                EXPECT_FALSE(again.IsCorrupt()) << again.Error();
                EXPECT_EQ(mkformat::StorageValues(again), expected);
            }
        }
    }
}

// Saved images follow the same rules.
TEST_F(FormatTest, SavedImagesAfterRestructuresAreStrictlyValid) {
    for (const Restructure &change : Restructures()) {
        SCOPED_TRACE(change.name);
        c4_Storage s;
        ASSERT_TRUE(s.SetStructure("a", change.before));
        FillRows(s.View("a"), 3);
        ASSERT_TRUE(s.SetStructure("a", change.after));
        if (change.then) change.then(s.View("a"));
        mktest::StringStream image;
        ASSERT_TRUE(s.SaveTo(image));
        const std::string path = Path("saved.mk");
        mktest::WriteBytes(path, image.data());
        std::string text, error;
        ASSERT_TRUE(mkformat::ReadStrict(path, "", &text, &error)) << error;
        EXPECT_EQ(text, mkformat::StorageValues(s));
    }
}

}  // namespace
