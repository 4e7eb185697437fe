#include "ext/kitfs/crc32.h"

#if VARNEX_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

namespace kitfs {

uint32_t Crc32(uint32_t crc, const uint8_t *data, size_t len) {
#if VARNEX_LIBDEFLATE
    return libdeflate_crc32(crc, data, len);
#else
    // zlib takes at most 4 GB at a time.
    while (len > 0) {
        const uInt n = len > 0x40000000 ? 0x40000000 : uInt(len);
        crc = uint32_t(crc32(crc, data, n));
        data += n;
        len -= n;
    }
    return crc;
#endif
}

}  // namespace kitfs
