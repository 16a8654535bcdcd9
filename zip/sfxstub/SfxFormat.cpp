#include "zip/sfxstub/SfxFormat.h"

#include <zlib.h>

namespace tessaro::sfx {

// Read through volatile objects so that the compiler cannot fold the two
// plain words into one constant in the image.
static volatile uint32_t g_masked[2] = {kMarkerMasked1, kMarkerMasked2};

uint32_t markerWord1() {
    return g_masked[0] ^ kMarkerMask1;
}
uint32_t markerWord2() {
    return g_masked[1] ^ kMarkerMask2;
}

uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t n) {
    // zlib takes lengths of at most 4 GiB - 1 at a time.
    while (n > 0) {
        const uInt step = n > 0x40000000u ? 0x40000000u : uInt(n);
        crc = uint32_t(crc32(crc, data, step));
        data += step;
        n -= step;
    }
    return crc;
}

uint32_t crc32Join(uint32_t crcA, uint32_t crcB, uint32_t lengthB) {
    return uint32_t(crc32_combine(crcA, crcB, z_off_t(lengthB)));
}

} // namespace tessaro::sfx
