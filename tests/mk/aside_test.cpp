// Commits into an aside storage: the datafile is not touched, the aside's
// change view holds the changed columns in Metakit's layout, the datafile
// with the aside declared again reads as the committed state, full commits
// merge it into the datafile, and damaged or vanished asides give errors.
#include <gtest/gtest.h>

#include <random>

#include "tests/mk/mkdump.h"
#include "tests/mk/test_support.h"

namespace {

using mktest::FromHex;
using mktest::ReadBytes;

// View a[x:I] with one row (x = 5): x column (6 bytes at 8), V column
// (4 bytes at 14), root column (11 bytes at 18).
const char kSmall[] =
    "4a4c1a000000002d 050000000000 80818688 8086615b783a495d81848e 800000000000001d 8000000b00000012";

std::string Dump(const c4_Storage &s) {
    return MkDumpStorage(s) + (s.IsCorrupt() ? "\ncorrupt" : "");
}

// The rows of an aside's change view as "origin:hex" strings, after
// checking that each holds one whole-column record.
std::vector<std::string> ChangeRows(const c4_Storage &aside) {
    std::vector<std::string> rows;
    c4_View c = aside.View("_C");
    for (int r = 0; r < c.GetSize(); ++r) {
        c4_View d = c.GetSubview(r, 1);
        EXPECT_EQ(d.GetSize(), 1);
        EXPECT_EQ(d.GetInt(0, 0), 0);
        EXPECT_EQ(d.GetInt(0, 1), 0);
        std::string hex;
        for (unsigned char ch : d.GetBytes(0, 2)) {
            char buf[3];
            snprintf(buf, sizeof buf, "%02x", ch);
            hex += buf;
        }
        rows.push_back(std::to_string(c.GetInt(r, 0)) + ":" + hex);
    }
    return rows;
}

// Replaces the bytes of a change view row.
void SetChange(c4_View changes, int row, const std::string &bytes) {
    changes.GetSubview(row, 1).SetBytes(0, 2, bytes);
}

class AsideTest : public mktest::ScratchTest {
protected:
    std::string SmallBase() {
        std::string path = Path("base.mk");
        mktest::WriteBytes(path, FromHex(kSmall));
        return path;
    }
};

TEST_F(AsideTest, ChangeViewHasMetakitsLayout) {
    std::string base = SmallBase();
    c4_Storage s(base.c_str(), 0);
    c4_Storage aside;
    ASSERT_TRUE(s.SetAside(aside)) << s.Error();
    EXPECT_TRUE(s.IsWritable());
    s.View("a").SetInt(0, 0, 6);
    ASSERT_TRUE(s.Commit()) << s.Error();
    EXPECT_EQ(aside.Description(), "_C[_O:I,_D[_K:I,_R:I,_B:B]]");
    // The x column, the V column of a pointing at it as ~0, and the root
    // pointing at that as ~1 (negative numbers written with a 00 prefix).
    EXPECT_EQ(ChangeRows(aside),
              (std::vector<std::string>{"8:060000000000", "14:8081860080", "18:8086615b783a495d81850081"}));
    EXPECT_EQ(ReadBytes(base), FromHex(kSmall));
    // Nothing changed: nothing is added.
    ASSERT_TRUE(s.Commit());
    EXPECT_EQ(aside.View("_C").GetSize(), 3);
    // A second change of the same column adds three rows again: the x
    // column, the V column naming it as ~3, the root naming that as ~4.
    s.View("a").SetInt(0, 0, 7);
    ASSERT_TRUE(s.Commit());
    EXPECT_EQ(ChangeRows(aside).size(), 6u);
    EXPECT_EQ(ChangeRows(aside)[3], "8:070000000000");
    EXPECT_EQ(ChangeRows(aside)[4], "14:8081860083");
    EXPECT_EQ(ChangeRows(aside)[5], "18:8086615b783a495d81850084");
}

// Random changes of every kind, committed aside round after round; after
// each round the read-only datafile with the aside declared anew must read
// exactly like the storage that committed, and the datafile must be as it
// was. At the end a full commit merges everything into the datafile.
TEST_F(AsideTest, RandomChangesReadBackThroughTheAside) {
    std::string base = Path("base.mk");
    std::string asidePath = Path("aside.mk");
    {
        c4_Storage s(base.c_str(), 1);
        ASSERT_TRUE(s.SetStructure("t", "i:I,s:S,b:B,d:D,sub[k:I,name:S]"));
        c4_View t = s.View("t");
        t.SetSize(20);
        for (int r = 0; r < 20; ++r) {
            t.SetInt(r, 0, r * 1000);
            t.SetString(r, 1, "row" + std::to_string(r));
        }
        ASSERT_TRUE(s.Commit());
    }
    const std::string baseBytes = ReadBytes(base);

    std::mt19937 rng(42);
    auto pick = [&rng](int n) { return int(rng() % unsigned(n)); };
    c4_Storage aside(asidePath.c_str(), 1);
    c4_Storage s(base.c_str(), 0);
    ASSERT_TRUE(s.SetAside(aside)) << s.Error();
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int op = 0; op < 6; ++op) {
            c4_View t = s.View("t");
            int rows = t.GetSize();
            switch (pick(7)) {
                case 0:
                    t.InsertRows(pick(rows + 1), 1 + pick(3));
                    break;
                case 1:
                    if (rows > 0) t.RemoveRows(pick(rows), 1 + pick(2));
                    break;
                case 2:
                    if (rows > 0) t.SetInt(pick(rows), 0, int32_t(rng()));
                    break;
                case 3:
                    if (rows > 0) t.SetString(pick(rows), 1, std::string(pick(40), char('a' + pick(26))));
                    break;
                case 4:
                    // Now and then an item large enough to be kept out of line.
                    if (rows > 0)
                        t.SetBytes(pick(rows), 2, std::string(pick(2) ? 12000 : 7, char(pick(256))));
                    break;
                case 5:
                    if (rows > 0) {
                        c4_View sub = t.GetSubview(pick(rows), 4);
                        sub.InsertRows(0, 1);
                        sub.SetInt(0, 0, pick(100000));
                        sub.SetString(0, 1, "k" + std::to_string(round));
                    }
                    break;
                default: {
                    std::string name = "n" + std::to_string(pick(3));
                    ASSERT_TRUE(s.SetStructure(name, "x:L,y:D"));
                    c4_View n = s.View(name);
                    n.SetSize(n.GetSize() + 1);
                    n.SetLong(n.GetSize() - 1, 0, int64_t(rng()) << 20);
                    n.SetDouble(n.GetSize() - 1, 1, round + 0.5);
                    break;
                }
            }
        }
        ASSERT_TRUE(s.Commit()) << s.Error();
        ASSERT_TRUE(aside.Commit()) << aside.Error();
        ASSERT_EQ(ReadBytes(base), baseBytes);
        c4_Storage again(base.c_str(), 0);
        c4_Storage againAside(asidePath.c_str(), 0);
        ASSERT_TRUE(again.SetAside(againAside)) << again.Error();
        ASSERT_EQ(Dump(again), Dump(s));
    }
    const std::string expected = Dump(s);
    // A saved image holds the aside columns too.
    mktest::StringStream image;
    ASSERT_TRUE(s.SaveTo(image));
    c4_Storage loaded;
    mktest::StringStream in(image.data());
    ASSERT_TRUE(loaded.LoadFrom(in));
    EXPECT_EQ(Dump(loaded), expected);

    // Merge: the datafile alone then holds everything, the aside nothing.
    ASSERT_TRUE(s.Rollback(true));
    EXPECT_FALSE(aside.IsAsideOfAnother());
    c4_Storage w(base.c_str(), 1);
    ASSERT_TRUE(w.SetAside(aside)) << w.Error();
    ASSERT_EQ(Dump(w), expected);
    ASSERT_TRUE(w.Commit(true)) << w.Error();
    EXPECT_EQ(aside.View("_C").GetSize(), 0);
    EXPECT_EQ(Dump(w), expected);
    c4_Storage merged(base.c_str(), 0);
    EXPECT_EQ(Dump(merged), expected);
    // Later commits go aside again, on top of the merged file.
    w.View("t").SetSize(1);
    ASSERT_TRUE(w.Commit()) << w.Error();
    ASSERT_TRUE(aside.Commit());
    c4_Storage last(base.c_str(), 0);
    c4_Storage lastAside(asidePath.c_str(), 0);
    ASSERT_TRUE(last.SetAside(lastAside)) << last.Error();
    EXPECT_EQ(Dump(last), Dump(w));
    EXPECT_EQ(Dump(merged), expected);
}

