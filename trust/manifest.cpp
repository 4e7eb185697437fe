/*
 * Implements the kit-signing contract on top of libsodium: key files, version strings, the
 * manifest text and the signature block. A key file is a header line plus one hex line, and a
 * secret key file holds only the seed; the public key is derived from the seed again on load.
 * Manifests are written by Serialise and read back by Parse or ParseHead. Both readers share
 * ReadHead for the head lines and compare their input with a fresh serialisation, so they accept
 * only canonical bytes. MakeBlock appends hash, signature, length and magic to the manifest bytes;
 * SplitBlock takes such a trailer apart for ManifestIntact and SignatureValid to check.
 */
#include "trust/manifest.h"

#include <cstdio>
#include <cstring>

namespace trust {
namespace {

constexpr char kManifestHeader[] = "varnex-manifest 1\n";
constexpr char kSecretHeader[] = "varnex-secret-key ed25519\n";
constexpr char kPublicHeader[] = "varnex-public-key ed25519\n";

// Reads "HEADER\n<hex of length bytes>\n" exactly.
bool ParseKeyFile(std::string_view text, std::string_view header, uint8_t *bytes, size_t length,
                  std::string *why) {
    // The kind named in the message comes from whether the header contains "secret", and the
    // quoted header drops its trailing newline.
    if (text.substr(0, header.size()) != header) {
        *why = "not a varnex " + std::string(header.find("secret") != std::string_view::npos ? "secret" : "public") +
               " key file (it must begin with \"" + std::string(header.substr(0, header.size() - 1)) + "\")";
        return false;
    }
    text.remove_prefix(header.size());
    size_t used = 0;
    // After the header exactly 2*length hex digits and one newline must remain. For a 32-byte key
    // that is 65 bytes, so trailing text or a second line is rejected.
    if (text.size() != 2 * length + 1 || text.back() != '\n' ||
        sodium_hex2bin(bytes, length, text.data(), 2 * length, nullptr, &used, nullptr) != 0 || used != length) {
        *why = "damaged key file (its key must be " + std::to_string(2 * length) + " hex digits on one line)";
        return false;
    }
    return true;
}

void PutHash(std::string *out, const Hash &hash) {
    *out += Hex(hash.data(), hash.size());
}

// A cursor over the manifest's lines for Parse; Parse then checks that the
// bytes are canonical by serialising what it read.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}
    bool Next(std::string_view *line) {
        // A final line without '\n' is never returned and leaves done() false, so Parse rejects a
        // manifest that does not end in a newline.
        const size_t end = text_.find('\n');
        if (end == std::string_view::npos) return false;
        *line = text_.substr(0, end);
        text_.remove_prefix(end + 1);
        return true;
    }
    bool done() const { return text_.empty(); }

private:
    std::string_view text_;
};

// Splits off the first space-separated word of line.
std::string_view Word(std::string_view *line) {
    const size_t space = line->find(' ');
    std::string_view word = line->substr(0, space);
    // With no space the whole line is taken, leaving it empty for the next Word or check.
    line->remove_prefix(space == std::string_view::npos ? line->size() : space + 1);
    return word;
}

bool Number(std::string_view word, int64_t *value, int base = 10) {
    // The 18-digit cap keeps n below 10^18, so the accumulation cannot overflow int64_t in base 10
    // or base 8.
    if (word.empty() || word.size() > 18) return false;
    int64_t n = 0;
    for (char c : word) {
        // Only digits below base count: in base 8, '8' and '9' are rejected. Signs, spaces and hex
        // letters are rejected in every base.
        const int digit = c >= '0' && c < '0' + base ? c - '0' : -1;
        if (digit < 0) return false;
        n = n * base + digit;
    }
    *value = n;
    return true;
}

bool HashWord(std::string_view word, Hash *hash) {
    size_t used = 0;
    // sodium_hex2bin accepts either case here; uppercase input still fails later because Serialise
    // writes lowercase and the round trip no longer matches.
    return word.size() == 2 * kHashSize &&
           sodium_hex2bin(hash->data(), hash->size(), word.data(), word.size(), nullptr, &used, nullptr) == 0 &&
           used == kHashSize;
}

int HexDigit(char c) {
    // Lowercase only, so UnescapePath accepts exactly the escapes EscapePath writes.
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool UnescapePath(std::string_view text, std::string *path) {
    path->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *path += text[i];
            continue;
        }
        // An escape needs all four characters "\xHH". For example, "a\x5cb" gives "a\b", while a
        // trailing "\x4" fails.
        if (i + 3 >= text.size() || text[i + 1] != 'x') return false;
        const int high = HexDigit(text[i + 2]), low = HexDigit(text[i + 3]);
        if (high < 0 || low < 0) return false;
        *path += char(high << 4 | low);
        i += 3;
    }
    return true;
}

}  // namespace

