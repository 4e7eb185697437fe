/*
 * Makes and reads key files, builds the signature block of a freshly written kit, and checks a kit
 * against the manifest in its block. Signing hashes the runtime and payload byte ranges. It then
 * reads the kit back through Kit and builds an entry list with KitEntries, taking contents hashes
 * from the caller where it can and hashing the rest. Checking asks trust for the verdict. Only
 * when the payload hash differs does it walk the kit the same way and name the first entry that
 * differs, using FirstDifference.
 */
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

#include "storage/whole_io.h"
#include "tools/wrap/kit_reader.h"
#include "trust/kit_signature.h"

namespace {

// Key files are a few dozen bytes: anything much larger is not one.
constexpr off_t kMaxKeyFile = 4096;

// Reads the whole file into text. Anything that is not a regular file of at most kMaxKeyFile bytes
// is refused before any reading. A read shorter than the size fstat reported fails.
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
    const bool read = ReadFully(fd, text->data(), text->size(), &got);
    if (!read || got != text->size()) {
        *error = "cannot read " + path + ": " + (read ? "it became shorter" : std::strerror(errno));
        close(fd);
        return false;
    }
    close(fd);
    return true;
}

// Creates path with mode and writes text; the file is removed again when
// that fails. Refuses to replace an existing file.
bool WriteNewFile(const std::string &path, const std::string &text, mode_t mode, std::string *error) {
    // O_EXCL refuses an existing file, and O_NOFOLLOW refuses a symbolic link at path, so no
    // existing file is ever overwritten.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        *error = errno == EEXIST ? "refusing to replace " + path + ", which exists"
                                 : "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // fchmod sets mode exactly, since the umask may have cleared bits from the mode passed to
    // open. fsync makes the data reach the disk before success is reported.
    bool ok = fchmod(fd, mode) == 0 && WriteFully(fd, text.data(), text.size());
    ok = ok && fsync(fd) == 0;
    const int why = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        *error = "cannot write " + path + ": " + std::strerror(why);
        // A file that was created but not fully written is removed, so no partial key file is left
        // behind.
        unlink(path.c_str());
    }
    return ok;
}

// The entries of a kit opened for a walk, in the walk's order with the top
// first. A file whose contents cannot be read gets no hash (all zero) and
// is named in damaged, once.
bool KitEntries(Kit &kit, const std::map<std::string, trust::Hash> &known, std::vector<trust::Entry> *entries,
                std::string *damaged, std::string *error) {
    // The top directory always comes first, under the path "/", before anything the walk reports.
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
            // A hash supplied by the caller is used as is, and the file is not decompressed.
            const auto hashed = known.find(path);
            if (hashed != known.end()) {
                entry.contents = hashed->second;
                entries->push_back(std::move(entry));
                return;
            }
            // Otherwise the stored bytes are decompressed as a stream and fed straight into the
            // hasher. The file is never held whole.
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
            // The entry is pushed even when its contents could not be read. This keeps every path
            // in the list, and the walk goes on. Only the first damaged file is named.
            entries->push_back(std::move(entry));
        },
        error);
}

