// Commits into payload files: the file must reopen at the committed state,
// still as a payload file (the database followed by one marker that ends
// the file), however far the commit moves the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/mk/mkdump.h"
#include "tests/mk/test_support.h"
#include "tests/storage/payload_files.h"

namespace {

namespace fs = std::filesystem;
using payloadtest::Filler;
using payloadtest::MarkerPositions;
using payloadtest::PayloadFile;

void AddRows(c4_Storage &s, const char *view, int rows, size_t valueSize) {
    ASSERT_TRUE(s.SetStructure(view, "n:I,b:B"));
    c4_View v = s.View(view);
    int first = v.GetSize();
    v.SetSize(first + rows);
    for (int r = first; r < first + rows; ++r) {
        v.SetInt(r, 0, r);
        v.SetBytes(r, 1, std::string(valueSize, char('a' + r % 26)));
    }
}

struct Case {
    const char *name;
    const char *fixture;  // nullptr: a marker without a database before it
    size_t trailer;
    int mode;
    void (*apply)(c4_Storage &s);
    bool inPlace = false;  // the first commit fits into free space
};

const Case kCases[] = {
    // The old marker stays within the last 4,096 bytes, where it would win
    // the search over a marker written after the new end.
    {"small growing commit", "types.mk", 100, 1, [](c4_Storage &s) { AddRows(s, "more", 3, 10); }},
    {"small growing commit without trailer", "types.mk", 0, 1,
     [](c4_Storage &s) { AddRows(s, "more", 3, 10); }},
    {"small growing commit, largest trailer", "types.mk", 1048528, 1,
     [](c4_Storage &s) { AddRows(s, "more", 1, 10); }},
    // Pushes the old marker more than 1,048,576 bytes away from the end.
    {"large commit", "types.mk", 100, 1, [](c4_Storage &s) { AddRows(s, "big", 3, 500000); }},
    {"commit into free space in place", "commits.mk", 100, 1,
     [](c4_Storage &s) {
         c4_View v = s.View("items");
         v.SetInt(0, 0, v.GetInt(0, 0) + 1);
     },
     true},
    {"extend mode", "extend.mk", 100, 2, [](c4_Storage &s) { s.View("v").RemoveRows(0, 1); }},
    {"marker without database", nullptr, 100, 1, [](c4_Storage &s) { AddRows(s, "fresh", 4, 50); }},
    {"marker without database, large", nullptr, 0, 1, [](c4_Storage &s) { AddRows(s, "fresh", 3, 500000); }},
};

class PayloadCommitTest : public mktest::ScratchTest {
protected:
    std::string Prepare(const Case &c) {
        std::string path = Path("kit");
        std::string db = c.fixture != nullptr ? mktest::ReadBytes(mktest::FixturePath(c.fixture)) : "";
        mktest::WriteBytes(path, PayloadFile(prefix_, db, c.trailer));
        return path;
    }

    // The file opens read-only as the given state, based where the database
    // starts, and is a payload file without trailer.
    void ExpectReopens(const std::string &path, const std::string &state) {
        c4_Storage s(path.c_str(), 0);
        EXPECT_TRUE(MkDumpStorage(s) == state) << "does not reopen at the committed state";
        EXPECT_EQ(s.Strategy()._baseOffset, int32_t(prefix_.size()));
        EXPECT_EQ(s.Strategy()._tailOffset, 48);
        std::string bytes = mktest::ReadBytes(path);
        EXPECT_EQ(bytes.substr(0, prefix_.size()), prefix_);
        EXPECT_EQ(MarkerPositions(bytes), std::vector<size_t>{bytes.size() - 48});
        EXPECT_EQ(c4_Storage::EndOfData(path.c_str(), nullptr), int64_t(bytes.size()) - 48);
    }

    const std::string prefix_ = Filler(3000);
};

TEST_F(PayloadCommitTest, FileReopensAtEveryCommittedState) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string path = Prepare(c);
        const auto size = fs::file_size(path);
        c4_Storage s(path.c_str(), c.mode);
        c.apply(s);
        ASSERT_TRUE(s.Commit()) << s.Error();
        std::string first = MkDumpStorage(s);
        ExpectReopens(path, first);
        if (c.inPlace) {
            // Only the trailer went.
            EXPECT_EQ(fs::file_size(path), size - c.trailer);
        }

        // Further commits of the same session, small then large.
        AddRows(s, "again", 2, 20);
        ASSERT_TRUE(s.Commit()) << s.Error();
        ExpectReopens(path, MkDumpStorage(s));
        AddRows(s, "again", 2, 400000);
        ASSERT_TRUE(s.Commit()) << s.Error();
        std::string last = MkDumpStorage(s);
        ExpectReopens(path, last);
        EXPECT_NE(first, last);

