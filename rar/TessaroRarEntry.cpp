/*
 * Fills listing records from a parsed header or from another record, and unpacks the DOS time that
 * the header stores in 32 bits.
 */
#include "rar/TessaroRarEntry.h"

#include "rar/RarBlockWalker.h"

namespace tessaro {

void TessaroRarEntry::dosTimeToSysTime(uint32_t t, SysTimeRec& out) {
    out.clear();
    // Seconds are stored halved: 29 gives 58, and 31 gives 62, which callers have to reject
    // themselves.
    out.m_second = static_cast<uint16_t>((t & 0x1F) * 2);
    out.m_minute = static_cast<uint16_t>((t >> 5) & 0x3F);
    out.m_hour = static_cast<uint16_t>((t >> 11) & 0x1F);
    out.m_day = static_cast<uint16_t>((t >> 16) & 0x1F);
    out.m_month = static_cast<uint16_t>((t >> 21) & 0x0F);
    // The top seven bits count from 1980, so the year lies between 1980 and 2107.
    out.m_year = static_cast<uint16_t>((t >> 25) + 1980);
}

void TessaroRarEntry::setFromHeader(const RarFileHeader& h) {
    // A header brings no extra text, so a reused record must drop its old one.
    m_extra.clear();
    m_packSize = h.packSize;
    m_unpSize = h.unpSize;
    m_name.setString(h.nameUtf8.c_str());
    m_crc = h.fileCrc;
    dosTimeToSysTime(h.dosTime, m_lastModified);
    m_attributes = h.attributes;
    m_isDirectory = h.isDirectory();
    m_isReadOnly = h.isReadOnly();
}

void TessaroRarEntry::copyFrom(const TessaroRarEntry& other) {
    m_extra.setString(other.m_extra.getString());
    m_packSize = other.m_packSize;
    m_unpSize = other.m_unpSize;
    m_name.setString(other.m_name.getString());
    m_crc = other.m_crc;
    m_lastModified = other.m_lastModified;
    m_attributes = other.m_attributes;
    m_isDirectory = other.m_isDirectory;
    m_isReadOnly = other.m_isReadOnly;
}

} // namespace tessaro