bool Initialise() {
    // sodium_init returns 1 when already set up, so repeated calls still count as success.
    return sodium_init() >= 0;
}

Hasher::Hasher() {
    crypto_hash_sha256_init(&state_);
}

void Hasher::Update(const void *data, size_t length) {
    crypto_hash_sha256_update(&state_, static_cast<const unsigned char *>(data), length);
}

Hash Hasher::Final() {
    Hash hash;
    crypto_hash_sha256_final(&state_, hash.data());
    return hash;
}

std::string Hex(const uint8_t *bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

std::string Fingerprint(const PublicKey &key) {
    Hash hash;
    crypto_hash_sha256(hash.data(), key.data(), key.size());
    // Only the first 8 bytes of the digest are shown, giving 16 hex characters.
    return Hex(hash.data(), 8);
}

SecretKey::~SecretKey() {
    sodium_memzero(seed.data(), seed.size());
}

bool NewKeyPair(SecretKey *key) {
    // Only the seed is random; the 64-byte libsodium secret key is derived from it, used for
    // nothing else and wiped.
    randombytes_buf(key->seed.data(), key->seed.size());
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    const bool ok = crypto_sign_seed_keypair(key->publicKey.data(), secret, key->seed.data()) == 0;
    sodium_memzero(secret, sizeof secret);
    return ok;
}

std::string SecretKeyText(const SecretKey &key) {
    return kSecretHeader + Hex(key.seed.data(), key.seed.size()) + "\n";
}

std::string PublicKeyText(const PublicKey &key) {
    return kPublicHeader + Hex(key.data(), key.size()) + "\n";
}

bool ParseSecretKey(std::string_view text, SecretKey *key, std::string *why) {
    // The file holds only the seed, so the public key is rebuilt from it rather than read.
    if (!ParseKeyFile(text, kSecretHeader, key->seed.data(), key->seed.size(), why)) return false;
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    const bool ok = crypto_sign_seed_keypair(key->publicKey.data(), secret, key->seed.data()) == 0;
    sodium_memzero(secret, sizeof secret);
    if (!ok) *why = "the key cannot be used";
    return ok;
}

bool ParsePublicKey(std::string_view text, PublicKey *key, std::string *why) {
    return ParseKeyFile(text, kPublicHeader, key->data(), key->size(), why);
}

bool ValidVersion(std::string_view version) {
    int parts = 0;
    while (true) {
        const size_t dot = version.find('.');
        const std::string_view part = version.substr(0, dot);
        // No leading zeros, so that one version has one spelling.
        if (part.empty() || part.size() > 9 || (part.size() > 1 && part[0] == '0')) return false;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
        }
        if (++parts > 4) return false;
        if (dot == std::string_view::npos) return true;
        version.remove_prefix(dot + 1);
    }
}

