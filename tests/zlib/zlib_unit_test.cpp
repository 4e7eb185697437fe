// Sizing rules of the zlib command, loading it more than once, and how often
// it sets up and ends a decompressor. The last is counted by wrapping zlib's
// inflateInit2_ and inflateEnd at link time (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <tcl.h>
#include <zlib.h>

#include <climits>
#include <string>

#include "ext/zlib/output_size.h"
#include "ext/zlib/zlib_package.h"

namespace {

int inflateSetUps = 0;
int inflateEnds = 0;

}  // namespace

extern "C" {
int __real_inflateInit2_(z_streamp stream, int windowBits, const char *version, int size);
int __real_inflateEnd(z_streamp stream);

int __wrap_inflateInit2_(z_streamp stream, int windowBits, const char *version, int size) {
    ++inflateSetUps;
    return __real_inflateInit2_(stream, windowBits, version, size);
}

int __wrap_inflateEnd(z_streamp stream) {
    ++inflateEnds;
    return __real_inflateEnd(stream);
}
}

namespace varnex::zlib {
namespace {

TEST(OutputSize, CompressCapacity) {
    const struct {
        int64_t input;
        int64_t capacity;
    } cases[] = {
        {0, 12},
        {999, 1011},
        {1000, 1013},
        {100000, 100112},
        {-5, 12},
        {2146000000, kMaxOutputSize},  // n + n/1000 + 12 would pass INT_MAX
        {INT_MAX, kMaxOutputSize},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CompressCapacity(c.input), c.capacity) << c.input;
    }
}

TEST(OutputSize, InflateCapacities) {
    EXPECT_EQ(InflateBound(0), 1024);
    EXPECT_EQ(InflateBound(1), 1032 + 1024);
    EXPECT_EQ(InflateBound(2090000), kMaxOutputSize);
    EXPECT_EQ(InflateBound(INT_MAX), kMaxOutputSize);

    // The first room: the size wanted, but no more than kFirstInflateRoom
    // and what the input can give.
    EXPECT_EQ(FirstInflateCapacity(16384, 1000000), 16384);
    EXPECT_EQ(FirstInflateCapacity(16384, 3), 3 * 1032 + 1024);
    EXPECT_EQ(FirstInflateCapacity(LONG_MAX, 10), InflateBound(10));
    EXPECT_EQ(FirstInflateCapacity(2000000000, 1000000), kFirstInflateRoom);
    EXPECT_EQ(FirstInflateCapacity(LONG_MAX, INT_MAX), kFirstInflateRoom);
    EXPECT_EQ(FirstInflateCapacity(0, 1000), 1);

    // Doubling, stopping at the size wanted while below it, and at the bound.
    EXPECT_EQ(NextInflateCapacity(1, 1, 1000), 2);
    EXPECT_EQ(NextInflateCapacity(65536, 100000, 1000000), 100000);
    EXPECT_EQ(NextInflateCapacity(100000, 100000, 1000000), 200000);
    EXPECT_EQ(NextInflateCapacity(600000, 1, 1000), InflateBound(1000));
    EXPECT_EQ(NextInflateCapacity(InflateBound(1000), LONG_MAX, 1000), 0);
    EXPECT_EQ(NextInflateCapacity(kMaxOutputSize / 2 + 1, 1, INT_MAX), kMaxOutputSize);
    EXPECT_EQ(NextInflateCapacity(kMaxOutputSize, LONG_MAX, INT_MAX), 0);
}

TEST(OutputSize, GrowthEndsWithinThirtyTwoSteps) {
    for (int64_t wanted : {int64_t{1}, int64_t{100000}, int64_t{LONG_MAX}}) {
        for (int64_t input : {int64_t{0}, int64_t{1}, int64_t{77777}, int64_t{INT_MAX}}) {
            int steps = 0;
            for (int64_t capacity = FirstInflateCapacity(wanted, input); capacity != 0;
                 capacity = NextInflateCapacity(capacity, wanted, input)) {
                ASSERT_LE(capacity, kMaxOutputSize);
                ++steps;
            }
            EXPECT_LE(steps, 32) << input;
        }
    }
}

// An interpreter with the package loaded, for running the command.
class ZlibCommand : public ::testing::Test {
protected:
    void SetUp() override {
        Tcl_FindExecutable(nullptr);
        interp_ = Tcl_CreateInterp();
        ASSERT_EQ(Zlib_Init(interp_), TCL_OK);
        inflateSetUps = 0;
        inflateEnds = 0;
    }
    void TearDown() override {
        if (interp_ != nullptr) {
            Tcl_DeleteInterp(interp_);
        }
    }

    // Evaluates `script`; returns its result, or "error: " and the message.
    std::string Eval(const std::string &script) {
        int code = Tcl_Eval(interp_, script.c_str());
        std::string result = Tcl_GetStringResult(interp_);
        return code == TCL_OK ? result : "error: " + result;
    }

