// What a signed kit carries and how it is checked: the contract shared by
// varnex-wrap (which signs and verifies kits) and the runtime (which tells
// a script who signed its own kit and replaces it with a newer one). It
// lives apart from storage/ and the engine because only these three need
// cryptography, and all of it comes from libsodium (Ed25519, SHA-256).
//
// A signed kit is laid out as
//
//   runtime | payload database | payload marker | signature block
//
// the block filling the trailer that the marker search allows after the
// marker. The block is
//
//   manifest | SHA-256 of the manifest (32) | Ed25519 signature of the
//   manifest (64) | manifest length (4, little-endian) | kBlockMagic (12)
//
// Design notes:
// 1. The manifest names the runtime and the payload database by length and
//    SHA-256, so every byte of the file is covered: the runtime, the
//    database whole (index rows, every file's contents, free space inside
//    it), the marker (which must be the marker, at the place the lengths
//    give) and the block (whose manifest the signature covers; nothing may
//    follow it). A kit that passes does exactly what its publisher's did.
// 2. The entries (path, kind, size, mode, date, SHA-256 of each file's
//    uncompressed contents) add nothing to that proof; they let a check that
//    fails name the path that differs, and let a reader list what was
//    signed without trusting the database.
// 3. The hash of the manifest inside the block is not signed: it only tells
//    a changed manifest from a changed signature in a failure's message.
// 4. The manifest has one canonical form: Parse accepts only bytes that
//    Serialise gives back unchanged, so one manifest has one signature.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

namespace trust {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kHashSize = 32;
inline constexpr char kBlockMagic[] = "varnexSIGNED";  // 12 bytes
inline constexpr size_t kBlockMagicSize = 12;
inline constexpr size_t kBlockFooterSize = kHashSize + kSignatureSize + 4 + kBlockMagicSize;

using Hash = std::array<uint8_t, kHashSize>;
using PublicKey = std::array<uint8_t, kPublicKeySize>;

// Sets libsodium up; false when it cannot (no source of randomness).
bool Initialise();

// SHA-256 over bytes given piece by piece.
class Hasher {
public:
    Hasher();
    void Update(const void *data, size_t length);
    Hash Final();

private:
    crypto_hash_sha256_state state_;
};

// A key's short name: the first 8 bytes of the SHA-256 of the public key,
// in hex.
std::string Fingerprint(const PublicKey &key);
std::string Hex(const uint8_t *bytes, size_t length);

// A key pair: the secret seed and the public key derived from it.
struct SecretKey {
    std::array<uint8_t, kSeedSize> seed{};
    PublicKey publicKey{};
    ~SecretKey();
};

// Key files: one line naming the kind and one of hex digits.
bool NewKeyPair(SecretKey *key);
std::string SecretKeyText(const SecretKey &key);
std::string PublicKeyText(const PublicKey &key);
// False with the reason when text is not a key file of that kind.
bool ParseSecretKey(std::string_view text, SecretKey *key, std::string *why);
bool ParsePublicKey(std::string_view text, PublicKey *key, std::string *why);

// Application versions: 1 to 4 numbers from 0 to 999999999 joined by dots.
bool ValidVersion(std::string_view version);
// <0, 0 or >0 as a is lower than, the same as or higher than b (1.2 ==
// 1.2.0).
int CompareVersions(std::string_view a, std::string_view b);

struct Entry {
    bool directory = false;
    std::string path;  // "/" for the top, "lib/" for a directory, "lib/x.tcl" for a file
    int64_t size = 0;  // files
    int32_t mode = 0;
    int64_t date = 0;
    Hash contents{};  // files: SHA-256 of the uncompressed bytes

    bool operator==(const Entry &other) const = default;
};

struct Manifest {
    PublicKey key{};
    std::string version;  // application version
    int64_t runtimeLength = 0;
    Hash runtime{};
    int64_t payloadLength = 0;
    Hash payload{};
    std::vector<Entry> entries;
};

// The canonical bytes that are signed.
std::string Serialise(const Manifest &manifest);
// False with the reason when text is not a canonical manifest.
bool Parse(std::string_view text, Manifest *manifest, std::string *why);
// Reads the lines before the entries only (key, version, runtime, payload
// and the number of entries), held to their canonical form; the entries
// are left unread and manifest->entries empty. For a caller that checks
// the signature over the manifest's bytes, which covers the rest: a
// thousand entries cost it nothing.
bool ParseHead(std::string_view text, Manifest *manifest, std::string *why);

// The signature block for a manifest's bytes, signed with key.
std::string MakeBlock(const std::string &manifest, const SecretKey &key);

// A block taken apart: the manifest bytes and the signature.
struct Block {
    std::string_view manifest;
    Hash manifestHash{};
    std::array<uint8_t, kSignatureSize> signature{};
};
// Whether trailer (the bytes after the marker) ends in a block's footer.
bool HasBlockFooter(std::string_view trailer);
// Takes trailer apart; false with the reason when it is not exactly one
// block.
bool SplitBlock(std::string_view trailer, Block *block, std::string *why);

// Whether the manifest bytes still hash to the hash in their block, and
// whether signature is key's over them.
bool ManifestIntact(const Block &block);
bool SignatureValid(const Block &block, const PublicKey &key);

// A path as the manifest writes it: control bytes, DEL and backslashes as
// \xHH.
std::string EscapePath(std::string_view path);

}  // namespace trust
