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
    const uint16_t flags = listedFlags();
    if ((flags & 1) == 0 || listedMethod() == 99) return false;
    // Strong encryption (bit 6 with a version above 5.0) is something else.
    return !((flags & 0x40) != 0 && listedVersionNeeded() > 50);
}

bool ZipWalkEntry::sizesDiffer() const {
    // WinZip AES keeps no CRC in one record or the other.
    return getCompressedSize64() != m_central.m_compressedSize ||
           getUncompressedSize64() != m_central.m_uncompressedSize ||
           (m_local.m_method != 99 && m_central.m_method != 99 && getCrc() != m_central.m_crc);
}

bool ZipWalkEntry::recordsDiffer() const {
    // Encryption (bits 0 and 6) and the imploding options (bits 1 and 2);
    // the time and the descriptor flag matter only to encrypted entries,
    // whose bytes are decoded on every copy.
    constexpr uint16_t kDecodingFlags = 0x47;
    return m_local.m_method != m_central.m_method ||
           ((m_local.m_flags ^ m_central.m_flags) & kDecodingFlags) != 0;
}

const char* ZipWalkEntry::unreadableDisagreement() const {
    if (m_disagreement & kNameDiffers)
        return "The entry's local header names another entry than its central record.";
    if (m_disagreement & kAesDiffers)
        return "The entry's local and central records disagree on its WinZip AES encryption.";
    if (m_disagreement & kUnplaced)
        return "The entry's local header is not where its central record says; it cannot be read.";
    // Strong encryption is not decoded here: its bytes would be taken for
    // plain data, which they are not.
    if ((listedFlags() & 1) && listedMethod() != 99 && m_encryption == 0 &&
        !usesTraditionalEncryption())
        return "The entry uses strong encryption, which cannot be read.";
    return nullptr;
}

} // namespace tessaro
