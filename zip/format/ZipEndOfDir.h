#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;

// The 22-byte end of central directory record (followed by the archive
// comment). Counts are held as 32 bits and the directory offset as 64, so a
// Zip64 end record can supply what the 16- and 32-bit fields cannot hold; a
// stored 0xFFFF without one is a real count of 65,535.
class ZipEndOfDir {
public:
    static constexpr uint32_t kSignature = 0x06054b50;
    static constexpr uint32_t kSize = 22;
    static constexpr uint32_t kZip64Signature = 0x06064b50;
    static constexpr uint32_t kZip64Size = 56;
    static constexpr uint32_t kLocatorSignature = 0x07064b50;
    static constexpr uint32_t kLocatorSize = 20;

    // The position of the end record in the last bytes of an archive (at
    // most its own size and the longest comment): the record whose comment
    // reaches exactly to the end, else the last one whose comment fits.
    // False when there is none.
    [[nodiscard]] static bool locate(const unsigned char* tail, uint64_t length, uint64_t& at);

    void clear() { *this = ZipEndOfDir(); }
    void parse(const unsigned char* p);
    // Counts above 0xFFFF are written as 0xFFFF, an offset of 2^32 or more as
    // 0xFFFFFFFF.
    void write(DataBuffer& out) const;

    uint32_t m_signature = 0;
    uint16_t m_diskNumber = 0;
    uint16_t m_dirDiskNumber = 0;
    uint32_t m_entriesOnDisk = 0;
    uint32_t m_totalEntries = 0;
    uint32_t m_dirSize = 0;
    uint16_t m_commentLength = 0;
    uint64_t m_dirOffset = 0;
};

} // namespace tessaro