        // A rollback reads the file again from its new end.
        ASSERT_TRUE(s.Rollback()) << s.Error();
        EXPECT_TRUE(MkDumpStorage(s) == last);
    }
}

TEST_F(PayloadCommitTest, CommitWithoutChangesLeavesTheFileAlone) {
    std::string path = Prepare(kCases[0]);
    std::string bytes = mktest::ReadBytes(path);
    c4_Storage s(path.c_str(), 1);
    ASSERT_TRUE(s.Commit()) << s.Error();
    EXPECT_EQ(mktest::ReadBytes(path), bytes);
}

TEST_F(PayloadCommitTest, MarkerMovedBehindTheStoragesBack) {
    // Bytes appended by someone else after the open: the marker is no longer
    // where the storage found it, and nothing of the file is overwritten.
    std::string path = Prepare(kCases[0]);
    c4_Storage s(path.c_str(), 1);
    kCases[0].apply(s);
    std::ofstream(path, std::ios::binary | std::ios::app) << Filler(10);
    std::string changed = mktest::ReadBytes(path);
    EXPECT_FALSE(s.Commit());
    EXPECT_EQ(s.Error(), "I/O error during commit: the payload marker is no longer where the file had it");
    EXPECT_EQ(mktest::ReadBytes(path), changed);
}

TEST_F(PayloadCommitTest, DataHoldingTheMarkerNearTheEnd) {
    // The search takes the marker farthest from the end within the last
    // 4,096 bytes: a copy in the data there would hide the database. Such a
    // commit is refused and leaves the file as it was; farther away the copy
    // is harmless.
    struct DataCase {
        const char *name;
        const char *fixture;
        bool freed;    // the copy goes into space freed by earlier commits
        size_t after;  // bytes of other data committed after the copy
        bool refused;
    };
    const DataCase cases[] = {
        {"payload, growing commit, copy near the end", "types.mk", false, 0, true},
        {"payload, commit in place, copy near the end", "types.mk", true, 0, true},
        {"payload, growing commit, copy in freed space near the end", "types.mk", true, 500, true},
        {"marker without database, copy near the end", nullptr, false, 0, true},
        {"payload, copy far from the end", "types.mk", false, 9000, false},
    };
    for (const DataCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A payload file at path, opened as s, with value in the view copy
        // (not yet committed).
        auto prepare = [&](const std::string &path, const std::string &value) {
            std::string db = c.fixture != nullptr ? mktest::ReadBytes(mktest::FixturePath(c.fixture)) : "";
            mktest::WriteBytes(path, PayloadFile(prefix_, db, 100));
            auto s = std::make_unique<c4_Storage>(path.c_str(), 1);
            EXPECT_TRUE(s->SetStructure("copy", "b:B"));
            s->View("copy").SetSize(1);
            if (c.freed) {
                // Frees a 300-byte column near the end for the commit after the next.
                s->View("copy").SetBytes(0, 0, Filler(300));
                EXPECT_TRUE(s->Commit()) << s->Error();
                s->View("copy").SetBytes(0, 0, Filler(10));
                EXPECT_TRUE(s->Commit()) << s->Error();
            }
            s->View("copy").SetBytes(0, 0, value);
            if (c.after > 0) AddRows(*s, "later", 1, c.after);
            return s;
        };
        const std::string copy = Filler(100) + payloadtest::Marker();
        if (c.freed) {
            // The same commit without the copy leaves the file's size alone,
            // or (with other data after it) grows the file by no more than
            // that data: the copy lies in the freed space.
            std::string path = Path("plain");
            auto s = prepare(path, Filler(copy.size()));
            const auto size = fs::file_size(path);
            ASSERT_TRUE(s->Commit()) << s->Error();
            if (c.after == 0) {
                ASSERT_EQ(fs::file_size(path), size) << "the commit is not in place";
            } else {
                ASSERT_LT(fs::file_size(path), size + c.after + 100)
                    << "the copy did not go into freed space";
            }
        }
        std::string path = Path("kit");
        auto s = prepare(path, copy);
        std::string before = MkDump(path);
        EXPECT_EQ(s->Commit(), !c.refused) << s->Error();
        if (c.refused) {
            EXPECT_EQ(s->Error(), "I/O error during commit: data near the end holds the payload marker");
            EXPECT_EQ(MkDump(path), before);
            EXPECT_EQ(MarkerPositions(mktest::ReadBytes(path)).size(), 1u);
        } else {
            c4_Storage again(path.c_str(), 0);
            EXPECT_TRUE(MkDumpStorage(again) == MkDumpStorage(*s));
        }
    }
}

}  // namespace
