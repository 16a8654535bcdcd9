/*
 * Converts the 30 fixed bytes of a local file header to and from fields, and logs them. parse and
 * write use the same offsets, so a change to one must be matched in the other. The name and extra
 * field that follow are not handled here; their lengths must be set before write.
 */
#include "zip/format/ZipLocalHeader.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "crypto/ByteOrder.h"

namespace tessaro {

void ZipLocalHeader::parse(const unsigned char* p) {
    m_signature = bytes::load32le(p);
    m_versionNeeded = bytes::load16le(p + 4);
    m_flags = bytes::load16le(p + 6);
    m_method = bytes::load16le(p + 8);
    m_dosTime = bytes::load16le(p + 10);
    m_dosDate = bytes::load16le(p + 12);
    m_crc = bytes::load32le(p + 14);
    m_compressedSize = bytes::load32le(p + 18);
    m_uncompressedSize = bytes::load32le(p + 22);
    m_nameLength = bytes::load16le(p + 26);
    m_extraLength = bytes::load16le(p + 28);
}

void ZipLocalHeader::write(DataBuffer& out) const {
    unsigned char b[kSize];
    // One flag serves both sizes, because the Zip64 field of a local header has to hold the two
    // together. An entry of 5 GiB that compresses to 3 GiB therefore gets 0xFFFFFFFF in both
    // places, although 3 GiB would fit.
    const bool wide = needsZip64();
    bytes::store32le(b, m_signature);
    bytes::store16le(b + 4, m_versionNeeded);
    bytes::store16le(b + 6, m_flags);
    bytes::store16le(b + 8, m_method);
    bytes::store16le(b + 10, m_dosTime);
    bytes::store16le(b + 12, m_dosDate);
    bytes::store32le(b + 14, m_crc);
    bytes::store32le(b + 18, wide ? 0xFFFFFFFFu : static_cast<uint32_t>(m_compressedSize));
    bytes::store32le(b + 22, wide ? 0xFFFFFFFFu : static_cast<uint32_t>(m_uncompressedSize));
    bytes::store16le(b + 26, m_nameLength);
    bytes::store16le(b + 28, m_extraLength);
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
