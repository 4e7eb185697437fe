// Times `zlib compress` and `zlib decompress` against zlib's own compress2
// and uncompress on the same data (1 MB and 64 MB, text-like and random), as
// ratios measured in the same run. Also counts, for one decompression given
// the right buffer size, the decompressor set-ups (attempts) and the
// allocations at least as large as the output, by wrapping inflateInit2_,
// malloc and realloc at link time (see CMakeLists.txt).
//
// The baseline allocates and frees its output buffer on every call, as a
// caller of compress2/uncompress that keeps the result must; the figure
// against a buffer reused across calls is shown too.
#include <tcl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ext/zlib/zlib_package.h"

namespace {

size_t countFrom = SIZE_MAX;  // allocations of at least this many bytes count
int largeAllocations = 0;
int inflateSetUps = 0;

}  // namespace

extern "C" {
void *__real_malloc(size_t size);
void *__real_realloc(void *old, size_t size);
int __real_inflateInit2_(z_streamp stream, int windowBits, const char *version, int size);

void *__wrap_malloc(size_t size) {
    if (size >= countFrom) {
        ++largeAllocations;
    }
    return __real_malloc(size);
}

void *__wrap_realloc(void *old, size_t size) {
    if (size >= countFrom) {
        ++largeAllocations;
    }
    return __real_realloc(old, size);
}

int __wrap_inflateInit2_(z_streamp stream, int windowBits, const char *version, int size) {
    ++inflateSetUps;
    return __real_inflateInit2_(stream, windowBits, version, size);
}
}

namespace {

using Clock = std::chrono::steady_clock;

std::vector<unsigned char> TextLike(size_t size) {
    static const char *const kWords[] = {
        "the",    "runtime", "boots", "a",    "script",  "application", "from",    "data",       "stored",
        "inside", "its",     "own",   "file", "payload", "installer",   "channel", "compressed", "stream",
        "of",     "bytes",   "and",   "then", "runs",    "main.tcl",    "with",    "arguments"};
    std::vector<unsigned char> out;
    out.reserve(size);
    uint64_t state = 88172645463325252ull;
    while (out.size() < size) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const char *word = kWords[state % (sizeof kWords / sizeof kWords[0])];
        out.insert(out.end(), word, word + std::char_traits<char>::length(word));
        out.push_back(state % 11 == 0 ? '\n' : ' ');
    }
    out.resize(size);
    return out;
}

