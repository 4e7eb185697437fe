// CRC-32 as zlib's crc32 computes it (the checksum varnex-wrap stores for
// every file), with carry-less multiplication where the processor has it:
// files stored as they are are checked as they are read, at every start
// for the library scripts the kit reads, and zlib's table-driven loop takes
// about four instructions a byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kitfs {

// The CRC-32 of len bytes at data, continuing from crc (0 to start).
uint32_t Crc32(uint32_t crc, const uint8_t *data, size_t len);

}  // namespace kitfs
