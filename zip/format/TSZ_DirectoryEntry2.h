#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;

// The 46-byte central directory record of one entry (followed by its name,
// extra field and comment). Sizes and the local-header offset are held as
// 64 bits; parsed values are kept as stored.
class TSZ_DirectoryEntry2 {
public:
    static constexpr uint32_t kSignature = 0x02014b50;
    static constexpr uint32_t kSize = 46;

    void clear() { *this = TSZ_DirectoryEntry2(); }
    void parse(const unsigned char* p);
    // Each 64-bit value of 2^32 or more is written as 0xFFFFFFFF on its own.
    void write(DataBuffer& out) const;
    bool needsZip64() const;
    // The Zip64 extra field holding only the values that need it.
    void addZip64(DataBuffer& out) const;
    void logDirectoryEntry(LogBase& log) const;
    // Made on MS-DOS, OS/2 or Windows (FAT, HPFS, NTFS, VFAT; NTFS under
    // both numbers in use): systems whose names may use "\" between
    // folders. Names made elsewhere (Unix) may hold it as a character.
    bool madeOnDosOrWindows() const {
        const uint16_t host = m_versionMadeBy >> 8;
        return host == 0 || host == 6 || host == 10 || host == 11 || host == 14;
    }

    uint32_t m_signature = kSignature;
    uint16_t m_versionMadeBy = 45;
    uint16_t m_versionNeeded = 20;
    uint16_t m_flags = 0;
    uint16_t m_method = 0;
    uint16_t m_dosTime = 0;
    uint16_t m_dosDate = 0;
    uint32_t m_crc = 0;
    uint16_t m_nameLength = 0;
    uint16_t m_extraLength = 0;
    uint16_t m_commentLength = 0;
    uint16_t m_diskNumberStart = 0;
    uint16_t m_internalAttributes = 0;
    uint32_t m_externalAttributes = 0;
    uint64_t m_compressedSize = 0;
    uint64_t m_uncompressedSize = 0;
    uint64_t m_localHeaderOffset = 0;
};

} // namespace tessaro
