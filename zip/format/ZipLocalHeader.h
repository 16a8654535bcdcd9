#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;

// The 30-byte local file header in front of each entry's name, extra field
// and data. Sizes are held as 64 bits. A parsed 0xFFFFFFFF stays as it is: it
// is a real size unless a Zip64 extra field follows with the value.
class ZipLocalHeader {
public:
    static constexpr uint32_t kSignature = 0x04034b50;
    static constexpr uint32_t kSize = 30;

    void clear() { *this = ZipLocalHeader(); }
    // From exactly kSize bytes.
    void parse(const unsigned char* p);
    // The kSize bytes; sizes of 2^32 or more are written as 0xFFFFFFFF (both).
    void write(DataBuffer& out) const;
    bool needsZip64() const {
        return m_compressedSize >= 0xFFFFFFFFull || m_uncompressedSize >= 0xFFFFFFFFull;
    }
    // Every field by name (the reader's verbose logging).
    void logLocalHeader(LogBase& log) const;

    uint32_t m_signature = kSignature;
    uint16_t m_versionNeeded = 20;
    uint16_t m_flags = 0;
    uint16_t m_method = 0;
    uint16_t m_dosTime = 0;
    uint16_t m_dosDate = 0;
    uint32_t m_crc = 0;
    uint16_t m_nameLength = 0;
    uint16_t m_extraLength = 0;
    uint64_t m_compressedSize = 0;
    uint64_t m_uncompressedSize = 0;
};

} // namespace tessaro
