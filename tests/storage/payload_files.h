// Payload files for the tests: foreign bytes (the place of the runtime's
// executable), a database, the payload marker and trailing bytes.
#pragma once

#include <string>
#include <vector>

#include "storage/payload_marker.h"

namespace payloadtest {

inline std::string Marker() {
    unsigned char marker[kPayloadMarkerSize];
    AssemblePayloadMarker(marker);
    return std::string(reinterpret_cast<char *>(marker), kPayloadMarkerSize);
}

// n bytes that hold neither the marker nor anything that reads as the end
// of a database.
inline std::string Filler(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i)
        bytes[i] = char((i * 131 + 7) % 256);
    return bytes;
}

// prefix, database, marker, then trailer bytes of filler.
inline std::string PayloadFile(const std::string &prefix, const std::string &db, size_t trailer) {
    return prefix + db + Marker() + Filler(trailer);
}

// Where the marker occurs in bytes, in order.
inline std::vector<size_t> MarkerPositions(const std::string &bytes) {
    std::vector<size_t> found;
    const std::string marker = Marker();
    for (size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1)) {
        found.push_back(at);
    }
    return found;
}

}  // namespace payloadtest
