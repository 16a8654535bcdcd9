#include "zip/format/TSZ_DirectoryEntry2.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "zip/format/ZipBytes.h"

namespace tessaro {

namespace {
// 0xFFFFFFFF itself goes to the Zip64 field too: readers take that value
// in a 32-bit field as "see the Zip64 field".
bool wide(uint64_t v) {
    return v >= 0xFFFFFFFFull;
}
uint32_t narrow(uint64_t v) {
    return wide(v) ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}
} // namespace

void TSZ_DirectoryEntry2::parse(const unsigned char* p) {
    m_signature = zipbytes::u32(p);
    m_versionMadeBy = zipbytes::u16(p + 4);
    m_versionNeeded = zipbytes::u16(p + 6);
    m_flags = zipbytes::u16(p + 8);
    m_method = zipbytes::u16(p + 10);
    m_dosTime = zipbytes::u16(p + 12);
    m_dosDate = zipbytes::u16(p + 14);
    m_crc = zipbytes::u32(p + 16);
    m_compressedSize = zipbytes::u32(p + 20);
    m_uncompressedSize = zipbytes::u32(p + 24);
    m_nameLength = zipbytes::u16(p + 28);
    m_extraLength = zipbytes::u16(p + 30);
    m_commentLength = zipbytes::u16(p + 32);
    m_diskNumberStart = zipbytes::u16(p + 34);
    m_internalAttributes = zipbytes::u16(p + 36);
    m_externalAttributes = zipbytes::u32(p + 38);
    m_localHeaderOffset = zipbytes::u32(p + 42);
}

void TSZ_DirectoryEntry2::write(DataBuffer& out) const {
    unsigned char b[kSize];
    zipbytes::put32(b, m_signature);
    zipbytes::put16(b + 4, m_versionMadeBy);
    zipbytes::put16(b + 6, m_versionNeeded);
    zipbytes::put16(b + 8, m_flags);
    zipbytes::put16(b + 10, m_method);
    zipbytes::put16(b + 12, m_dosTime);
    zipbytes::put16(b + 14, m_dosDate);
    zipbytes::put32(b + 16, m_crc);
    zipbytes::put32(b + 20, narrow(m_compressedSize));
    zipbytes::put32(b + 24, narrow(m_uncompressedSize));
    zipbytes::put16(b + 28, m_nameLength);
    zipbytes::put16(b + 30, m_extraLength);
    zipbytes::put16(b + 32, m_commentLength);
    zipbytes::put16(b + 34, m_diskNumberStart);
    zipbytes::put16(b + 36, m_internalAttributes);
    zipbytes::put32(b + 38, m_externalAttributes);
    zipbytes::put32(b + 42, narrow(m_localHeaderOffset));
    out.append(b, kSize);
}

bool TSZ_DirectoryEntry2::needsZip64() const {
    return wide(m_uncompressedSize) || wide(m_compressedSize) || wide(m_localHeaderOffset);
}

void TSZ_DirectoryEntry2::addZip64(DataBuffer& out) const {
    unsigned char b[28];
    uint16_t n = 0;
    for (uint64_t v : {m_uncompressedSize, m_compressedSize, m_localHeaderOffset}) {
        if (!wide(v)) continue;
        zipbytes::put64(b + 4 + n, v);
        n = static_cast<uint16_t>(n + 8);
    }
    if (n == 0) return;
    zipbytes::put16(b, 1);
    zipbytes::put16(b + 2, n);
    out.append(b, 4u + n);
}

void TSZ_DirectoryEntry2::logDirectoryEntry(LogBase& log) const {
    log.LogHex("signature", m_signature);
    log.LogDataLong("versionMadeBy", m_versionMadeBy);
    log.LogDataLong("versionNeeded", m_versionNeeded);
    log.LogHex("bitFlags", m_flags);
    log.LogDataLong("compressionMethod", m_method);
    log.LogHex("fileTime", m_dosTime);
    log.LogHex("fileDate", m_dosDate);
    log.LogHex("crc32", m_crc);
    log.LogDataInt64("compressedSize", static_cast<int64_t>(m_compressedSize));
    log.LogDataInt64("uncompressedSize", static_cast<int64_t>(m_uncompressedSize));
    log.LogDataLong("fileNameLen", m_nameLength);
    log.LogDataLong("extraFieldLen", m_extraLength);
    log.LogDataLong("commentLen", m_commentLength);
    log.LogDataLong("diskNumStart", m_diskNumberStart);
    log.LogHex("internalFileAttr", m_internalAttributes);
    log.LogHex("externalFileAttr", m_externalAttributes);
    log.LogDataInt64("relativeOffset", static_cast<int64_t>(m_localHeaderOffset));
}

} // namespace tessaro
