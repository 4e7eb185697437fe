// Damaged and hostile files: a clean error, an empty storage, or exactly
// the data that the damaged bytes still describe; never a crash, a hang, a
// huge allocation or values that no reading of the bytes gives. Walking
// every value exercises the lazily decoded columns too.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cstring>
#include <functional>
#include <map>

#include "mk/seq.h"
#include "mk/varint.h"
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

// A value: the column it belongs to (a path of view and property indices,
// independent of names), its row, how it reads (I, F as its 32 bits, Q for
// the 64 bits of L and D, S, B, V as a row count) and what.
struct Value {
    std::string column;
    int row;
    char kind;
    std::string text;

    bool operator==(const Value &o) const {
        return column == o.column && row == o.row && kind == o.kind && text == o.text;
    }
    bool operator!=(const Value &o) const { return !(*this == o); }
};

// What a file holds: its values, and apart from them the names and types.
struct Contents {
    std::vector<Value> values;
    std::string names;
    bool corrupt = false;
    bool empty = false;  // no views: a file without a database
};

void ListValues(const c4_View &view, const std::string &path, Contents *out) {
    for (int p = 0; p < view.NumProperties(); ++p) {
        c4_PropInfo info = view.Property(p);
        out->names += info.name + ":" + info.type + " ";
    }
    out->names += "| ";
    for (int r = 0; r < view.GetSize(); ++r) {
        for (int p = 0; p < view.NumProperties(); ++p) {
            Value v{path + "/" + std::to_string(p), r, view.Property(p).type, ""};
            switch (v.kind) {
                case 'I':
                    v.text = std::to_string(view.GetInt(r, p));
                    break;
                case 'F': {
                    float f = view.GetFloat(r, p);
                    uint32_t bits;
                    memcpy(&bits, &f, 4);
                    v.text = std::to_string(bits);
                    break;
                }
                case 'L':
                case 'D': {
                    int64_t bits = view.GetLong(r, p);
                    if (v.kind == 'D') {
                        double d = view.GetDouble(r, p);
                        memcpy(&bits, &d, 8);
                    }
                    v.kind = 'Q';
                    v.text = std::to_string(bits);
                    break;
                }
                case 'S':
                    v.text = view.GetString(r, p);
                    break;
                case 'B':
                    v.text = view.GetBytes(r, p);
                    break;
                case 'V': {
                    c4_View sub = view.GetSubview(r, p);
                    v.text = std::to_string(sub.GetSize());
                    ListValues(sub, v.column + "[" + std::to_string(r) + "]", out);
                    break;
                }
            }
            out->values.push_back(v);
        }
    }
}

// True when a value read under a changed type is what its stored bytes
// mean under that type: L and D share their 64 bits (no difference
// appears), a numeric column without stored bytes reads 0 under any
// numeric type, and bytes that end with 00 read as the string before it.
bool SameBytesRetyped(const Value &good, const Value &damaged) {
    if (good.kind == damaged.kind) return good.text == damaged.text;
    const std::string numeric = "IFQ";
    if (numeric.find(good.kind) != std::string::npos && numeric.find(damaged.kind) != std::string::npos) {
        return good.text == "0" && damaged.text == "0";
    }
    if (good.kind == 'B' && damaged.kind == 'S') {
        return good.text.empty()
                   ? damaged.text.empty()
                   : good.text.back() == '\0' && damaged.text == good.text.substr(0, good.text.find('\0'));
    }
    return false;
}

Contents ContentsOf(const std::string &path) {
    c4_Storage s(path.c_str(), 0);
    Contents c;
    std::vector<std::string> names = s.ViewNames();
    for (size_t v = 0; v < names.size(); ++v) {
        c.names += names[v] + "[";
        ListValues(s.View(names[v]), std::to_string(v), &c);
        c.names += "] ";
    }
    c.corrupt = s.IsCorrupt();
    c.empty = names.empty();
    return c;
}

