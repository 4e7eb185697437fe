#include "tools/wrap/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "storage/payload_marker.h"
#include "storage/tail_offset.h"
#include "tools/wrap/kit_reader.h"

namespace {

// Key files are a few dozen bytes: anything much larger is not one.
constexpr off_t kMaxKeyFile = 4096;

bool ReadSmallFile(const std::string &path, std::string *text, std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxKeyFile) {
        close(fd);
        *error = path + ": not a varnex key file";
        return false;
    }
    text->assign(size_t(info.st_size), '\0');
    size_t got = 0;
    while (got < text->size()) {
        const ssize_t n = read(fd, text->data() + got, text->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "cannot read " + path + ": " + (n == 0 ? "it became shorter" : std::strerror(errno));
            close(fd);
            return false;
        }
        got += size_t(n);
    }
    close(fd);
    return true;
}

// Creates path with mode and writes text; the file is removed again when
// that fails. Refuses to replace an existing file.
bool WriteNewFile(const std::string &path, const std::string &text, mode_t mode, std::string *error) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        *error = errno == EEXIST ? "refusing to replace " + path + ", which exists"
                                 : "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    bool ok = fchmod(fd, mode) == 0;
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    ok = ok && fsync(fd) == 0;
    const int why = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        *error = "cannot write " + path + ": " + std::strerror(why);
        unlink(path.c_str());
    }
    return ok;
}

// Hashes length bytes of fd from offset on.
bool HashRange(int fd, int64_t offset, int64_t length, trust::Hash *hash, std::string *error) {
    trust::Hasher hasher;
    std::vector<unsigned char> buffer(1 << 20);
    while (length > 0) {
        const ssize_t n = pread(fd, buffer.data(), size_t(std::min<int64_t>(length, int64_t(buffer.size()))), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n == 0 ? "it became shorter while it was read" : std::strerror(errno);
            return false;
        }
        hasher.Update(buffer.data(), size_t(n));
        offset += n;
        length -= n;
    }
    *hash = hasher.Final();
    return true;
}

// The entries of a kit opened for a walk, in the walk's order with the top
// first. A file whose contents cannot be read gets no hash (all zero) and
// is named in damaged, once.
bool KitEntries(Kit &kit, std::vector<trust::Entry> *entries, std::string *damaged, std::string *error) {
    const TreeDir top = kit.Top();
    trust::Entry root;
    root.directory = true;
    root.path = "/";
    root.mode = top.mode;
    root.date = top.date;
    entries->push_back(root);
    return kit.Walk(
        [&](const std::string &path, const TreeDir &dir) {
            trust::Entry entry;
            entry.directory = true;
            entry.path = path;
            entry.mode = dir.mode;
            entry.date = dir.date;
            entries->push_back(std::move(entry));
        },
        [&](const std::string &path, const TreeFile &file) {
            trust::Entry entry;
            entry.path = path;
            entry.size = file.size;
            entry.mode = file.mode;
            entry.date = file.date;
            trust::Hasher hasher;
            std::string why;
            if (Uncompressed(
                    file.stored, file.size,
                    [&](const unsigned char *bytes, size_t length) {
                        hasher.Update(bytes, length);
                        return true;
                    },
                    &why)) {
                entry.contents = hasher.Final();
            } else if (damaged->empty()) {
                *damaged = Printable(path) + ": its contents are damaged (" + why + ")";
            }
            entries->push_back(std::move(entry));
        },
        error);
}

// The first difference between a kit's entries and the signed ones.
std::string FirstDifference(const std::vector<trust::Entry> &found, const std::vector<trust::Entry> &signedEntries) {
    std::map<std::string, const trust::Entry *> expected;
    for (const trust::Entry &entry : signedEntries)
        expected.emplace(entry.path, &entry);
    for (const trust::Entry &entry : found) {
        const auto it = expected.find(entry.path);
        const std::string name = Printable(entry.path);
        if (it == expected.end()) return name + ": not in the signed manifest (added after signing)";
        const trust::Entry &want = *it->second;
        if (entry.directory != want.directory)
            return name + ": a " + (entry.directory ? "directory" : "file") + ", signed as a " +
                   (want.directory ? "directory" : "file");
        if (entry.size != want.size)
            return name + ": " + std::to_string(entry.size) + " bytes, signed with " + std::to_string(want.size);
        if (entry.mode != want.mode) {
            char text[64];
            std::snprintf(text, sizeof text, ": mode %04o, signed with %04o", unsigned(entry.mode), unsigned(want.mode));
            return name + text;
        }
        if (entry.date != want.date)
            return name + ": modification time " + std::to_string(entry.date) + ", signed with " +
                   std::to_string(want.date);
        if (entry.contents != want.contents) return name + ": its contents differ from the signed ones";
        expected.erase(it);
    }
    for (const trust::Entry &entry : signedEntries) {
        if (expected.count(entry.path) != 0)
            return Printable(entry.path) + ": in the signed manifest, missing from the kit";
    }
    return std::string();
}

}  // namespace

