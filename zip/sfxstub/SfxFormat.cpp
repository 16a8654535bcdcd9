#include "zip/sfxstub/SfxFormat.h"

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

} // namespace tessaro::sfx
