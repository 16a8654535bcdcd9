#include "zip/sfx/SfxRuntime.h"

#include "core/flate/TessaroDeflate.h"
#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"

#include <cstdint>

namespace tessaro::sfxdata {
// Generated at build time from the cross-built stub (tools/embed-sfxstub.py).
extern const unsigned char* const kPieces[];
extern const uint32_t kPieceSizes[];
extern const uint32_t kPieceCount;
extern const uint32_t kImageSize;
} // namespace tessaro::sfxdata

namespace tessaro {

bool SfxRuntime::getRuntimeExe(DataBuffer& out, LogBase& log) {
    out.clear();
    if (sfxdata::kPieceCount == 0) {
        log.LogError("This build carries no self-extractor stub (no Windows cross compiler).");
        return false;
    }
    DataBuffer packed;
    (void)packed.ensureBuffer(370000); // a reservation; the appends grow it
    for (uint32_t i = 0; i < sfxdata::kPieceCount; ++i)
        packed.append(sfxdata::kPieces[i], sfxdata::kPieceSizes[i]);
    (void)out.ensureBuffer(sfxdata::kImageSize); // a reservation; inflating grows it
    if (!TessaroDeflate::inflateWhole(packed, out, log) || out.getSize() != sfxdata::kImageSize) {
        log.LogError("The self-extractor stub does not inflate.");
        out.clear();
        return false;
    }
    return true;
}

} // namespace tessaro