int MakeKeys(const std::string &name) {
    std::string error;
    trust::SecretKey key;
    if (!trust::Initialise() || !trust::NewKeyPair(&key)) {
        std::fprintf(stderr, "varnex-wrap: cannot make a key: no source of random bytes\n");
        return 1;
    }
    const std::string publicPath = name + ".pub";
    struct stat info;
    if (lstat(publicPath.c_str(), &info) == 0) {
        std::fprintf(stderr, "varnex-wrap: refusing to replace %s, which exists\n", publicPath.c_str());
        return 1;
    }
    std::string text = trust::SecretKeyText(key);
    const bool wroteSecret = WriteNewFile(name, text, 0600, &error);
    sodium_memzero(text.data(), text.size());
    if (!wroteSecret) {
        std::fprintf(stderr, "varnex-wrap: %s\n", error.c_str());
        return 1;
    }
    if (!WriteNewFile(publicPath, trust::PublicKeyText(key.publicKey), 0644, &error)) {
        unlink(name.c_str());
        std::fprintf(stderr, "varnex-wrap: %s\n", error.c_str());
        return 1;
    }
    std::printf("key %s: secret key %s (keep it private), public key %s\n",
                trust::Fingerprint(key.publicKey).c_str(), name.c_str(), publicPath.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

bool ReadSecretKey(const std::string &path, trust::SecretKey *key, std::string *error) {
    std::string text, why;
    if (!trust::Initialise()) {
        *error = "cannot set up the cryptography library";
        return false;
    }
    if (!ReadSmallFile(path, &text, error)) return false;
    const bool ok = trust::ParseSecretKey(text, key, &why);
    sodium_memzero(text.data(), text.size());
    if (!ok) *error = path + ": " + why;
    return ok;
}

bool ReadPublicKey(const std::string &path, trust::PublicKey *key, std::string *error) {
    std::string text, why;
    if (!trust::Initialise()) {
        *error = "cannot set up the cryptography library";
        return false;
    }
    if (!ReadSmallFile(path, &text, error)) return false;
    if (!trust::ParsePublicKey(text, key, &why)) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}

bool MakeSignatureBlock(const std::string &path, int64_t runtimeLength, int64_t payloadEnd,
                        const trust::SecretKey &key, const std::string &version, std::string *block,
                        std::string *error) {
    trust::Manifest manifest;
    manifest.key = key.publicKey;
    manifest.version = version;
    manifest.runtimeLength = runtimeLength;
    manifest.payloadLength = payloadEnd - runtimeLength;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read back " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string why;
    const bool hashed = HashRange(fd, 0, runtimeLength, &manifest.runtime, &why) &&
                        HashRange(fd, runtimeLength, manifest.payloadLength, &manifest.payload, &why);
    close(fd);
    if (!hashed) {
        *error = "cannot read back " + path + ": " + why;
        return false;
    }
    // The entries are read back through the reader that verify uses, so
    // that both see the kit the same way.
    Kit kit;
    std::string damaged;
    if (!kit.OpenForWalk(path, error, false) || !KitEntries(kit, &manifest.entries, &damaged, error)) return false;
    if (!damaged.empty()) {
        *error = "the kit just written reads back damaged: " + damaged;
        return false;
    }
    *block = trust::MakeBlock(trust::Serialise(manifest), key);
    return true;
}

SignatureCheck CheckSignature(const std::string &path, const trust::PublicKey *key) {
    SignatureCheck check;
    auto fail = [&](const std::string &why) {
        check.problem = why;
        return check;
    };
    if (!trust::Initialise()) return fail("cannot set up the cryptography library");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        if (fd >= 0) close(fd);
        return fail(std::string(std::strerror(errno)));
    }
    std::unique_ptr<int, void (*)(int *)> closer(new int(fd), [](int *p) {
        close(*p);
        delete p;
    });
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    FILE *stream = fdopen(dup(fd), "rb");
    const int32_t tail = stream == nullptr ? 0 : ComputeTailOffset(stream);
    if (stream != nullptr) std::fclose(stream);
    if (tail < kPayloadMarkerSize)
        return fail("the payload marker: none at its end (not a kit, damaged marker, or its end is missing)");
    const int64_t markerAt = int64_t(info.st_size) - tail;
    std::string trailer(size_t(tail - kPayloadMarkerSize), '\0');
    for (size_t got = 0; got < trailer.size();) {
        const ssize_t n = pread(fd, trailer.data() + got, trailer.size() - got, off_t(markerAt + kPayloadMarkerSize + int64_t(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n == 0 ? "it became shorter while it was read" : std::strerror(errno));
        got += size_t(n);
    }
    if (trailer.empty()) return fail("unsigned (no signature block after the payload marker)");
    check.signedKit = true;
    trust::Block block;
    std::string why;
    if (!trust::SplitBlock(trailer, &block, &why)) return fail("the signature block: " + why);
    if (!trust::ManifestIntact(block)) return fail("the manifest: changed after it was signed");
    trust::Manifest manifest;
    if (!trust::Parse(block.manifest, &manifest, &why)) return fail("the manifest: " + why);
    if (key != nullptr && manifest.key != *key)
        return fail("an unknown key: signed by key " + trust::Fingerprint(manifest.key) + ", not by key " +
                    trust::Fingerprint(*key));
    if (!trust::SignatureValid(block, manifest.key))
        return fail("the signature: it does not match the manifest");
    check.fingerprint = trust::Fingerprint(manifest.key);
    check.version = manifest.version;
    if (manifest.runtimeLength > markerAt) return fail("the runtime: shorter than the signed one");
    trust::Hash hash;
    if (!HashRange(fd, 0, manifest.runtimeLength, &hash, &why)) return fail(why);
    if (hash != manifest.runtime)
        return fail("the runtime: its " + std::to_string(manifest.runtimeLength) +
                    " bytes before the payload differ from the signed ones");
    const int64_t payloadLength = markerAt - manifest.runtimeLength;
    if (payloadLength == manifest.payloadLength) {
        if (!HashRange(fd, manifest.runtimeLength, payloadLength, &hash, &why)) return fail(why);
        if (hash == manifest.payload) {
            check.sound = true;
            return check;
        }
    }
    // Something in the payload differs: the entries tell what.
    Kit kit;
    std::vector<trust::Entry> entries;
    std::string damaged;
    if (!kit.OpenForWalk(path, &why, false) || !KitEntries(kit, &entries, &damaged, &why))
        return fail("the payload database: " + why);
    std::string difference = FirstDifference(entries, manifest.entries);
    if (difference.empty() && !damaged.empty()) difference = damaged;
    if (!difference.empty()) return fail(difference);
    if (payloadLength != manifest.payloadLength)
        return fail("the payload database: " + std::to_string(payloadLength) + " bytes, signed with " +
                    std::to_string(manifest.payloadLength));
    return fail("the payload database: its index rows or free space differ from the signed ones (every "
                "file and directory matches)");
}

int VerifyWithKey(const std::string &kit, const std::string &publicKey) {
    trust::PublicKey key;
    std::string error;
    if (!ReadPublicKey(publicKey, &key, &error)) {
        std::fprintf(stderr, "varnex-wrap: %s\n", error.c_str());
        return 1;
    }
    const SignatureCheck check = CheckSignature(kit, &key);
    if (!check.sound) {
        std::fprintf(stderr, "varnex-wrap: %s: %s\n", kit.c_str(), check.problem.c_str());
        return 1;
    }
    std::printf("%s: ok, signed by key %s, application version %s; every byte matches its manifest\n",
                kit.c_str(), check.fingerprint.c_str(), check.version.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