// What each byte of an undamaged file holds: a value's own bytes (in a
// data column, an integer column or a memo item) or the structure of a
// column (its reference, sizes or memo column, the subview column of a
// view, the references of the top-level views), each owned by a column;
// the names and types of the description; or nothing that a value depends
// on by itself (marks, the root's leading bytes, free space).
struct ByteMap {
    std::vector<std::string> owner;  // a column's path, "" for none
    std::vector<bool> valueBytes;    // the owner's values themselves
    std::vector<bool> description;
};

void Own(ByteMap *map, int64_t from, int64_t size, const std::string &column, bool value) {
    for (int64_t i = from; i < from + size && i < int64_t(map->owner.size()); ++i) {
        map->owner[size_t(i)] = column;
        map->valueBytes[size_t(i)] = value;
    }
}

void MapSeq(ByteMap *map, int64_t base, mk::Seq &seq, const std::string &path) {
    for (int p = 0; p < seq.NumPersistent(); ++p) {
        const std::string column = path + "/" + std::to_string(p);
        switch (seq.field(p).type) {
            case 'V': {
                auto *sc = static_cast<mk::SubviewColumn *>(seq.column(p));
                Own(map, base + sc->ref().pos, sc->ref().size, column, false);
                for (int r = 0; r < seq.rows(); ++r)
                    MapSeq(map, base, *sc->Get(r), column + "[" + std::to_string(r) + "]");
                break;
            }
            case 'S':
            case 'B': {
                auto *bc = static_cast<mk::BytesColumn *>(seq.column(p));
                Own(map, base + bc->dataRef().pos, bc->dataRef().size, column, true);
                Own(map, base + bc->sizesRef().pos, bc->sizesRef().size, column, false);
                Own(map, base + bc->memoRef().pos, bc->memoRef().size, column, false);
                const auto *q = seq.backing()->At(bc->memoRef(), "memo");
                const auto *end = q + bc->memoRef().size;
                int64_t skip;
                mk::Ref item;
                while (q < end && mk::GetVarint(&q, end, &skip) && mk::GetVarint(&q, end, &item.size)) {
                    if (item.size > 0 && !mk::GetVarint(&q, end, &item.pos)) break;
                    Own(map, base + item.pos, item.size, column, true);
                }
                break;
            }
            default: {
                const mk::Ref &ref = static_cast<mk::IntColumn *>(seq.column(p))->ref();
                Own(map, base + ref.pos, ref.size, column, true);
            }
        }
    }
}

ByteMap MapOf(const std::string &path, size_t size) {
    ByteMap map;
    map.owner.assign(size, "");
    map.valueBytes.assign(size, false);
    map.description.assign(size, false);
    c4_Storage s(path.c_str(), 0);
    const c4_Strategy &st = s.Strategy();
    std::vector<std::string> names = s.ViewNames();
    for (size_t v = 0; v < names.size(); ++v)
        MapSeq(&map, st._baseOffset, *s.View(names[v]).seq(), std::to_string(v));
    // The root column: 0, the description's length and text, 1 (rows), then
    // the reference of each view's subview column.
    const uint8_t *root = st._mapStart + st._rootPos;
    const uint8_t *end = root + st._rootLen;
    const uint8_t *q = root;
    int64_t zero = 0, length = 0, rows = 0;
    EXPECT_TRUE(mk::GetVarint(&q, end, &zero) && mk::GetVarint(&q, end, &length));
    const int64_t text = st._baseOffset + (q - st._mapStart);
    for (int64_t i = 0; i < length; ++i)
        map.description[size_t(text + i)] = true;
    q += length;
    EXPECT_TRUE(mk::GetVarint(&q, end, &rows));
    for (size_t v = 0; v < names.size(); ++v) {
        const uint8_t *from = q;
        mk::Ref ref;
        EXPECT_TRUE(mk::GetVarint(&q, end, &ref.size) && (ref.size == 0 || mk::GetVarint(&q, end, &ref.pos)));
        Own(&map, st._baseOffset + (from - st._mapStart), q - from, std::to_string(v), false);
        Own(&map, st._baseOffset + ref.pos, ref.size, std::to_string(v), false);
    }
    return map;
}