int CompareVersions(std::string_view a, std::string_view b) {
    while (!a.empty() || !b.empty()) {
        auto take = [](std::string_view *v) {
            const size_t dot = v->find('.');
            int64_t n = 0;
            // An exhausted version yields an empty part, which Number rejects, leaving n at 0. So
            // "1.2" against "1.2.0" compares 1=1, 2=2, then 0=0 and returns 0.
            Number(v->substr(0, dot), &n);
            v->remove_prefix(dot == std::string_view::npos ? v->size() : dot + 1);
            return n;
        };
        const int64_t x = take(&a), y = take(&b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::string EscapePath(std::string_view path) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (char c : path) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Escaping control bytes guarantees no newline inside a path, so each entry stays on one
        // line. Spaces are kept because the path is the rest of the line after the fixed words.
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// The lines before the entries, for a manifest of count entries.
std::string SerialiseHead(const Manifest &manifest, size_t count) {
    std::string out = kManifestHeader;
    out += "key " + Hex(manifest.key.data(), manifest.key.size()) + "\n";
    out += "version " + manifest.version + "\n";
    out += "runtime " + std::to_string(manifest.runtimeLength) + " ";
    PutHash(&out, manifest.runtime);
    out += "\npayload " + std::to_string(manifest.payloadLength) + " ";
    PutHash(&out, manifest.payload);
    out += "\nentries " + std::to_string(count) + "\n";
    return out;
}

// Reads the lines before the entries, leaving lines at the first entry;
// *count is the number of entries the head announces.
bool ReadHead(std::string_view text, Lines *lines, Manifest *manifest, int64_t *count, std::string *why) {
    *manifest = Manifest();
    *why = "damaged manifest";
    // sizeof counts the terminating NUL, hence the -1.
    if (text.substr(0, sizeof kManifestHeader - 1) != kManifestHeader) {
        *why = "not a varnex manifest of a kind this version reads";
        return false;
    }
    *lines = Lines(text.substr(sizeof kManifestHeader - 1));
    std::string_view line;
    size_t used = 0;
    if (!lines->Next(&line) || Word(&line) != "key" || line.size() != 2 * kPublicKeySize ||
        sodium_hex2bin(manifest->key.data(), kPublicKeySize, line.data(), line.size(), nullptr, &used, nullptr) != 0 ||
        used != kPublicKeySize) {
        return false;
    }
    if (!lines->Next(&line) || Word(&line) != "version" || !ValidVersion(line)) return false;
    manifest->version = std::string(line);
    if (!lines->Next(&line) || Word(&line) != "runtime" || !Number(Word(&line), &manifest->runtimeLength) ||
        !HashWord(line, &manifest->runtime)) {
        return false;
    }
    if (!lines->Next(&line) || Word(&line) != "payload" || !Number(Word(&line), &manifest->payloadLength) ||
        !HashWord(line, &manifest->payload)) {
        return false;
    }
    if (!lines->Next(&line) || Word(&line) != "entries" || !Number(line, count)) return false;
    // Each entry takes at least 10 bytes, so a count beyond that is damage
    // and never an allocation.
    return *count <= int64_t(text.size() / 10);
}

}  // namespace

std::string Serialise(const Manifest &manifest) {
    std::string out = SerialiseHead(manifest, manifest.entries.size());
    char mode[16];
    for (const Entry &entry : manifest.entries) {
        // Four octal digits, so mode 0755 is written "0755", not "755"; a manifest spelling it
        // "755" parses but fails the round trip.
        std::snprintf(mode, sizeof mode, "%04o", unsigned(entry.mode) & 07777u);
        if (entry.directory) {
            out += std::string("d ") + mode + " " + std::to_string(entry.date) + " ";
        } else {
            out += std::string("f ") + mode + " " + std::to_string(entry.date) + " " + std::to_string(entry.size) + " ";
            PutHash(&out, entry.contents);
            out += ' ';
        }
        out += EscapePath(entry.path) + "\n";
    }
    return out;
}

bool Parse(std::string_view text, Manifest *manifest, std::string *why) {
    Lines lines(text);
    int64_t count = 0;
    if (!ReadHead(text, &lines, manifest, &count, why)) return false;
    std::string_view line;
    manifest->entries.reserve(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
        Entry entry;
        int64_t mode = 0;
        if (!lines.Next(&line)) return false;
        const std::string_view kind = Word(&line);
        if (kind != "d" && kind != "f") return false;
        entry.directory = kind == "d";
        // The cap matches the 07777 mask in Serialise. Leading zeros in date or size are rejected
        // only by the round-trip comparison below.
        if (!Number(Word(&line), &mode, 8) || mode > 07777 || !Number(Word(&line), &entry.date)) return false;
        entry.mode = int32_t(mode);
        if (!entry.directory && (!Number(Word(&line), &entry.size) || !HashWord(Word(&line), &entry.contents)))
            return false;
        if (!UnescapePath(line, &entry.path) || entry.path.empty()) return false;
        manifest->entries.push_back(std::move(entry));
    }
    // Lines beyond the announced count make the manifest damaged, not ignored.
    if (!lines.done()) return false;
    // This comparison is what makes the form canonical: any spelling that parses to the same
    // values but serialises differently is refused.
    if (Serialise(*manifest) != text) {
        *why = "manifest not in its one canonical form";
        return false;
    }
    return true;
}

bool ParseHead(std::string_view text, Manifest *manifest, std::string *why) {
    Lines lines(text);
    int64_t count = 0;
    if (!ReadHead(text, &lines, manifest, &count, why)) return false;
    // The head is rebuilt from the values read and must match the text byte for byte, the same
    // canonical rule as Parse without reading entries.
    const std::string head = SerialiseHead(*manifest, size_t(count));
    if (text.substr(0, head.size()) != head) {
        *why = "manifest not in its one canonical form";
        return false;
    }
    // The entries themselves are not read; an empty list must be the end.
    if (count == 0 && text.size() != head.size()) return false;
    return true;
}

std::string MakeBlock(const std::string &manifest, const SecretKey &key) {
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    PublicKey publicKey;
    // The full secret key is derived from the seed just for signing and wiped right after.
    crypto_sign_seed_keypair(publicKey.data(), secret, key.seed.data());
    std::string block = manifest;
    Hash hash;
    // This hash goes into the block unsigned; only the manifest bytes themselves are signed.
    crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char *>(manifest.data()), manifest.size());
    block.append(reinterpret_cast<const char *>(hash.data()), hash.size());
    unsigned char signature[kSignatureSize];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(manifest.data()),
                         manifest.size(), secret);
    sodium_memzero(secret, sizeof secret);
    block.append(reinterpret_cast<const char *>(signature), sizeof signature);
    const uint32_t length = uint32_t(manifest.size());
    // Little-endian: a 0x0102-byte manifest gives the bytes 02 01 00 00.
    for (int i = 0; i < 4; ++i)
        block += char(length >> (8 * i));
    block.append(kBlockMagic, kBlockMagicSize);
    return block;
}

