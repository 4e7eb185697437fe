// The payload marker: the 48 bytes that a builder writes directly after the
// payload database inside a copy of the runtime. No executable may hold the
// marker in one piece, or every executable would look like it carries a
// payload; code keeps the tag and a template instead and assembles the
// marker in a caller's buffer when it needs it.
#pragma once

#include <cstdint>

constexpr int32_t kPayloadMarkerSize = 48;
constexpr int32_t kPayloadTagSize = 16;

// The marker's first 16 bytes. The array holds one more byte, the string
// literal's terminator, which is not part of the tag.
extern const char kPayloadTag[kPayloadTagSize + 1];

// The marker with its first 16 bytes replaced by the letter X (plus the
// literal's terminator).
extern const char kPayloadMarkerTemplate[kPayloadMarkerSize + 1];

// Writes the 48 marker bytes into marker[0..47]: the template, then the tag
// over its first 16 bytes. The marker exists nowhere else afterwards.
void AssemblePayloadMarker(unsigned char *marker);