// The first difference between a kit's entries and the signed ones.
std::string FirstDifference(const std::vector<trust::Entry> &found, const std::vector<trust::Entry> &signedEntries) {
    // With duplicate signed paths, emplace keeps the first one.
    std::map<std::string, const trust::Entry *> expected;
    for (const trust::Entry &entry : signedEntries)
        expected.emplace(entry.path, &entry);
    // For each entry found, the checks run in order: presence, then kind, size, mode, date and
    // contents. The first mismatch is the answer. For example, a file at 0755 signed at 0644 gives
    // ": mode 0755, signed with 0644".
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
        // A matched path is removed from the map. A second kit entry with the same path then
        // reports "not in the signed manifest", and the paths still left in the map are the ones
        // missing from the kit.
        expected.erase(it);
    }
    for (const trust::Entry &entry : signedEntries) {
        if (expected.count(entry.path) != 0)
            return Printable(entry.path) + ": in the signed manifest, missing from the kit";
    }
    // An empty string means no difference was found in any entry.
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
    // The .pub path is checked before anything is written, so an existing public key stops the
    // command with neither file made.
    if (lstat(publicPath.c_str(), &info) == 0) {
        std::fprintf(stderr, "varnex-wrap: refusing to replace %s, which exists\n", publicPath.c_str());
        return 1;
    }
    std::string text = trust::SecretKeyText(key);
    const bool wroteSecret = WriteNewFile(name, text, 0600, &error);
    // The secret key text is wiped from memory as soon as it has been written, whether or not
    // writing succeeded.
    sodium_memzero(text.data(), text.size());
    if (!wroteSecret) {
        std::fprintf(stderr, "varnex-wrap: %s\n", error.c_str());
        return 1;
    }
    if (!WriteNewFile(publicPath, trust::PublicKeyText(key.publicKey), 0644, &error)) {
        // The secret key is removed when its public half cannot be written, so a lone secret key
        // never remains.
        unlink(name.c_str());
        std::fprintf(stderr, "varnex-wrap: %s\n", error.c_str());
        return 1;
    }
    std::printf("key %s: secret key %s (keep it private), public key %s\n",
                trust::Fingerprint(key.publicKey).c_str(), name.c_str(), publicPath.c_str());
    // A failed flush of the printed line gives exit status 1.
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
    // The file's text holds the secret key, so it is wiped once it has been parsed, whether or not
    // parsing succeeded.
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
                        const std::map<std::string, trust::Hash> &contents, const trust::SecretKey &key,
                        const std::string &version, std::string *block, std::string *error) {
    trust::Manifest manifest;
    manifest.key = key.publicKey;
    manifest.version = version;
    manifest.runtimeLength = runtimeLength;
    // For example, a runtime of 3,000,000 bytes and a payloadEnd of 3,500,000 give a payload of
    // 500,000 bytes. Those bytes are hashed from offset 3,000,000, after the runtime range [0,
    // 3,000,000).
    manifest.payloadLength = payloadEnd - runtimeLength;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read back " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string why;
    const bool hashed = trust::HashRange(fd, 0, runtimeLength, &manifest.runtime, &why) &&
                        trust::HashRange(fd, runtimeLength, manifest.payloadLength, &manifest.payload, &why);
    close(fd);
    if (!hashed) {
        *error = "cannot read back " + path + ": " + why;
        return false;
    }
    // The entries are read back through the reader that verify uses, so
    // that both see the kit the same way.
    Kit kit;
    std::string damaged;
    if (!kit.OpenForWalk(path, error, false) || !KitEntries(kit, contents, &manifest.entries, &damaged, error))
        return false;
    // A kit whose files cannot all be read back is not signed at all.
    if (!damaged.empty()) {
        *error = "the kit just written reads back damaged: " + damaged;
        return false;
    }
    *block = trust::MakeBlock(trust::Serialise(manifest), key);
    return true;
}

SignatureCheck CheckSignature(const std::string &path, const trust::PublicKey *key) {
    SignatureCheck check;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        check.problem = std::strerror(errno);
        return check;
    }
    const trust::KitSignature signature = trust::ReadKitSignature(fd, key, true);
    close(fd);
    // Any state other than kUnsigned counts as signed, even when the signature fails. sound holds
    // only for kSound.
    check.signedKit = signature.state != trust::KitSignature::kUnsigned;
    check.sound = signature.state == trust::KitSignature::kSound;
    check.problem = signature.problem;
    // The fingerprint and version are filled in only when the manifest's own signature holds.
    if (signature.manifestSigned) {
        check.fingerprint = trust::Fingerprint(signature.manifest.key);
        check.version = signature.manifest.version;
    }
    // Unless the payload hash differs, trust's problem text is returned as it is.
    if (!signature.payloadDiffers) return check;
    // Something in the payload differs: the entries tell what.
    Kit kit;
    std::vector<trust::Entry> entries;
    std::string damaged, why;
    // No known hashes are passed here, so every file is decompressed and hashed. A failed walk
    // replaces the problem text.
    if (!kit.OpenForWalk(path, &why, false) || !KitEntries(kit, {}, &entries, &damaged, &why)) {
        check.problem = "the payload database: " + why;
        return check;
    }
    std::string difference = FirstDifference(entries, signature.manifest.entries);
    // A damaged file is reported only when no entry differs in its fields.
    if (difference.empty()) difference = damaged;
    // When every entry matches, the payload bytes differ somewhere outside the entries. trust's
    // problem text is kept, and that explanation is added to it.
    check.problem = !difference.empty() ? difference
                                        : check.problem + " (every file and directory matches: its index rows "
                                                          "or free space differ)";
    return check;
}

int VerifyWithKey(const std::string &kit, const std::string &publicKey) {
    trust::PublicKey key;
    std::string error;
    if (!ReadPublicKey(publicKey, &key, &error)) {
        std::fprintf(stderr, "varnex-wrap: %s\n", error.c_str());
        return 1;
    }
    const SignatureCheck check = CheckSignature(kit, &key);
    // Anything short of sound, including an unsigned kit or one signed by another key, fails with
    // trust's or the walk's reason.
    if (!check.sound) {
        std::fprintf(stderr, "varnex-wrap: %s: %s\n", kit.c_str(), check.problem.c_str());
        return 1;
    }
    std::printf("%s: ok, signed by key %s, application version %s; every byte matches its manifest\n",
                kit.c_str(), check.fingerprint.c_str(), check.version.c_str());
    // The exit status is 0 only when the ok line was flushed to standard output.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
