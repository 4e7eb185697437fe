// Commits cut short: by a power cut at any point, which leaves the file as
// the disk had it (everything up to the last sync, plus any of the writes
// since, whole, torn or lost, in any order), and by a failing write, sync
// or truncation, which the commit must report. Either way the file must
// open as the previous or the new committed state, for every kind of
// commit: growing, in place, extend mode, new file, payload files, aside
// storages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>
#include <unordered_set>

#include "tests/mk/mkdump.h"
#include "tests/mk/test_support.h"
#include "tests/storage/payload_files.h"

namespace {

// One file operation of a commit, as the file system got it.
struct Op {
    enum Kind { kWrite, kSync, kTruncate } kind;
    int64_t pos = 0;  // write: absolute offset; truncate: new size
    std::string bytes;
};

// Passes everything to the file and logs it. Syncs only log: the test
// computes what a sync would have made durable.
class RecordingIO : public PosixFileIO {
public:
    bool Write(FILE *file, int64_t pos, const void *buf, int64_t len) override {
        ops.push_back({Op::kWrite, pos, std::string(static_cast<const char *>(buf), size_t(len))});
        return PosixFileIO::Write(file, pos, buf, len);
    }
    bool Sync(FILE *) override {
        ops.push_back({Op::kSync, 0, ""});
        return true;
    }
    bool Truncate(FILE *file, int64_t size) override {
        ops.push_back({Op::kTruncate, size, ""});
        return PosixFileIO::Truncate(file, size);
    }