// Damage done to a valid aside (three rows: x column, V column, root): the
// declaration fails with a message and the storage reads as its datafile.
TEST_F(AsideTest, DamagedAsidesAreRefused) {
    struct Case {
        const char *name;
        void (*damage)(c4_View changes);
    };
    const Case cases[] = {
        {"root names a row that does not exist",
         [](c4_View c) { SetChange(c, 2, FromHex("8086615b783a495d818500e3")); }},
        {"rows missing before the root", [](c4_View c) { c.RemoveRows(0, 2); }},
        {"subview column names a row that does not exist",
         [](c4_View c) { SetChange(c, 1, FromHex("80818600b2")); }},
        {"column shorter than its reference", [](c4_View c) { SetChange(c, 0, FromHex("0600000000")); }},
        {"root that is not a root column", [](c4_View c) { SetChange(c, 2, "\x01\x02\x03"); }},
        {"record that keeps bytes", [](c4_View c) { c.GetSubview(0, 1).SetInt(0, 0, 1); }},
        {"record that resizes", [](c4_View c) { c.GetSubview(0, 1).SetInt(0, 1, -1); }},
    };
    std::string base = SmallBase();
    c4_Storage plain(base.c_str(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c4_Storage aside;
        {
            c4_Storage s(base.c_str(), 0);
            ASSERT_TRUE(s.SetAside(aside));
            s.View("a").SetInt(0, 0, 6);
            ASSERT_TRUE(s.Commit());
        }
        c.damage(aside.View("_C"));
        c4_Storage s(base.c_str(), 0);
        EXPECT_FALSE(s.SetAside(aside));
        EXPECT_FALSE(s.Error().empty());
        EXPECT_FALSE(s.HasAside());
        EXPECT_FALSE(s.IsCorrupt());
        EXPECT_EQ(Dump(s), Dump(plain));
        EXPECT_FALSE(aside.IsAsideOfAnother());
    }
    // A change view of another structure is not taken for one.
    c4_Storage other;
    other.SetStructure("_C", "_O:S");
    other.View("_C").SetSize(1);
    c4_Storage s(base.c_str(), 0);
    EXPECT_FALSE(s.SetAside(other));
    EXPECT_EQ(s.Error(), "not an aside storage: its view _C has another structure");
}

TEST_F(AsideTest, NegativePositionsNeedAnAside) {
    // kSmall with the V column's reference to x written as ~7.
    std::string path = Path("neg.mk");
    mktest::WriteBytes(path, FromHex("4a4c1a000000002e 050000000000 8081860087 8086615b783a495d81858e "
                                     "800000000000001e 8000000b00000013"));
    c4_Storage s(path.c_str(), 0);
    EXPECT_EQ(s.View("a").GetInt(0, 0), 0);
    EXPECT_TRUE(s.IsCorrupt());
    EXPECT_NE(s.Error().find("negative position"), std::string::npos) << s.Error();
}

// An aside that changes or goes away under its storage: commits fail
// instead of writing into nothing or mixing states; rollbacks resync.
TEST_F(AsideTest, AsideChangedOrClosedUnderneath) {
    std::string base = SmallBase();
    auto aside = std::make_unique<c4_Storage>();
    c4_Storage s(base.c_str(), 0);
    ASSERT_TRUE(s.SetAside(*aside));
    s.View("a").SetInt(0, 0, 6);
    ASSERT_TRUE(s.Commit());

    // Rows dropped from the aside by someone else.
    aside->View("_C").SetSize(0);
    s.View("a").SetInt(0, 0, 7);
    EXPECT_FALSE(s.Commit());
    EXPECT_NE(s.Error().find("aside storage changed"), std::string::npos) << s.Error();
    ASSERT_TRUE(s.Rollback());
    EXPECT_EQ(s.View("a").GetInt(0, 0), 5);
    s.View("a").SetInt(0, 0, 8);
    ASSERT_TRUE(s.Commit()) << s.Error();

    // One storage per aside, and never itself.
    c4_Storage t(base.c_str(), 0);
    EXPECT_FALSE(t.SetAside(*aside));
    EXPECT_FALSE(t.SetAside(t));
    c4_Storage mem;
    EXPECT_FALSE(mem.SetAside(*aside));
    EXPECT_FALSE(mem.HasAside());

    // A full commit of a read-only datafile fails and keeps the aside.
    EXPECT_FALSE(s.Commit(true));
    EXPECT_EQ(ReadBytes(base), FromHex(kSmall));
    EXPECT_TRUE(s.HasAside());

    // The aside goes away: the storage keeps what it read, commits fail, a
    // rollback reapplies what the aside held, rollback full drops it.
    aside.reset();
    EXPECT_EQ(s.View("a").GetInt(0, 0), 8);
    s.View("a").SetInt(0, 0, 9);
    EXPECT_FALSE(s.Commit());
    ASSERT_TRUE(s.Rollback());
    EXPECT_EQ(s.View("a").GetInt(0, 0), 8);
    ASSERT_TRUE(s.Rollback(true));
    EXPECT_FALSE(s.HasAside());
    EXPECT_EQ(s.View("a").GetInt(0, 0), 5);
    EXPECT_FALSE(s.IsWritable());
}

// A full commit into a writable datafile works without the aside too, and
// an aside damaged after its declaration makes a rollback report damage.
TEST_F(AsideTest, FullCommitAfterTheAsideIsGone) {
    std::string base = SmallBase();
    auto aside = std::make_unique<c4_Storage>();
    c4_Storage s(base.c_str(), 1);
    ASSERT_TRUE(s.SetAside(*aside));
    s.View("a").SetInt(0, 0, 6);
    ASSERT_TRUE(s.Commit());
    EXPECT_EQ(ReadBytes(base), FromHex(kSmall));

    c4_View c = aside->View("_C");
    c.GetSubview(2, 1).SetBytes(0, 2, "\x01");
    EXPECT_FALSE(s.Rollback());
    EXPECT_TRUE(s.IsCorrupt());
    EXPECT_FALSE(s.Commit());
    c.GetSubview(2, 1).SetBytes(0, 2, FromHex("8086615b783a495d81850081"));
    ASSERT_TRUE(s.Rollback());
    EXPECT_FALSE(s.IsCorrupt());
    EXPECT_EQ(s.View("a").GetInt(0, 0), 6);

    aside.reset();
    ASSERT_TRUE(s.Commit(true)) << s.Error();
    c4_Storage again(base.c_str(), 0);
    EXPECT_EQ(again.View("a").GetInt(0, 0), 6);
}

}  // namespace
