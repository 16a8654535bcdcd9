/*
 * Converts a central directory record between its 46 little-endian bytes and fields, and builds
 * the Zip64 extra field for values too large for 32 bits. write and addZip64 share the test in
 * wide, so a value that write replaces with 0xFFFFFFFF is one that addZip64 stores in full.
 * Joining the two is left to the caller: write stores m_extraLength as it stands, so it must
 * already count the bytes that addZip64 produces.
 */
#include "zip/format/TSZ_DirectoryEntry2.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "crypto/ByteOrder.h"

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

// The caller must supply kSize readable bytes and compare m_signature itself. The 32-bit sizes and
// offset are widened unchanged, so a stored 0xFFFFFFFF still has to be looked up in the Zip64
// field.
void TSZ_DirectoryEntry2::parse(const unsigned char* p) {
    m_signature = bytes::load32le(p);
    m_versionMadeBy = bytes::load16le(p + 4);
    m_versionNeeded = bytes::load16le(p + 6);
    m_flags = bytes::load16le(p + 8);
    m_method = bytes::load16le(p + 10);
    m_dosTime = bytes::load16le(p + 12);
    m_dosDate = bytes::load16le(p + 14);
    m_crc = bytes::load32le(p + 16);
    m_compressedSize = bytes::load32le(p + 20);
    m_uncompressedSize = bytes::load32le(p + 24);
    m_nameLength = bytes::load16le(p + 28);
    m_extraLength = bytes::load16le(p + 30);
    m_commentLength = bytes::load16le(p + 32);
    m_diskNumberStart = bytes::load16le(p + 34);
    m_internalAttributes = bytes::load16le(p + 36);
    m_externalAttributes = bytes::load32le(p + 38);
    m_localHeaderOffset = bytes::load32le(p + 42);
}

void TSZ_DirectoryEntry2::write(DataBuffer& out) const {
    unsigned char b[kSize];
    bytes::store32le(b, m_signature);
    bytes::store16le(b + 4, m_versionMadeBy);
    bytes::store16le(b + 6, m_versionNeeded);
    bytes::store16le(b + 8, m_flags);
    bytes::store16le(b + 10, m_method);
    bytes::store16le(b + 12, m_dosTime);
    bytes::store16le(b + 14, m_dosDate);
    bytes::store32le(b + 16, m_crc);
    bytes::store32le(b + 20, narrow(m_compressedSize));
    bytes::store32le(b + 24, narrow(m_uncompressedSize));
    bytes::store16le(b + 28, m_nameLength);
    bytes::store16le(b + 30, m_extraLength);
    bytes::store16le(b + 32, m_commentLength);
    bytes::store16le(b + 34, m_diskNumberStart);
    bytes::store16le(b + 36, m_internalAttributes);
    bytes::store32le(b + 38, m_externalAttributes);
    bytes::store32le(b + 42, narrow(m_localHeaderOffset));
    out.append(b, kSize);
}

bool TSZ_DirectoryEntry2::needsZip64() const {
    return wide(m_uncompressedSize) || wide(m_compressedSize) || wide(m_localHeaderOffset);
}

void TSZ_DirectoryEntry2::addZip64(DataBuffer& out) const {
    // Room for the 4-byte field header and three values of 8 bytes.
    unsigned char b[28];
    uint16_t n = 0;
    // The format fixes this order, and readers match the values to the 32-bit fields that hold
    // 0xFFFFFFFF. When only the offset is wide, it lands at b + 4, n becomes 8 and 12 bytes are
    // appended.
    for (uint64_t v : {m_uncompressedSize, m_compressedSize, m_localHeaderOffset}) {
        if (!wide(v)) continue;
        bytes::store64le(b + 4 + n, v);
        n = static_cast<uint16_t>(n + 8);
    }
    // With no wide value nothing is appended, not even an empty field header.
    if (n == 0) return;
    bytes::store16le(b, 1);
    // The stored length covers the values alone, not the 4 bytes of tag and length before them.
    bytes::store16le(b + 2, n);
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