    std::vector<Op> ops;
};

constexpr int64_t kSector = 512;

// Applies a write to an image, only the sectors (at absolute multiples of
// kSector) selected by keep; bytes past the image's end that no kept piece
// covers read as zeros.
void ApplyWrite(std::string *image, const Op &op, const std::function<bool(int)> &keep) {
    int piece = 0;
    for (int64_t at = op.pos; at < op.pos + int64_t(op.bytes.size()); ++piece) {
        int64_t next = std::min<int64_t>((at / kSector + 1) * kSector, op.pos + int64_t(op.bytes.size()));
        if (keep(piece)) {
            if (int64_t(image->size()) < next) image->resize(size_t(next), '\0');
            image->replace(size_t(at), size_t(next - at), op.bytes, size_t(at - op.pos), size_t(next - at));
        }
        at = next;
    }
}

int Pieces(const Op &op) {
    if (op.bytes.empty()) return 0;
    return int((op.pos + int64_t(op.bytes.size()) - 1) / kSector - op.pos / kSector + 1);
}

void Apply(std::string *image, const Op &op) {
    if (op.kind == Op::kWrite) {
        ApplyWrite(image, op, [](int) { return true; });
    } else if (op.kind == Op::kTruncate) {
        image->resize(size_t(op.pos), '\0');
    }
}

// Calls check with every image of the file that a power cut during ops may
// leave, starting from initial: for each stretch between two syncs, the
// earlier stretches are on disk, and of the stretch's operations any may be
// lost, torn at sector boundaries, or land, in any order. Exhaustive for
// the crash points of a write-through disk (each prefix of a stretch) and
// for each operation alone or missing alone; otherwise sampled with a fixed
// seed.
void ForEachCrashImage(const std::string &initial, const std::vector<Op> &ops,
                       const std::function<void(const std::string &, const std::string &)> &check) {
    std::mt19937 rng(20240611);
    std::unordered_set<size_t> seen;
    auto visit = [&](const std::string &image, const std::string &how) {
        if (seen.insert(std::hash<std::string>()(image)).second) check(image, how);
    };
    std::string durable = initial;
    size_t start = 0;
    while (start <= ops.size()) {
        size_t end = start;
        while (end < ops.size() && ops[end].kind != Op::kSync)
            ++end;
        std::vector<const Op *> pending;
        for (size_t i = start; i < end; ++i)
            pending.push_back(&ops[i]);
        const size_t n = pending.size();
        const std::string where = "after operation " + std::to_string(start) + ": ";

        for (size_t j = 0; j <= n; ++j) {
            std::string image = durable;
            for (size_t i = 0; i < j; ++i)
                Apply(&image, *pending[i]);
            visit(image, where + "the first " + std::to_string(j) + " landed");
        }
        for (size_t skip = 0; skip < n; ++skip) {
            std::string alone = durable;
            Apply(&alone, *pending[skip]);
            visit(alone, where + "only operation " + std::to_string(start + skip) + " landed");
            std::string without = durable;
            for (size_t i = 0; i < n; ++i)
                if (i != skip) Apply(&without, *pending[i]);
            visit(without, where + "all but operation " + std::to_string(start + skip) + " landed");
        }
        // Torn writes of few sectors: every part of one, with the rest of
        // the stretch lost or landed.
        for (size_t t = 0; t < n; ++t) {
            const int pieces = pending[t]->kind == Op::kWrite ? Pieces(*pending[t]) : 0;
            if (pieces < 2 || pieces > 4) continue;
            for (unsigned mask = 1; mask + 1 < (1u << pieces); ++mask) {
                for (bool others : {false, true}) {
                    std::string image = durable;
                    for (size_t i = 0; i < n; ++i) {
                        if (i == t) {
                            ApplyWrite(&image, *pending[i], [mask](int p) { return (mask >> p) & 1; });
                        } else if (others) {
                            Apply(&image, *pending[i]);
                        }
                    }
                    visit(image, where + "operation " + std::to_string(start + t) + " torn (sectors " +
                                     std::to_string(mask) + ")" + (others ? ", the others landed" : ""));
                }
            }
        }
        for (int sample = 0; n > 0 && sample < 24; ++sample) {
            std::vector<size_t> order(n);
            for (size_t i = 0; i < n; ++i)
                order[i] = i;
            std::shuffle(order.begin(), order.end(), rng);
            std::string image = durable;
            std::string how = where + "sample " + std::to_string(sample) + ":";
            for (size_t i : order) {
                const Op &op = *pending[i];
                int fate = int(rng() % 3);  // 0 lost, 1 whole, 2 torn
                if (fate == 0) continue;
                how += " " + std::to_string(start + i) + (fate == 1 ? "" : "(torn)");
                if (op.kind == Op::kWrite && fate == 2) {
                    std::vector<bool> kept(size_t(Pieces(op)));
                    for (size_t p = 0; p < kept.size(); ++p)
                        kept[p] = rng() % 2 == 0;
                    ApplyWrite(&image, op, [&](int p) { return kept[size_t(p)]; });
                } else {
                    Apply(&image, op);
                }
            }
            visit(image, how);
        }

        for (const Op *op : pending)
            Apply(&durable, *op);
        start = end + 1;
    }
}

std::string DumpOf(const c4_Storage &s) {
    return MkDumpStorage(s) + (s.IsCorrupt() ? "\ncorrupt" : "");
}

std::string DumpFile(const std::string &path) {
    c4_Storage s(path.c_str(), 0);
    return DumpOf(s);
}

void AddBlobs(c4_Storage &s, int rows, size_t size) {
    s.SetStructure("blobs", "b:B");
    c4_View v = s.View("blobs");
    v.SetSize(rows);
    for (int r = 0; r < rows; ++r)
        v.SetBytes(r, 0, std::string(size, char('a' + r)));
}

void Bump(c4_Storage &s) {
    c4_View v = s.View(s.ViewNames()[0]);
    v.SetInt(0, 0, v.GetInt(0, 0) + 1);
}

// A commit to cut short. Its files are in the scratch folder: "d.mk", the
// database (a fixture behind prefix bytes of filler, followed by the payload
// marker and trailer bytes if trailer is at least 0), and whatever more
// makes. commit opens what it needs, the file it writes (tested) through io.
struct Case {
    const char *name;
    const char *fixture;  // nullptr: a new file (or, with a trailer, a marker alone)
    int prefix;
    int trailer;
    std::function<void(const std::string &dir)> more;
    const char *tested;
    std::function<bool(const std::string &dir, FileIO *io, std::string *error)> commit;
    std::function<std::string(const std::string &dir)> observe;
};

class DurabilityTest : public mktest::ScratchTest {
protected:
    std::string Dir() const { return dir_.string(); }

    // Puts the files of a case in place, in their state before the commit.
    void Prepare(const Case &c) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::string db = c.fixture != nullptr ? mktest::ReadBytes(mktest::FixturePath(c.fixture)) : "";
        std::string bytes = payloadtest::Filler(size_t(c.prefix)) + db;
        if (c.trailer >= 0) bytes += payloadtest::Marker() + payloadtest::Filler(size_t(c.trailer));
        if (!bytes.empty()) mktest::WriteBytes(Dir() + "/d.mk", bytes);
        if (c.more) c.more(Dir());
    }
};

