// Publisher signatures in varnex-wrap: key files, the signature block of a
// kit being written, and checking a kit against its manifest (trust/).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "trust/manifest.h"

class Kit;

// varnex-wrap keygen -o NAME: writes the secret key NAME (mode 0600) and
// the public key NAME.pub, refusing to replace either; the exit status.
int MakeKeys(const std::string &name);

// Read a key file; false with a message naming path.
bool ReadSecretKey(const std::string &path, trust::SecretKey *key, std::string *error);
bool ReadPublicKey(const std::string &path, trust::PublicKey *key, std::string *error);

// The signature block for the kit being written at path: its first
// runtimeLength bytes are the runtime and the payload database runs from
// there to payloadEnd (where the marker starts). The entries are read back
// from the kit; their contents hashes are taken from contents (by path)
// where it has them, else hashed from the kit. False with a message.
bool MakeSignatureBlock(const std::string &path, int64_t runtimeLength, int64_t payloadEnd,
                        const std::map<std::string, trust::Hash> &contents, const trust::SecretKey &key,
                        const std::string &version, std::string *block, std::string *error);

// What checking a kit's signature found.
struct SignatureCheck {
    bool signedKit = false;   // a block follows the marker
    bool sound = false;       // signed, by the key asked for, every byte as signed
    std::string fingerprint;  // of the key in the manifest, once the signature holds
    std::string version;
    std::string problem;      // why not sound (names what differs first)
};

// Checks path against the manifest in its signature block: signed by key
// (any key when key is null), the signature over the manifest, then the
// runtime and the payload database by their hashes; when a hash differs,
// the entries name the first thing that does. One SHA-256 pass over the
// file when it is sound.
SignatureCheck CheckSignature(const std::string &path, const trust::PublicKey *key);

// varnex-wrap verify --key PUBLICKEY KIT: the exit status, after a line on
// standard output (sound) or standard error (why not).
int VerifyWithKey(const std::string &kit, const std::string &publicKey);
