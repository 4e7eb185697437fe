// Damaged and hostile files: a clean error or an empty storage, never a
// crash, a hang or a huge allocation. Walking every value exercises the
// lazily decoded columns too.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <functional>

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
