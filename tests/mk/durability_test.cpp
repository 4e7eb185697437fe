// Commits interrupted at every write and sync: the file must always open as
// the previous or the new committed state, and a reported failure must
// leave the previous state.
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/mk/mkdump.h"
#include "tests/mk/test_support.h"
#include "tests/storage/payload_files.h"

namespace {

enum class Fault {
    kFail,     // the operation fails, nothing written; later ones work
    kPartial,  // a write that grows the file stores half its bytes, then fails
    kCrash,    // from this operation on nothing reaches the file any more
};

// Counts writes, syncs and truncations and injects one fault at a chosen operation.
class FaultyIO : public PosixFileIO {
public:
    FaultyIO(Fault fault, int at) : fault_(fault), at_(at) {}

    bool Write(FILE *file, int64_t pos, const void *buf, int64_t len) override {
        if (Hit()) {
            if (fault_ == Fault::kPartial && pos + len > Size(file)) {
                PosixFileIO::Write(file, pos, buf, len / 2);
            }
            errno = ENOSPC;
            return false;
        }
        if (dead_) return false;
        return PosixFileIO::Write(file, pos, buf, len);
    }
    bool Sync(FILE *file) override {
        if (Hit()) {
            errno = EIO;
            return false;
        }
        return !dead_ && PosixFileIO::Sync(file);
    }
    bool Truncate(FILE *file, int64_t size) override {
        if (Hit()) return false;
        return !dead_ && PosixFileIO::Truncate(file, size);
    }

    bool reached() const { return count_ > at_; }

private:
    bool Hit() {
        if (count_++ != at_) return false;
        if (fault_ == Fault::kCrash) dead_ = true;
        return true;
    }

    Fault fault_;
    int at_;
    int count_ = 0;
    bool dead_ = false;
};

struct Scenario {
    const char *name;
    const char *fixture;  // nullptr: a new file (or a marker alone)
    int mode;
    void (*apply)(c4_Storage &s);
    // At least 0: a payload file, the database behind foreign bytes and
    // followed by the payload marker and this many trailing bytes.
    int trailer = -1;
};

void AddBlobs(c4_Storage &s, int rows, size_t size) {
    s.SetStructure("blobs", "b:B");
    c4_View v = s.View("blobs");
    v.SetSize(rows);
    for (int r = 0; r < rows; ++r)
        v.SetBytes(r, 0, std::string(size, char('a' + r)));
}

const Scenario kScenarios[] = {
    {"growing commit", "types.mk", 1,
     [](c4_Storage &s) {
         c4_View t = s.View("t");
         t.SetSize(50);
         t.SetString(49, t.FindProperty("s"), std::string(3000, 'g'));
     }},
    {"commit reusing free space in place", "commits.mk", 1,
     [](c4_Storage &s) {
         c4_View v = s.View(s.ViewNames()[0]);
         v.SetInt(0, 0, v.GetInt(0, 0) + 1);
     }},
    {"extend mode", "extend.mk", 2,
     [](c4_Storage &s) {
         c4_View v = s.View(s.ViewNames()[0]);
         v.RemoveRows(0, 1);
     }},
    {"new file", nullptr, 1,
     [](c4_Storage &s) {
         s.SetStructure("a", "x:I,s:S");
         c4_View a = s.View("a");
         a.SetSize(3);
         a.SetString(2, 1, "three");
     }},
    // Payload files: the old marker must lose the search only once the new
    // state is complete. A small commit leaves it within the first window,
    // a large one moves it out of the search's reach.
    {"payload, small growing commit", "types.mk", 1, [](c4_Storage &s) { AddBlobs(s, 2, 10); }, 100},
    {"payload, large commit", "types.mk", 1, [](c4_Storage &s) { AddBlobs(s, 1, 1100000); }, 100},
    {"payload, in place", "commits.mk", 1,
     [](c4_Storage &s) {
         c4_View v = s.View(s.ViewNames()[0]);
         v.SetInt(0, 0, v.GetInt(0, 0) + 1);
     },
     100},
    {"payload, extend mode", "extend.mk", 2, [](c4_Storage &s) { s.View("v").RemoveRows(0, 1); }, 0},
    {"payload, marker without database", nullptr, 1, [](c4_Storage &s) { AddBlobs(s, 2, 10); }, 100},
};

class DurabilityTest : public mktest::ScratchTest {
protected:
    std::string Prepare(const Scenario &sc) {
        std::string path = Path("d.mk");
        std::filesystem::remove(path);
        if (sc.trailer >= 0) {
            std::string db = sc.fixture != nullptr ? mktest::ReadBytes(mktest::FixturePath(sc.fixture)) : "";
            mktest::WriteBytes(path, payloadtest::PayloadFile(payloadtest::Filler(1000), db, sc.trailer));
        } else if (sc.fixture != nullptr) {
            std::filesystem::copy_file(mktest::FixturePath(sc.fixture), path);
        }
        return path;
    }