// Opens "d.mk" in a mode, applies a change, commits.
std::function<bool(const std::string &, FileIO *, std::string *)> CommitIn(int mode,
                                                                           void (*apply)(c4_Storage &)) {
    return [mode, apply](const std::string &dir, FileIO *io, std::string *error) {
        c4_Storage s((dir + "/d.mk").c_str(), mode, io);
        apply(s);
        bool ok = s.Commit();
        *error = s.Error();
        return ok;
    };
}

std::string ObserveFile(const std::string &dir) {
    return DumpFile(dir + "/d.mk");
}

// "d.mk" alone and as seen through its aside storage "a.mk".
std::string ObserveWithAside(const std::string &dir) {
    c4_Storage s((dir + "/d.mk").c_str(), 0);
    std::string alone = DumpOf(s);
    c4_Storage aside((dir + "/a.mk").c_str(), 0);
    if (!s.SetAside(aside)) return alone + "\naside refused: " + s.Error();
    return alone + "\nwith aside:\n" + DumpOf(s);
}

// An aside storage "a.mk" that already holds a change of "d.mk".
void AsideWithAChange(const std::string &dir) {
    c4_Storage aside((dir + "/a.mk").c_str(), 1);
    c4_Storage s((dir + "/d.mk").c_str(), 0);
    ASSERT_TRUE(s.SetAside(aside)) << s.Error();
    Bump(s);
    ASSERT_TRUE(s.Commit()) << s.Error();
    ASSERT_TRUE(aside.Commit()) << aside.Error();
}

void Grow(c4_Storage &s) {
    c4_View t = s.View("t");
    t.SetSize(50);
    t.SetString(49, t.FindProperty("s"), std::string(3000, 'g'));
}

const Case kCases[] = {
    {"growing commit", "types.mk", 0, -1, nullptr, "d.mk", CommitIn(1, Grow), ObserveFile},
    {"commit reusing free space in place", "commits.mk", 0, -1, nullptr, "d.mk", CommitIn(1, Bump),
     ObserveFile},
    // The 16 bytes of the new tails, or the 8-byte commit tail that an
    // in-place commit rewrites, would cross a 512-byte boundary here (its
    // parts could reach the disk apart).
    {"growing commit, tails across a sector boundary", "types.mk", 274, -1, nullptr, "d.mk",
     CommitIn(1, Grow), ObserveFile},
    {"in place, commit tail across a sector boundary", "commits.mk", 423, -1, nullptr, "d.mk",
     CommitIn(1, Bump), ObserveFile},
    {"extend mode", "extend.mk", 0, -1, nullptr, "d.mk",
     CommitIn(2, [](c4_Storage &s) { s.View(s.ViewNames()[0]).RemoveRows(0, 1); }), ObserveFile},
    {"new file", nullptr, 0, -1, nullptr, "d.mk",
     CommitIn(1,
              [](c4_Storage &s) {
                  s.SetStructure("a", "x:I,s:S");
                  c4_View a = s.View("a");
                  a.SetSize(3);
                  a.SetString(2, 1, "three");
              }),
     ObserveFile},
    // Payload files: the old marker must lose the search only once the new
    // state is complete. A small commit leaves it within the first window,
    // a large one moves it out of the search's reach.
    {"payload, small growing commit", "types.mk", 1000, 100, nullptr, "d.mk",
     CommitIn(1, [](c4_Storage &s) { AddBlobs(s, 2, 10); }), ObserveFile},
    // (With this prefix the new marker after the new tails crosses a sector
    // boundary.)
    {"payload, large commit", "types.mk", 1394, 100, nullptr, "d.mk",
     CommitIn(1, [](c4_Storage &s) { AddBlobs(s, 1, 1100000); }), ObserveFile},
    {"payload, in place", "commits.mk", 1000, 100, nullptr, "d.mk", CommitIn(1, Bump), ObserveFile},
    {"payload, extend mode", "extend.mk", 1000, 0, nullptr, "d.mk",
     CommitIn(2, [](c4_Storage &s) { s.View("v").RemoveRows(0, 1); }), ObserveFile},
    {"payload, marker without database", nullptr, 1000, 100, nullptr, "d.mk",
     CommitIn(1, [](c4_Storage &s) { AddBlobs(s, 2, 10); }), ObserveFile},
    // Aside storages: the commit goes into the aside's change view, which its
    // own commit writes; a full commit writes the datafile and must leave
    // the aside's stale rows describing the same state.
    {"aside storage", "commits.mk", 0, -1, AsideWithAChange, "a.mk",
     [](const std::string &dir, FileIO *io, std::string *error) {
         c4_Storage aside((dir + "/a.mk").c_str(), 1, io);
         c4_Storage s((dir + "/d.mk").c_str(), 0);
         if (!s.SetAside(aside)) return false;
         AddBlobs(s, 2, 300);
         bool ok = s.Commit() && aside.Commit();
         *error = s.Error() + aside.Error();
         return ok;
     },
     ObserveWithAside},
    {"full commit with an aside storage", "commits.mk", 0, -1, AsideWithAChange, "d.mk",
     [](const std::string &dir, FileIO *io, std::string *error) {
         c4_Storage aside((dir + "/a.mk").c_str(), 0);
         c4_Storage s((dir + "/d.mk").c_str(), 1, io);
         if (!s.SetAside(aside)) return false;
         AddBlobs(s, 2, 300);
         bool ok = s.Commit(true);
         *error = s.Error();
         return ok;
     },
     ObserveWithAside},
};

