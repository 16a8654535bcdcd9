#pragma once

#include "crypto/digest/Md5.h"
#include "zip/sfxstub/SfxReader.h"

namespace tessaro {

// The payload reader's codec inside the library: its MD5 (AES and gzip are
// the reader's own defaults).
class SfxLibraryCodec : public sfx::SfxCodec {
public:
    void md5(const uint8_t* data, size_t n, uint8_t out[16]) override {
        Md5 m;
        m.digestBytes(data, uint32_t(n), out);
    }
};

} // namespace tessaro
