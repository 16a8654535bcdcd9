#pragma once

#include "crypto/ByteOrder.h"

#include <cstdint>

namespace tessaro {

// The values of a signed data descriptor (after its 4-byte signature).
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

    uint32_t m_crc = 0;
    uint32_t m_compressedSize = 0;
    uint32_t m_uncompressedSize = 0;
};

} // namespace tessaro