bool HasBlockFooter(std::string_view trailer) {
    return trailer.size() >= kBlockFooterSize &&
           trailer.substr(trailer.size() - kBlockMagicSize) == std::string_view(kBlockMagic, kBlockMagicSize);
}

bool SplitBlock(std::string_view trailer, Block *block, std::string *why) {
    if (!HasBlockFooter(trailer)) {
        *why = "the bytes after the payload marker are not a signature block";
        return false;
    }
    const unsigned char *footer =
        reinterpret_cast<const unsigned char *>(trailer.data()) + trailer.size() - kBlockFooterSize;
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length |= uint32_t(footer[kHashSize + kSignatureSize + size_t(i)]) << (8 * i);
    // The sum is taken in 64 bits so a huge stored length cannot wrap. For example, a 1112-byte
    // trailer must declare exactly 1000 manifest bytes, leaving nothing before or after.
    if (uint64_t(length) + kBlockFooterSize != trailer.size()) {
        *why = "the signature block's length does not match the bytes after the payload marker";
        return false;
    }
    // block->manifest views trailer's bytes, so the trailer must outlive the Block.
    block->manifest = trailer.substr(0, length);
    std::memcpy(block->manifestHash.data(), footer, kHashSize);
    std::memcpy(block->signature.data(), footer + kHashSize, kSignatureSize);
    return true;
}

bool ManifestIntact(const Block &block) {
    Hash hash;
    crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char *>(block.manifest.data()),
                       block.manifest.size());
    // A mismatch means the manifest bytes changed; a match with a failing SignatureValid points at
    // the signature or the key.
    return hash == block.manifestHash;
}

bool SignatureValid(const Block &block, const PublicKey &key) {
    // crypto_sign_verify_detached returns 0 only when the signature is key's over these exact
    // bytes.
    return crypto_sign_verify_detached(block.signature.data(),
                                       reinterpret_cast<const unsigned char *>(block.manifest.data()),
                                       block.manifest.size(), key.data()) == 0;
}

}  // namespace trust