    Tcl_Interp *interp_ = nullptr;
};

// A decompression sets up one decompressor and ends it, whatever room it
// starts with: the output grows in place instead of starting over.
TEST_F(ZlibCommand, DecompressSetsUpOnce) {
    Eval("set data [string repeat 0123456789 10000]; set packed [zlib compress $data]");
    const struct {
        const char *script;
        const char *result;
        int setUps;
    } cases[] = {
        {"string length [zlib decompress $packed 100000]", "100000", 1},
        {"string length [zlib decompress $packed 100001]", "100000", 1},
        {"string length [zlib decompress $packed 1]", "100000", 1},
        {"string length [zlib decompress $packed]", "100000", 1},
        {"string length [zlib decompress $packed 2000000000]", "100000", 1},
        {"expr {[zlib decompress $packed 7] eq $data}", "1", 1},
        // Input that stops short, whether or not the output filled the room.
        {"zlib decompress [string range $packed 0 end-10] 100000", "error: buffer error", 1},
        {"zlib decompress [string range $packed 0 end-10]", "error: buffer error", 1},
        {"zlib decompress [string range $packed 0 end-10] 1", "error: buffer error", 1},
        {"zlib decompress {}", "error: buffer error", 1},
        {"zlib inflate {} 1", "error: buffer error", 1},
        {"zlib inflate [zlib compress abc]", "error: data error", 1},
        {"zlib decompress $packed 0", "error: invalid buffer size", 0},
    };
    for (const auto &c : cases) {
        inflateSetUps = 0;
        inflateEnds = 0;
        EXPECT_EQ(Eval(c.script), c.result) << c.script;
        EXPECT_EQ(inflateSetUps, c.setUps) << c.script;
        EXPECT_EQ(inflateEnds, c.setUps) << c.script;
    }
}

TEST_F(ZlibCommand, EveryStreamDecompressorIsEnded) {
    const struct {
        const char *script;
        int ends;
    } cases[] = {
        {"zlib sdecompress s; s fill [zlib compress abc]; s drain 1; rename s {}", 1},
        {"zlib sdecompress s; zlib sinflate s; rename s {}", 2},
        {"zlib sdecompress s; proc s {} {}; rename s {}", 1},
        {"zlib sdecompress s; zlib sdecompress t; zlib sinflate u", 0},
    };
    for (const auto &c : cases) {
        inflateEnds = 0;
        EXPECT_EQ(Eval(c.script), "") << c.script;
        EXPECT_EQ(inflateEnds, c.ends) << c.script;
    }
    // The last three live until their interpreter goes.
    inflateEnds = 0;
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    EXPECT_EQ(inflateEnds, 3);
}

TEST_F(ZlibCommand, LoadingAgainKeepsTheCoreSubcommands) {
    const char *roundTrip = "zlib gunzip [zlib gzip hello]";
    ASSERT_EQ(Eval(roundTrip), "hello");
    ASSERT_EQ(Zlib_Init(interp_), TCL_OK);
    EXPECT_EQ(Eval(roundTrip), "hello");
    EXPECT_EQ(Eval("interp hidden"), "");
    // Our command deleted, then loaded again.
    Eval("rename zlib {}");
    ASSERT_EQ(Zlib_Init(interp_), TCL_OK);
    EXPECT_EQ(Eval(roundTrip), "hello");
    EXPECT_EQ(Eval("zlib adler32 abc"), "38600999");
    // Another command put in its place is replaced; the core one stays.
    Eval("proc zlib args { return mine }");
    ASSERT_EQ(Zlib_Init(interp_), TCL_OK);
    EXPECT_EQ(Eval(roundTrip), "hello");
    EXPECT_EQ(Eval("interp hidden"), "");
    EXPECT_EQ(Eval("package present zlib"), "2.0.1");
}

TEST(ZlibPackage, WithoutACoreCommandOrPackage) {
    Tcl_FindExecutable(nullptr);
    Tcl_Interp *interp = Tcl_CreateInterp();
    Tcl_Eval(interp, "rename zlib {}; package forget zlib");
    ASSERT_EQ(Zlib_Init(interp), TCL_OK);
    ASSERT_EQ(Zlib_Init(interp), TCL_OK);
    EXPECT_EQ(Tcl_Eval(interp, "package present zlib"), TCL_OK);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "1.1");
    EXPECT_EQ(Tcl_Eval(interp, "zlib gzip hello"), TCL_ERROR);
    EXPECT_STREQ(Tcl_GetStringResult(interp),
                 "bad option \"gzip\": must be adler32, crc32, compress, deflate, decompress, "
                 "inflate, sdecompress, or sinflate");
    EXPECT_EQ(Tcl_Eval(interp, "interp hidden"), TCL_OK);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "");
    Tcl_DeleteInterp(interp);
}

}  // namespace
}  // namespace varnex::zlib
