#include "zip/read/ZipWalkEntry.h"

#include "zip/read/ZipNameStore.h"

#include <cstring>

namespace tessaro {

ZipWalkEntry::~ZipWalkEntry() = default;

ZipNameStore& ZipWalkEntry::names() {
    if (!m_names) m_names = std::make_shared<ZipNameStore>();
    return *m_names;
}

void ZipWalkEntry::setRawName(const void* bytes, uint32_t n) {
    m_rawName = names().add(bytes, n);
    m_rawNameLength = n;
}

void ZipWalkEntry::setName(const void* bytes, uint32_t n) {
    m_nameText = names().add(bytes, n);
    m_nameLength = n;
}

void ZipWalkEntry::useRawAsName() {
    m_nameText = m_rawName;
    m_nameLength = m_rawNameLength;
}

void ZipWalkEntry::useRawWithSlashesAsName() {
    if (std::memchr(m_rawName, '\\', m_rawNameLength) == nullptr) {
        useRawAsName();
        return;
    }
    char* copy = names().add(m_rawName, m_rawNameLength);
    for (uint32_t i = 0; i < m_rawNameLength; ++i)
        if (copy[i] == '\\') copy[i] = '/';
    m_nameText = copy;
    m_nameLength = m_rawNameLength;
}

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
