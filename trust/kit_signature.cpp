/*
 * Checks a kit's signature block: it finds the payload marker from the file's end, takes the bytes
 * after it as the block, verifies the manifest and its signature, then compares the signed lengths
 * and, when asked, hashes of the runtime and payload with the file. FdStreamReader gives the tail
 * search random access through pread, and HashRange feeds byte ranges to the hasher. A failure
 * returns a KitSignature whose problem names the first check that failed.
 */
#include "trust/kit_signature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "storage/payload_marker.h"
#include "storage/tail_offset.h"
#include "storage/whole_io.h"

namespace trust {
namespace {

// The marker search over a file descriptor, reading with pread so that
// the descriptor's offset is left alone.
class FdStreamReader final : public StreamReader {
public:
    FdStreamReader(int fd, int64_t size) : fd_(fd), size_(size) {}
    // SEEK_END counts back from the size given at construction; a position before 0 or past that
    // size is refused and leaves the current position unchanged.
    bool Seek(int64_t offset, int origin) override {
        const int64_t to = origin == SEEK_END ? size_ + offset : offset;
        if (to < 0 || to > size_) return false;
        at_ = to;
        return true;
    }
    int64_t Tell() override { return at_; }
    size_t Read(void *buffer, size_t length) override {
        // A failed read ends the stream where it failed, as its end does.
        size_t got = 0;
        PreadFully(fd_, buffer, length, at_, &got);
        at_ += int64_t(got);
        return got;
    }

private:
    int fd_;
    int64_t size_;
    int64_t at_ = 0;
};

}  // namespace

bool HashRange(int fd, int64_t offset, int64_t length, Hash *hash, std::string *why) {
    Hasher hasher;
    // Reads in 1 MiB steps; a read returning fewer bytes than wanted fails rather than hashing a
    // shorter range, and errno's text is given only when the read itself failed.
    std::vector<unsigned char> buffer(1 << 20);
    while (length > 0) {
        const size_t want = size_t(std::min<int64_t>(length, int64_t(buffer.size())));
        size_t got = 0;
        const bool read = PreadFully(fd, buffer.data(), want, offset, &got);
        if (!read || got != want) {
            *why = read ? "it became shorter while it was read" : std::strerror(errno);
            return false;
        }
        hasher.Update(buffer.data(), got);
        offset += int64_t(got);
        length -= int64_t(got);
    }
    *hash = hasher.Final();
    return true;
}

KitSignature ReadKitSignature(int fd, const PublicKey *key, bool hashPayload) {
    KitSignature result;
    // Each failure records why and returns the result as it stands, so state keeps what was set so
    // far and manifestSigned tells whether the signature had already held.
    auto fail = [&](const std::string &why) {
        result.problem = why;
        return result;
    };
    if (!Initialise()) return fail("cannot set up the cryptography library");
    struct stat info;
    if (fstat(fd, &info) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    FdStreamReader stream(fd, int64_t(info.st_size));
    // tail counts from the marker's start to the file's end: for a file of 10000 bytes and a tail
    // of 300, the marker starts at 9700 and the trailer is the 300 - kPayloadMarkerSize bytes
    // after it.
    const int32_t tail = ComputeTailOffset(stream);
    if (tail < kPayloadMarkerSize)
        return fail("the payload marker: none at its end (not a kit, damaged marker, or its end is missing)");
    const int64_t markerAt = int64_t(info.st_size) - tail;
    std::string trailer(size_t(tail - kPayloadMarkerSize), '\0');
    // A fresh reader starts from offset 0 rather than from wherever the tail search left the first
    // one.
    FdStreamReader reader(fd, int64_t(info.st_size));
    if (!reader.Seek(markerAt + kPayloadMarkerSize, SEEK_SET) || reader.Read(trailer.data(), trailer.size()) != trailer.size())
        return fail("it became shorter while it was read");
    if (trailer.empty()) {
        result.state = KitSignature::kUnsigned;
        return fail("unsigned (no signature block after the payload marker)");
    }
    // Bytes after the marker that do not end as a block does are some
    // other trailer (which kits may carry): the kit counts as unsigned.
    if (!HasBlockFooter(trailer)) {
        result.state = KitSignature::kUnsigned;
        return fail("the signature block: the bytes after the payload marker are none (unsigned, or bytes were "
                    "added after the block or cut from it)");
    }
    Block block;
    std::string why;
    if (!SplitBlock(trailer, &block, &why)) return fail("the signature block: " + why);
    if (!ManifestIntact(block)) return fail("the manifest: changed after it was signed");
    Manifest &manifest = result.manifest;
    // Without hashing nothing needs the entries: the signature checked
    // below covers them, and the head alone says who signed what.
    if (!(hashPayload ? Parse(block.manifest, &manifest, &why) : ParseHead(block.manifest, &manifest, &why)))
        return fail("the manifest: " + why);
    // The key is compared before the signature is verified, so a kit signed by another key is
    // reported with that key's fingerprint even when its signature is sound.
    if (key != nullptr && manifest.key != *key)
        return fail("an unknown key: signed by key " + Fingerprint(manifest.key) + ", not by key " + Fingerprint(*key));
    if (!SignatureValid(block, manifest.key)) return fail("the signature: it does not match the manifest");
    result.manifestSigned = true;
    // Checked before any length is subtracted from markerAt, so payloadLength below cannot go
    // negative.
    if (manifest.runtimeLength > markerAt) return fail("the runtime: shorter than the signed one");
    if (!hashPayload) {
        // Without hashing, only the lengths are compared: the runtime plus the payload must end
        // exactly at the marker.
        if (manifest.runtimeLength + manifest.payloadLength != markerAt)
            return fail("the payload database: " + std::to_string(markerAt - manifest.runtimeLength) +
                        " bytes, signed with " + std::to_string(manifest.payloadLength));
        result.state = KitSignature::kSound;
        return result;
    }
    Hash hash;
    // The runtime is hashed first; a mismatch there leaves payloadDiffers false, so callers can
    // tell a changed runtime from a changed payload.
    if (!HashRange(fd, 0, manifest.runtimeLength, &hash, &why)) return fail(why);
    if (hash != manifest.runtime)
        return fail("the runtime: its " + std::to_string(manifest.runtimeLength) +
                    " bytes before the payload differ from the signed ones");
    const int64_t payloadLength = markerAt - manifest.runtimeLength;
    // A payload of another length is reported without hashing it; both that case and a hash
    // mismatch set payloadDiffers.
    if (payloadLength == manifest.payloadLength) {
        if (!HashRange(fd, manifest.runtimeLength, payloadLength, &hash, &why)) return fail(why);
        if (hash == manifest.payload) {
            result.state = KitSignature::kSound;
            return result;
        }
        result.payloadDiffers = true;
        return fail("the payload database: it differs from the signed one");
    }
    result.payloadDiffers = true;
    return fail("the payload database: " + std::to_string(payloadLength) + " bytes, signed with " +
                std::to_string(manifest.payloadLength));
}

}  // namespace trust
