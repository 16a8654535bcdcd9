#include "zip/read/ZipWalkEntry.h"

namespace tessaro {

uint64_t ZipWalkEntry::getUncompressedSize64() const {
    return m_descriptor ? m_descriptor->m_uncompressedSize : m_local.m_uncompressedSize;
}

uint64_t ZipWalkEntry::getCompressedSize64() const {
    return m_descriptor ? m_descriptor->m_compressedSize : m_local.m_compressedSize;
}

uint32_t ZipWalkEntry::getCrc() const {
    return m_descriptor ? m_descriptor->m_crc : m_local.m_crc;
}

bool ZipWalkEntry::usesTraditionalEncryption() const {
    if ((m_local.m_flags & 1) == 0 || m_local.m_method == 99) return false;
    // Strong encryption (bit 6 with a version above 5.0) is something else.
    return !((m_local.m_flags & 0x40) != 0 && m_local.m_versionNeeded > 50);
}

} // namespace tessaro