std::vector<unsigned char> Random(size_t size) {
    std::vector<unsigned char> out(size);
    uint64_t state = 2463534242ull;
    for (unsigned char &byte : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return out;
}

// Best time in seconds of each of three operations over `rounds` rounds;
// the operations take turns, so that a slow spell of the machine falls on
// all of them alike.
template <typename A, typename B, typename C>
std::array<double, 3> Best(int rounds, A a, B b, C c) {
    std::array<double, 3> best{1e9, 1e9, 1e9};
    auto time = [](double &slot, auto op) {
        const Clock::time_point start = Clock::now();
        op();
        slot = std::min(slot, std::chrono::duration<double>(Clock::now() - start).count());
    };
    for (int r = 0; r < rounds; r++) {
        time(best[0], a);
        time(best[1], b);
        time(best[2], c);
    }
    return best;
}

class Bench {
public:
    Bench() {
        Tcl_FindExecutable(nullptr);
        interp_ = Tcl_CreateInterp();
        if (Zlib_Init(interp_) != TCL_OK) {
            std::fprintf(stderr, "zlib package: %s\n", Tcl_GetStringResult(interp_));
            std::exit(1);
        }
    }

    // Runs `zlib option data ?third?`; returns the result's length, or exits.
    int Command(const char *option, Tcl_Obj *data, long third = -1) {
        Tcl_Obj *objv[4] = {Tcl_NewStringObj("zlib", -1), Tcl_NewStringObj(option, -1), data};
        int objc = 3;
        if (third >= 0) {
            objv[objc++] = Tcl_NewLongObj(third);
        }
        for (int i = 0; i < objc; i++) {
            Tcl_IncrRefCount(objv[i]);
        }
        if (Tcl_EvalObjv(interp_, objc, objv, 0) != TCL_OK) {
            std::fprintf(stderr, "zlib %s: %s\n", option, Tcl_GetStringResult(interp_));
            std::exit(1);
        }
        for (int i = 0; i < objc; i++) {
            Tcl_DecrRefCount(objv[i]);
        }
        int length;
        Tcl_GetByteArrayFromObj(Tcl_GetObjResult(interp_), &length);
        return length;
    }

    Tcl_Obj *TakeResult() {
        Tcl_Obj *result = Tcl_GetObjResult(interp_);
        Tcl_IncrRefCount(result);
        Tcl_ResetResult(interp_);
        return result;
    }

    void Row(const char *name, const std::vector<unsigned char> &data, int rounds) {
        const uLong n = data.size();
        Tcl_Obj *dataObj = Tcl_NewByteArrayObj(data.data(), static_cast<int>(n));
        Tcl_IncrRefCount(dataObj);

        // Compression, level -1 (6) on both sides.
        std::vector<unsigned char> reused(compressBound(n));
        uLong packedLength = 0;
        auto base = [&](unsigned char *dest) {
            uLongf length = compressBound(n);
            if (compress2(dest, &length, data.data(), n, Z_DEFAULT_COMPRESSION) != Z_OK) {
                std::exit(1);
            }
            packedLength = length;
        };
        auto [baseFresh, baseReused, ours] = Best(
            rounds,
            [&] {
                auto *dest = static_cast<unsigned char *>(std::malloc(compressBound(n)));
                base(dest);
                std::free(dest);
            },
            [&] { base(reused.data()); },
            [&] {
                Command("compress", dataObj);
                Tcl_ResetResult(interp_);
            });
        Report(name, "compress", baseFresh, baseReused, ours);

        // Decompression of compress2's output, with the right buffer size.
        Tcl_Obj *packed = Tcl_NewByteArrayObj(reused.data(), static_cast<int>(packedLength));
        Tcl_IncrRefCount(packed);
        auto unpack = [&](unsigned char *dest) {
            uLongf length = n;
            if (uncompress(dest, &length, reused.data(), packedLength) != Z_OK || length != n) {
                std::exit(1);
            }
        };
        std::vector<unsigned char> out(n);
        auto [unpackFresh, unpackReused, unpackOurs] = Best(
            rounds,
            [&] {
                auto *dest = static_cast<unsigned char *>(std::malloc(n));
                unpack(dest);
                std::free(dest);
            },
            [&] { unpack(out.data()); },
            [&] {
                if (Command("decompress", packed, static_cast<long>(n)) != static_cast<int>(n)) {
                    std::exit(1);
                }
                Tcl_ResetResult(interp_);
            });
        Report(name, "decompress", unpackFresh, unpackReused, unpackOurs);
        const double defaultSize = Best(
            rounds,
            [&] {
                Command("decompress", packed);
                Tcl_ResetResult(interp_);
            },
            [] {}, [] {})[0];

        // One decompression with the right size, counted.
        inflateSetUps = 0;
        largeAllocations = 0;
        countFrom = n;
        Command("decompress", packed, static_cast<long>(n));
        countFrom = SIZE_MAX;
        const int attempts = inflateSetUps, allocations = largeAllocations;
        Tcl_Obj *result = TakeResult();
        int length;
        const unsigned char *bytes = Tcl_GetByteArrayFromObj(result, &length);
        const bool same = length == static_cast<int>(n) && std::equal(bytes, bytes + n, data.begin());
        Tcl_DecrRefCount(result);
        inflateSetUps = 0;
        Command("decompress", packed);
        Tcl_ResetResult(interp_);
        std::printf(
            "%-12s decompress, right size: %d attempt(s), %d allocation(s) >= output, "
            "output %s; default size: %d attempts, %.2fx the right size\n",
            name, attempts, allocations, same ? "matches" : "DIFFERS", inflateSetUps,
            defaultSize / unpackOurs);
        Tcl_DecrRefCount(packed);
        Tcl_DecrRefCount(dataObj);
    }

    void Report(const char *name, const char *what, double fresh, double reused, double ours) {
        const double ratio = ours / fresh;
        std::printf(
            "%-12s %-10s base %8.2f ms  zlib command %8.2f ms  ratio %.3f%s"
            "  (vs reused buffer %.3f)\n",
            name, what, fresh * 1e3, ours * 1e3, ratio, ratio <= 1.1 ? "" : " OVER 1.1", ours / reused);
    }

private:
    Tcl_Interp *interp_;
};

}  // namespace

int main() {
    Bench bench;
    constexpr size_t kSmall = 1 << 20, kLarge = 64 << 20;
    bench.Row("text 1MB", TextLike(kSmall), 15);
    bench.Row("random 1MB", Random(kSmall), 15);
    bench.Row("text 64MB", TextLike(kLarge), 3);
    bench.Row("random 64MB", Random(kLarge), 3);
    return 0;
}
