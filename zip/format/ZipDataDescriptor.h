#pragma once

#include "crypto/ByteOrder.h"

#include <cstdint>

namespace tessaro {

// The values of a data descriptor (after its signature, when it has one):
// 4-byte sizes, or 8-byte ones in the Zip64 form.
class ZipDataDescriptor {
public:
    static constexpr uint32_t kSignature = 0x08074b50;

    void clear() { *this = ZipDataDescriptor(); }
    // From the 12 bytes after the signature.
    void copyFrom(const unsigned char* p) {
        m_crc = bytes::load32le(p);
        m_compressedSize = bytes::load32le(p + 4);
        m_uncompressedSize = bytes::load32le(p + 8);
    }
    // From the 20 bytes of the Zip64 form.
    void copyFrom64(const unsigned char* p) {
        m_crc = bytes::load32le(p);
        m_compressedSize = bytes::load64le(p + 4);
        m_uncompressedSize = bytes::load64le(p + 12);
    }

    uint32_t m_crc = 0;
    uint64_t m_compressedSize = 0;
    uint64_t m_uncompressedSize = 0;
};

} // namespace tessaro
