#include "storage/payload_marker.h"

#include <cstring>

const char kPayloadTag[kPayloadTagSize + 1] = "kestrel-lzma-4.0";
const char kPayloadMarkerTemplate[kPayloadMarkerSize + 1] =
    "XXXXXXXXXXXXXXXXmFC3acAOJrQinu5aEHu0uH7N5XSQ3Z14";

void AssemblePayloadMarker(unsigned char *marker) {
    const char *templateBytes = kPayloadMarkerTemplate;
    const char *tag = kPayloadTag;
    // The optimiser knows both constants and may otherwise merge the two
    // copies into one 48-byte constant in the read-only data: the whole
    // marker, in one piece, in every executable that links this unit.
    // Hiding where the pointers come from keeps the copies real.
    __asm__("" : "+r"(templateBytes), "+r"(tag));
    std::memcpy(marker, templateBytes, kPayloadMarkerSize);
    std::memcpy(marker, tag, kPayloadTagSize);
}
