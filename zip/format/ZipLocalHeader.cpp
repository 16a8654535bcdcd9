#include "zip/format/ZipLocalHeader.h"

#include "core/log/LogBase.h"

#include "core/text/DataBuffer.h"
#include "zip/format/ZipBytes.h"

namespace tessaro {

void ZipLocalHeader::parse(const unsigned char* p) {
    m_signature = zipbytes::u32(p);
    m_versionNeeded = zipbytes::u16(p + 4);
    m_flags = zipbytes::u16(p + 6);
    m_method = zipbytes::u16(p + 8);
    m_dosTime = zipbytes::u16(p + 10);
    m_dosDate = zipbytes::u16(p + 12);
    m_crc = zipbytes::u32(p + 14);
    m_compressedSize = zipbytes::u32(p + 18);
    m_uncompressedSize = zipbytes::u32(p + 22);
    m_nameLength = zipbytes::u16(p + 26);
    m_extraLength = zipbytes::u16(p + 28);
}

void ZipLocalHeader::write(DataBuffer& out) const {
    unsigned char b[kSize];
    const bool wide = needsZip64();
    zipbytes::put32(b, m_signature);
    zipbytes::put16(b + 4, m_versionNeeded);
    zipbytes::put16(b + 6, m_flags);
    zipbytes::put16(b + 8, m_method);
    zipbytes::put16(b + 10, m_dosTime);
    zipbytes::put16(b + 12, m_dosDate);
    zipbytes::put32(b + 14, m_crc);
    zipbytes::put32(b + 18, wide ? 0xFFFFFFFFu : static_cast<uint32_t>(m_compressedSize));
    zipbytes::put32(b + 22, wide ? 0xFFFFFFFFu : static_cast<uint32_t>(m_uncompressedSize));
    zipbytes::put16(b + 26, m_nameLength);
    zipbytes::put16(b + 28, m_extraLength);
    out.append(b, kSize);
}

void ZipLocalHeader::logLocalHeader(LogBase& log) const {
    log.LogHex("signature", m_signature);
    log.LogDataLong("requiredVersion", m_versionNeeded);
    log.LogHex("bitFlags", m_flags);
    log.LogDataLong("compressionMethod", m_method);
    log.LogHex("fileTime", m_dosTime);
    log.LogHex("fileDate", m_dosDate);
    log.LogHex("crc", m_crc);
    log.LogDataInt64("compressedSize", static_cast<int64_t>(m_compressedSize));
    log.LogDataInt64("uncompressedSize", static_cast<int64_t>(m_uncompressedSize));
    log.LogDataLong("filenameLen", m_nameLength);
    log.LogDataLong("extraFieldLen", m_extraLength);
}

} // namespace tessaro
