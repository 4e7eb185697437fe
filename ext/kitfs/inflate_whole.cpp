/*
 * Inflates either a whole zlib stream or a run of raw deflate blocks in one call. It uses
 * libdeflate when VARNEX_LIBDEFLATE is set and zlib's inflate otherwise. With either back end, a
 * call succeeds only when every input byte is used and exactly outLen bytes come out. A raw chunk
 * that is not final first gets the empty final block written into its slack, so both back ends see
 * a complete stream.
 */
#include "ext/kitfs/inflate_whole.h"

#include <zlib.h>

#include <new>

#if VARNEX_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace kitfs {
namespace {

// An empty final block with fixed codes. A chunk between two restart points
// ends in a flush, not a final block, and inflates as a stream on its own
// once this follows it.
constexpr uint8_t kEmptyFinalBlock[WholeInflater::kRawSlack] = {0x03, 0x00};

}  // namespace

#if VARNEX_LIBDEFLATE

struct WholeInflater::State {
    libdeflate_decompressor *decompressor;
};

// The nothrow new leaves state_ null when memory runs out, and ready() reports that instead of an
// exception; the decompressor allocation can fail on its own too.
WholeInflater::WholeInflater() : state_(new (std::nothrow) State{nullptr}) {
    if (state_ != nullptr) state_->decompressor = libdeflate_alloc_decompressor();
}

WholeInflater::~WholeInflater() {
    if (state_ != nullptr && state_->decompressor != nullptr) libdeflate_free_decompressor(state_->decompressor);
    delete state_;
}

bool WholeInflater::ready() const {
    return state_ != nullptr && state_->decompressor != nullptr;
}

bool WholeInflater::Zlib(const uint8_t *in, size_t inLen, uint8_t *out, size_t outLen) {
    size_t used = 0, produced = 0;
    return libdeflate_zlib_decompress_ex(state_->decompressor, in, inLen, out, outLen, &used, &produced) ==
               LIBDEFLATE_SUCCESS &&
           used == inLen && produced == outLen;
}

bool WholeInflater::Raw(uint8_t *in, size_t inLen, bool final, uint8_t *out, size_t outLen) {
    size_t length = inLen;
    // The two bytes go to in[inLen] and in[inLen+1], which is why the caller keeps kRawSlack spare
    // bytes. length counts them, so the used == length check also proves the added block was
    // consumed.
    if (!final) {
        for (uint8_t byte : kEmptyFinalBlock)
            in[length++] = byte;
    }
    size_t used = 0, produced = 0;
    return libdeflate_deflate_decompress_ex(state_->decompressor, in, length, out, outLen, &used, &produced) ==
               LIBDEFLATE_SUCCESS &&
           used == length && produced == outLen;
}

#else  // zlib

struct WholeInflater::State {};

WholeInflater::WholeInflater() : state_(new (std::nothrow) State) {}

WholeInflater::~WholeInflater() {
    delete state_;
}

bool WholeInflater::ready() const {
    return state_ != nullptr;
}

namespace {

// Inflates in to out in one call; windowBits as inflateInit2 takes them.
bool InflateAll(const uint8_t *in, size_t inLen, uint8_t *out, size_t outLen, int windowBits) {
    // The z_stream counts are uInt, so a longer buffer would be cut short; it is refused instead.
    if (inLen > uInt(-1) || outLen > uInt(-1)) return false;
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK) return false;
    z.next_in = const_cast<uint8_t *>(in);
    z.avail_in = uInt(inLen);
    z.next_out = out;
    z.avail_out = uInt(outLen);
    const int status = inflate(&z, Z_FINISH);
    // Z_STREAM_END alone would accept bytes left over after the stream or an output shorter than
    // outLen.
    const bool whole = status == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 0;
    inflateEnd(&z);
    return whole;
}

}  // namespace

bool WholeInflater::Zlib(const uint8_t *in, size_t inLen, uint8_t *out, size_t outLen) {
    // 15 expects a zlib header and trailer, so the Adler-32 sum is checked; Raw passes -15 for
    // headerless data.
    return InflateAll(in, inLen, out, outLen, 15);
}

bool WholeInflater::Raw(uint8_t *in, size_t inLen, bool final, uint8_t *out, size_t outLen) {
    size_t length = inLen;
    if (!final) {
        for (uint8_t byte : kEmptyFinalBlock)
            in[length++] = byte;
    }
    return InflateAll(in, length, out, outLen, -15);
}

#endif

}  // namespace kitfs
