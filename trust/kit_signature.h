// Reading and checking the signature of a kit file: the one check that
// varnex-wrap's verify and the runtime's commands share (see manifest.h
// for what a signature covers).
#pragma once

#include <cstdint>
#include <string>

#include "trust/manifest.h"

namespace trust {

struct KitSignature {
    enum State {
        kUnsigned,  // a kit without a signature block after its payload marker
        kBad,       // not a kit, or signed but not as required: see problem
        kSound,     // signed, by the key asked for, and (when hashed) every byte as signed
    };
    State state = kBad;
    std::string problem;  // names the region: "the runtime: ...", "the manifest: ..."
    // The manifest, once its signature holds.
    Manifest manifest;
    bool manifestSigned = false;
    // With hashing, when the runtime matched and the payload database alone
    // differs (its entries can tell where).
    bool payloadDiffers = false;
};

// Reads the signature block of the kit open at fd and checks the
// signature over the manifest, by key (any key when key is null). With
// hashPayload also hashes the runtime and the payload database (one pass
// over the file); without, reads only the file's end, and reads of the
// manifest only its head (result.manifest.entries stays empty).
KitSignature ReadKitSignature(int fd, const PublicKey *key, bool hashPayload);

// Hashes length bytes of fd from offset on; false with the reason.
bool HashRange(int fd, int64_t offset, int64_t length, Hash *hash, std::string *why);

}  // namespace trust
