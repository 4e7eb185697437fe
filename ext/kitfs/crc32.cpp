#include "ext/kitfs/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kitfs {
namespace {

#if defined(__x86_64__)

// x times k's high power plus x times k's low power plus next: one step
// of folding a 128-bit remainder over the next 16 bytes.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), next), low);
}

// Folds the bytes, 64 at a time and then 16 at a time, into a 128-bit
// remainder with carry-less multiplications by powers of x modulo the
// CRC-32 polynomial (bit-reflected), then reduces that to 32 bits (Barrett).
// len is a multiple of 16, at least 64; crc is the running CRC in its
// inverted form (as zlib keeps it internally).
__attribute__((target("pclmul,sse4.1"))) uint32_t FoldCrc32(uint32_t crc, const uint8_t *p, size_t len) {
    // Powers of x modulo the polynomial for folding over 64 and over 16
    // bytes and from 64 to 32 bits, the polynomial and Barrett's constant,
    // all bit-reflected.
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(int(crc)));
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(k1k2));
    p += 64;
    len -= 64;
    while (len >= 64) {
        x1 = Fold(x1, k, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        x2 = Fold(x2, k, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
        x3 = Fold(x3, k, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)));
        x4 = Fold(x4, k, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)));
        p += 64;
        len -= 64;
    }
    // Four lanes into one, then the rest 16 bytes at a time.
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(k3k4));
    x1 = Fold(Fold(Fold(x1, k, x2), k, x3), k, x4);
    while (len >= 16) {
        x1 = Fold(x1, k, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        p += 16;
        len -= 16;
    }
    // 128 bits to 64, to 32 with Barrett's reduction.
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(k5k0));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x00), _mm_srli_si128(x1, 4));
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(poly));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), k, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool HasCarrylessMultiply() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}

#endif

}  // namespace

uint32_t Crc32(uint32_t crc, const uint8_t *data, size_t len) {
#if defined(__x86_64__)
    if (len >= 64 && HasCarrylessMultiply()) {
        const size_t folded = len & ~size_t(15);
        crc = ~FoldCrc32(~crc, data, folded);
        data += folded;
        len -= folded;
    }
#endif
    // zlib takes at most 4 GB at a time.
    while (len > 0) {
        const uInt n = len > 0x40000000 ? 0x40000000 : uInt(len);
        crc = uint32_t(crc32(crc, data, n));
        data += n;
        len -= n;
    }
    return crc;
}

}  // namespace kitfs