// True when a value's column lies within the one owned (the column itself
// or, for a view or subview column, everything below it).
bool Within(const std::string &column, const std::string &owned) {
    return !owned.empty() && column.compare(0, owned.size(), owned) == 0 &&
           (column.size() == owned.size() || column[owned.size()] == '/' || column[owned.size()] == '[');
}

// "" when damaged contents are acceptable for damage at byte at of a file
// whose contents were good: an error, no database at all, the same
// contents, or changes that the damaged byte explains: one value for a
// value's own bytes, the values of the owning column for its structure
// (the format keeps no checksums), names for the description.
std::string Unacceptable(const Contents &good, const Contents &damaged, const ByteMap &map, size_t at) {
    if (damaged.corrupt || damaged.empty) return "";
    if (map.description[at]) {
        // Names may change, and a property's type, as long as its stored
        // bytes read as that type.
        if (damaged.values.size() != good.values.size()) return "other rows or properties";
        for (size_t i = 0; i < good.values.size(); ++i) {
            const Value &g = good.values[i];
            const Value &d = damaged.values[i];
            if (g.column != d.column || g.row != d.row || !SameBytesRetyped(g, d)) {
                return "value of " + g.column + " row " + std::to_string(g.row) + " reads as " + d.kind;
            }
        }
        return "";
    }
    const std::string &owner = map.owner[at];
    auto outside = [&owner](const Contents &c) {
        std::vector<Value> rest;
        for (const Value &v : c.values)
            if (!Within(v.column, owner)) rest.push_back(v);
        return rest;
    };
    if (outside(damaged) != outside(good)) {
        return owner.empty() ? "values changed" : "values beyond column " + owner + " changed";
    }
    if (map.valueBytes[at]) {
        int changed = 0;
        for (size_t i = 0; i < good.values.size() && i < damaged.values.size(); ++i)
            changed += good.values[i] != damaged.values[i];
        if (changed > 1 || good.values.size() != damaged.values.size()) return "more than one value changed";
    }
    if (damaged.names != good.names) return "names changed";
    return "";
}