TEST_F(DurabilityTest, PowerCutAtAnyPointLeavesTheOldOrNewState) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string tested = Dir() + "/" + c.tested;
        Prepare(c);
        const std::string oldState = c.observe(Dir());
        const std::string initial = mktest::ReadBytes(tested);
        RecordingIO io;
        std::string error;
        ASSERT_TRUE(c.commit(Dir(), &io, &error)) << error;
        const std::string newState = c.observe(Dir());
        ASSERT_NE(oldState, newState);
        int images = 0;
        ForEachCrashImage(initial, io.ops, [&](const std::string &image, const std::string &how) {
            ++images;
            mktest::WriteBytes(tested, image);
            std::string now = c.observe(Dir());
            EXPECT_TRUE(now == oldState || now == newState) << "opens as another state, " << how;
        });
        EXPECT_GT(images, 2);
    }
}

enum class Fault {
    kFail,     // the operation fails, nothing written; later ones work
    kPartial,  // a write that grows the file stores half its bytes, then fails
};

// Injects one fault at a chosen operation (writes, syncs and truncations
// counted together).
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
        return PosixFileIO::Write(file, pos, buf, len);
    }
    bool Sync(FILE *file) override {
        if (Hit()) {
            errno = EIO;
            return false;
        }
        return fflush(file) == 0;  // what the test reads back is in the page cache
    }
    bool Truncate(FILE *file, int64_t size) override {
        if (Hit()) return false;
        return PosixFileIO::Truncate(file, size);
    }

    bool reached() const { return count_ > at_; }

private:
    bool Hit() { return count_++ == at_; }

    Fault fault_;
    int at_;
    int count_ = 0;
};

TEST_F(DurabilityTest, FailedOperationIsReportedAndLeavesTheOldState) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Prepare(c);
        const std::string oldState = c.observe(Dir());
        std::string error;
        ASSERT_TRUE(c.commit(Dir(), nullptr, &error)) << error;
        const std::string newState = c.observe(Dir());
        for (Fault fault : {Fault::kFail, Fault::kPartial}) {
            for (int at = 0;; ++at) {
                SCOPED_TRACE("fault " + std::to_string(int(fault)) + " at operation " + std::to_string(at));
                Prepare(c);
                FaultyIO io(fault, at);
                bool ok = c.commit(Dir(), &io, &error);
                std::string now = c.observe(Dir());
                if (!io.reached()) {
                    EXPECT_TRUE(ok);
                    EXPECT_TRUE(now == newState) << "file does not open as the new state";
                    break;
                }
                EXPECT_FALSE(ok) << "a failed operation was not reported";
                EXPECT_FALSE(error.empty());
                EXPECT_TRUE(now == oldState) << "file does not open as the previous state";
            }
        }
    }
}

TEST_F(DurabilityTest, FailedCommitCanBeRetried) {
    Prepare(kCases[0]);
    std::string path = Dir() + "/d.mk";
    FaultyIO io(Fault::kFail, 2);
    c4_Storage s(path.c_str(), 1, &io);
    AddBlobs(s, 3, 100);
    std::string wanted = MkDumpStorage(s);
    ASSERT_FALSE(s.Commit());
    ASSERT_TRUE(s.Commit()) << s.Error();
    EXPECT_TRUE(DumpFile(path) == wanted);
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