    std::string DumpOf(const std::string &path) {
        c4_Storage s(path.c_str(), 0);
        return MkDumpStorage(s) + (s.IsCorrupt() ? "\ncorrupt" : "");
    }
};

TEST_F(DurabilityTest, EveryInterruptedCommitLeavesTheOldOrNewState) {
    for (const Scenario &sc : kScenarios) {
        SCOPED_TRACE(sc.name);
        std::string path = Prepare(sc);
        std::string oldState = DumpOf(path);
        std::string newState;
        {
            c4_Storage s(path.c_str(), sc.mode);
            sc.apply(s);
            ASSERT_TRUE(s.Commit()) << s.Error();
            newState = DumpOf(path);
        }
        ASSERT_NE(oldState, newState);
        for (Fault fault : {Fault::kFail, Fault::kPartial, Fault::kCrash}) {
            for (int at = 0;; ++at) {
                SCOPED_TRACE("fault " + std::to_string(int(fault)) + " at operation " + std::to_string(at));
                path = Prepare(sc);
                FaultyIO io(fault, at);
                bool ok;
                {
                    c4_Storage s(path.c_str(), sc.mode, &io);
                    sc.apply(s);
                    ok = s.Commit();
                    if (!ok && fault != Fault::kCrash) {
                        EXPECT_FALSE(s.Error().empty());
                    }
                }
                std::string now = DumpOf(path);
                if (!io.reached()) {
                    EXPECT_TRUE(ok);
                    EXPECT_TRUE(now == newState) << "file does not open as the new state";
                    break;
                }
                if (fault == Fault::kCrash) {
                    EXPECT_TRUE(now == oldState || now == newState) << "file opens as another state";
                } else {
                    EXPECT_FALSE(ok) << "a failed operation was not reported";
                    EXPECT_TRUE(now == oldState) << "file does not open as the previous state";
                }
            }
        }
    }
}

TEST_F(DurabilityTest, FailedCommitCanBeRetried) {
    std::string path = Prepare(kScenarios[0]);
    FaultyIO io(Fault::kFail, 2);
    c4_Storage s(path.c_str(), 1, &io);
    kScenarios[0].apply(s);
    std::string wanted = MkDumpStorage(s);
    ASSERT_FALSE(s.Commit());
    ASSERT_TRUE(s.Commit()) << s.Error();
    EXPECT_TRUE(DumpOf(path) == wanted);
}

TEST_F(DurabilityTest, ReadOnlyAndInMemoryStoragesRefuseToCommit) {
    std::string path = Path("ro.mk");
    std::filesystem::copy_file(mktest::FixturePath("types.mk"), path);
    std::string before = mktest::ReadBytes(path);
    {
        c4_Storage s(path.c_str(), 0);
        s.View("t").SetSize(1);
        EXPECT_FALSE(s.Commit());
        EXPECT_NE(s.Error().find("I/O error during commit"), std::string::npos);
    }
    EXPECT_EQ(mktest::ReadBytes(path), before);
    c4_Storage mem;
    mem.SetStructure("a", "x:I");
    EXPECT_FALSE(mem.Commit());
    EXPECT_EQ(mem.Error(), "cannot commit temporary dataset");
}

}  // namespace
