// CRC-32 as zlib's crc32 computes it (the checksum varnex-wrap stores for
// every file). Files are checked as they are read, at every start for the
// library scripts the kit reads, and a big file's CRC costs as much as
// copying it: libdeflate computes it with the processor's instructions
// for it (PCLMUL on x86, CRC32 and PMULL on ARM), zlib's table-driven loop
// in builds without libdeflate.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kitfs {

// The CRC-32 of len bytes at data, continuing from crc (0 to start).
uint32_t Crc32(uint32_t crc, const uint8_t *data, size_t len);

}  // namespace kitfs