// A file in memory, reopened by name for each variant: thousands of them
// cost no disk writes.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("damaged.mk", 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {}
    ~MemoryFile() { close(fd_); }
    const std::string &Holding(const std::string &bytes) {
        EXPECT_EQ(ftruncate(fd_, 0), 0);
        EXPECT_EQ(pwrite(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        return path_;
    }

private:
    int fd_;
    std::string path_;
};

// The bytes to damage: of each kind (values, structure, description, the
// rest) all, or 200 spread evenly over a larger file.
std::vector<size_t> Sample(const ByteMap &map, size_t size) {
    std::map<int, std::vector<size_t>> kinds;
    for (size_t i = 0; i < size; ++i) {
        kinds[map.description[i] ? 0 : map.owner[i].empty() ? 1 : map.valueBytes[i] ? 2 : 3].push_back(i);
    }
    std::vector<size_t> sample;
    for (const auto &kind : kinds) {
        const std::vector<size_t> &all = kind.second;
        for (size_t k = 0; k < std::min<size_t>(all.size(), 200); ++k)
            sample.push_back(all[k * all.size() / std::min<size_t>(all.size(), 200)]);
    }
    return sample;
}

TEST_F(DamageTest, TruncatedFileGivesAnErrorOrNoDatabase) {
    for (const char *name : {"types.mk", "nested.mk", "memo.mk", "commits.mk", "prefixed.mk"}) {
        SCOPED_TRACE(name);
        std::string bytes = mktest::ReadBytes(mktest::FixturePath(name));
        Contents good = ContentsOf(mktest::FixturePath(name));
        MemoryFile file;
        for (size_t len = 0; len < bytes.size(); len += (len < 600 ? 1 : 97)) {
            Contents damaged = ContentsOf(file.Holding(bytes.substr(0, len)));
            EXPECT_TRUE(damaged.corrupt || damaged.empty) << "cut at " << len << " opens with data";
        }
    }
}

TEST_F(DamageTest, BitFlipGivesAnErrorOrTheSameData) {
    for (const char *name :
         {"types.mk", "rows_0_1.mk", "int_tiny.mk", "strings.mk", "nested.mk", "prefixed.mk", "commits.mk",
          "memo.mk", "views_many.mk", "floats.mk", "names.mk"}) {
        SCOPED_TRACE(name);
        const std::string fixture = mktest::FixturePath(name);
        const std::string bytes = mktest::ReadBytes(fixture);
        const Contents good = ContentsOf(fixture);
        const ByteMap map = MapOf(fixture, bytes.size());
        std::map<std::string, int> problems;
        MemoryFile file;
        for (size_t i : Sample(map, bytes.size())) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string flipped = bytes;
                flipped[i] ^= char(1 << bit);
                std::string why = Unacceptable(good, ContentsOf(file.Holding(flipped)), map, i);
                if (!why.empty() && problems[why]++ < 3) {
                    ADD_FAILURE() << "bit " << bit << " of byte " << i << ": " << why;
                }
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
        {"double column of 4 bits per row",
         "4a4c1a000000002d 050000000000 80818688 8086615b783a445d81848e 800000000000001d 8000000b00000012"},
        // a[s:S] holding "hi" (data 2 bytes at 8, sizes 5 bytes at 10, V
        // column 7 bytes at 15, root column at 22).
        {"string without its terminating zero byte",
         "4a4c1a0000000031 6869 0200000000 80818288858a80 8086615b733a535d81878f 8000000000000021 "
         "8000000b00000016"},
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

// The fuzz target's body (tests/mk/mk_load_fuzz.cpp): opens the input as a
// datafile and loads it as a stream image, reading values and saving.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// A field of /proc/self/status in bytes (the kB figure), or -1.
int64_t StatusBytes(const std::string &field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
    return -1;
}

// Runs fn in a child process; "" when it ended normally, having grown its
// resident memory by no more than limitBytes, else what went wrong. A child
// that runs longer than seconds is stopped, and one that maps a gigabyte
// more than it started with cannot get more.
std::string RunWithin(int64_t limitBytes, unsigned seconds, const std::function<void()> &fn) {
    constexpr int kTooMuchMemory = 3;
    pid_t pid = fork();
    if (pid == 0) {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts at the current size
        const int64_t start = StatusBytes("VmRSS");
        const rlim_t most = rlim_t(StatusBytes("VmSize") + (int64_t(1) << 30));
        struct rlimit limit = {most, most};
        setrlimit(RLIMIT_AS, &limit);
        alarm(seconds);
        fn();
        _exit(StatusBytes("VmHWM") - start > limitBytes ? kTooMuchMemory : 0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return "could not run";
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == SIGALRM ? "took too long"
                                           : "killed by signal " + std::to_string(WTERMSIG(status));
    }
    if (WEXITSTATUS(status) == kTooMuchMemory) return "took too much memory";
    return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
}

// Inputs the fuzz target once found too slow or too hungry: each must still
// go through the target's body at once, with little memory. The limits are
// generous: the inputs need milliseconds and a few megabytes.
TEST(FuzzRegressions, FinishAtOnceInLittleMemory) {
    int inputs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(MK_FUZZ_REGRESSIONS)) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::string bytes = mktest::ReadBytes(entry.path().string());
        EXPECT_EQ(RunWithin(64 << 20, 20,
                            [&bytes] {
                                LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()),
                                                       bytes.size());
                            }),
                  "");
        ++inputs;
    }
    EXPECT_GT(inputs, 0);
}

}  // namespace
