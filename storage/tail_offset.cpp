#include "storage/tail_offset.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <sys/types.h>

#include "storage/payload_marker.h"

namespace {

// Every positioning and every read attempt is tried this many times before
// the search gives up on it.
constexpr int kTries = 10;

// Shorter needles, and haystacks too short to repay clearing the table of
// the needle's byte pairs, are left to memmem.
constexpr int32_t kSampledNeedle = 8;
constexpr int32_t kSampledHaystack = 16384;

bool SeekWithRetries(StreamReader &stream, int64_t offset, int origin) {
    for (int i = 0; i < kTries; i++) {
        if (stream.Seek(offset, origin)) {
            return true;
        }
    }
    return false;
}

// Results: the size of the file, from the position at its end; 0 when the
// end cannot be reached or the position is negative (no size known, so no
// payload). A size beyond the int32 range is clamped rather than truncated:
// only its last megabyte is searched, and every read is placed relative to
// the end, so the clamped size finds the same marker.
int32_t StreamSize(StreamReader &stream) {
    if (!SeekWithRetries(stream, 0, SEEK_END)) {
        return 0;
    }
    const int64_t position = stream.Tell();
    if (position <= 0) {
        return 0;
    }
    if (position > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(position);
}

}  // namespace

bool StdioStreamReader::Seek(int64_t offset, int origin) {
    return fseeko(file_, static_cast<off_t>(offset), origin) == 0;
}

int64_t StdioStreamReader::Tell() {
    return ftello(file_);
}

size_t StdioStreamReader::Read(void *buffer, size_t length) {
    return std::fread(buffer, 1, length, file_);
}

int32_t ComputeTailOffset(FILE *file) {
    if (file == nullptr) {
        return 0;
    }
    StdioStreamReader stream(file);
    return ComputeTailOffset(stream);
}

// Windows of 4,096 bytes, then 65,536 more each time, up to the file size
// or 1,048,576: at most 17 scans, from the end backwards; the first window
// whose read holds a whole marker decides.
int32_t ComputeTailOffset(StreamReader &stream) {
    const int32_t size = StreamSize(stream);
    const int32_t limit = std::min(size, kTailSearchLimit);
    int32_t window = std::min(size, kFirstTailWindow);
    int32_t result;
    for (;;) {
        result = ScanTailWindow(stream, window, kTailWindowStep);
        if (window == limit) {
            break;
        }
        window = std::min(window + kTailWindowStep, limit);
        if (result > 0) {
            break;
        }
    }
    stream.Seek(0, SEEK_SET);  // one try; a failure changes nothing found
    return result;
}

int32_t ScanTailWindow(StreamReader &stream, int32_t window, int32_t step) {
    if (window < 0 || step < 0) {
        return 0;
    }
    unsigned char marker[kPayloadMarkerSize];
    AssemblePayloadMarker(marker);

    // Reads of consecutive windows overlap by the marker's size, so that a
    // marker across the start of one read lies whole in the next one.
    const int32_t readLength =
        static_cast<int32_t>(std::min<int64_t>(window, int64_t{step} + kPayloadMarkerSize));
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[readLength]);
    if (buffer == nullptr) {
        return 0;
    }
    bool complete = false;
    for (int attempt = 0; attempt < kTries && !complete; attempt++) {
        // The read is made even when every positioning try failed; only a
        // read that delivers all readLength bytes ends the attempts.
        SeekWithRetries(stream, -int64_t{window}, SEEK_END);
        complete =
            stream.Read(buffer.get(), static_cast<size_t>(readLength)) == static_cast<size_t>(readLength);
    }
    if (!complete) {
        return 0;
    }
    const int32_t index = FindPattern(buffer.get(), readLength, marker, kPayloadMarkerSize);
    return index < 0 ? 0 : window - index;
}

int32_t FindPattern(const unsigned char *haystack, int32_t haystackLength, const unsigned char *needle,
                    int32_t needleLength) {
    if (needleLength < 0 || haystackLength < needleLength) {
        return -1;
    }
    if (needleLength < kSampledNeedle || haystackLength < kSampledHaystack) {
        const void *found = memmem(haystack, size_t(haystackLength), needle, size_t(needleLength));
        return found == nullptr ? -1 : int32_t(static_cast<const unsigned char *>(found) - haystack);
    }
    // An occurrence starting at p covers the byte pairs that start at p ..
    // p + needleLength - 2, and exactly one of those starts at a multiple of
    // stride. Only those pairs are looked at (one in 47 for the marker, where
    // memmem reads every byte), and only a pair that the needle holds leads
    // to comparisons, at the starts that would put it in its place. A pair
    // is read as it lies in memory, the needle's and the haystack's alike.
    const int64_t stride = needleLength - 1;
    uint64_t pairs[65536 / 64] = {};
    for (int32_t j = 0; j + 1 < needleLength; j++) {
        uint16_t pair;
        memcpy(&pair, needle + j, 2);
        pairs[pair / 64] |= uint64_t{1} << (pair % 64);
    }
    const auto held = [&](int64_t s) {
        uint16_t pair;
        memcpy(&pair, haystack + s, 2);
        return pairs[pair / 64] >> (pair % 64) & 1;
    };
    const int64_t lastStart = int64_t{haystackLength} - needleLength;
    // The starts of successive samples do not overlap and are tried in
    // increasing order: the first match is the first occurrence.
    const auto occurrenceAt = [&](int64_t s) -> int32_t {
        for (int64_t p = std::max<int64_t>(0, s - stride + 1); p <= s && p <= lastStart; p++) {
            if (haystack[p] == needle[0] && memcmp(haystack + p, needle, size_t(needleLength)) == 0) {
                return int32_t(p);
            }
        }
        return -1;
    };
    int64_t s = 0;
    // Four samples a round with one branch: the samples are independent
    // loads, and a round without a held pair (nearly all) costs no more
    // than one mispredicted branch would.
    for (; s + 3 * stride + 1 < haystackLength; s += 4 * stride) {
        if ((held(s) | held(s + stride) | held(s + 2 * stride) | held(s + 3 * stride)) == 0) {
            continue;
        }
        for (int64_t t = s; t <= s + 3 * stride; t += stride) {
            const int32_t found = held(t) ? occurrenceAt(t) : -1;
            if (found >= 0) {
                return found;
            }
        }
    }
    for (; s + 1 < haystackLength; s += stride) {
        const int32_t found = held(s) ? occurrenceAt(s) : -1;
        if (found >= 0) {
            return found;
        }
    }
    return -1;
}
