/*
 * Turns one cache entry into the bytes of a bucket file record and back. write packs the head and
 * perhaps the body, then puts their lengths in the fixed start, from which read works out where
 * each part begins. read goes through readKey first, so the fixed start and key are known to lie
 * inside the file before other fields are used. stampDates has to run before write, since
 * isNegativeAt judges by the second stamp alone and unset stamps are zero. After a failed read the
 * object may be partly filled.
 */
#include "http/cache/CacheEntry.h"

#include "core/flate/TessaroBzip2.h"
#include "core/log/LogBase.h"
#include "core/os/SysTimeRec.h"
#include "crypto/ByteOrder.h"
#include "crypto/digest/ZipCRC.h"

#include <cstring>

namespace tessaro {

namespace {

uint32_t crcOf(const void* data, uint32_t n) {
    return crc32WithTextCheck(data, n, nullptr);
}

} // namespace

void CacheEntry::setBody(const unsigned char* data, uint32_t n) {
    m_body.clear();
    m_body.append(data, n);
}

void CacheEntry::stampDates(bool negative) {
    SysTimeRec now;
    now.setCurrentUtc();
    // One byte holds the years since 2000, so 2024 is stored as 24; an earlier year becomes 0.
    m_created[0] = static_cast<uint8_t>(now.m_year >= 2000 ? now.m_year - 2000 : 0);
    m_created[1] = static_cast<uint8_t>(now.m_month);
    m_created[2] = static_cast<uint8_t>(now.m_day);
    m_created[3] = static_cast<uint8_t>(now.m_hour);
    m_negative = negative;
    // A real day is 1 to 31, so a zero day byte can mark a negative entry.
    if (negative)
        std::memset(m_second, 0, 4);
    else
        std::memcpy(m_second, m_created, 4);
}

bool CacheEntry::write(DataBuffer& out, LogBase& log) {
    // The head is stored with its terminating NUL.
    DataBuffer head;
    head.append(m_header.getString(), static_cast<uint32_t>(m_header.getSize()) + 1);
    DataBuffer packedHead;
    if (!TessaroBzip2::compressToContainer(head, packedHead)) {
        log.LogError("Failed to compress cache entry header.");
        return false;
    }
    // Images and PDF files gain nothing from packing.
    const bool raw = m_key.containsIgnoreCase(".gif") || m_key.containsIgnoreCase(".pdf");
    DataBuffer packedBody;
    const DataBuffer* body = &m_body;
    // An empty body is not packed: body keeps pointing at m_body and the stored length is 0.
    if (!raw && m_body.getSize() > 0) {
        if (!TessaroBzip2::compressToContainer(m_body, packedBody)) {
            log.LogError("Failed to compress cache entry body.");
            return false;
        }
        body = &packedBody;
    }
    // The compressed bit reflects what was done here, not what the caller set: flags 3 become 1
    // for a raw body and stay 3 for a packed one.
    const uint8_t flags = static_cast<uint8_t>(
        (m_flags & ~kCompressedFlag) | (!raw && m_body.getSize() > 0 ? kCompressedFlag : 0));
    unsigned char fixed[kFixedSize] = {};
    bytes::store32le(fixed,
                     crcOf(m_variant.getString(), static_cast<uint32_t>(m_variant.getSize())));
    // Taken over the unpacked body, so read can compare only after unpacking; an empty body counts
    // as 0 on both sides.
    bytes::store32le(fixed + 4, m_body.getSize() ? crcOf(m_body.getData(), m_body.getSize()) : 0);
    fixed[8] = m_negative ? 1 : 0;
    fixed[9] = flags;
    fixed[10] = m_caller1;
    fixed[11] = m_caller2;
    std::memcpy(fixed + 12, m_created, 4);
    std::memcpy(fixed + 16, m_second, 4);
    bytes::store32le(fixed + 20, static_cast<uint32_t>(m_key.getSize()) + 1);
    bytes::store32le(fixed + 24, packedHead.getSize());
    bytes::store32le(fixed + 28, body->getSize());
    // Nothing reaches out before both packings succeeded, so a failure leaves it unchanged.
    out.append(fixed, kFixedSize);
    out.append(m_key.getString(), static_cast<uint32_t>(m_key.getSize()) + 1);
    out.appendDb(packedHead);
    out.appendDb(*body);
    return true;
}

bool CacheEntry::readKey(const DataBuffer& file, uint32_t offset, StringBuffer& key) {
    key.clear();
    const uint64_t n = file.getSize();
    // The sum is made in 64 bits; in 32 bits a large offset could wrap and pass.
    if (uint64_t(offset) + kFixedSize > n) return false;
    const unsigned char* p = file.getData() + offset;
    const uint32_t keyLen = bytes::load32le(p + 20);
    // The length includes the NUL, so even an empty key has length 1 and 0 is invalid.
    if (keyLen == 0 || keyLen > kMaxKey || uint64_t(offset) + kFixedSize + keyLen > n) return false;
    if (p[kFixedSize + keyLen - 1] != 0) return false;
    key.appendN(reinterpret_cast<const char*>(p + kFixedSize), static_cast<int32_t>(keyLen - 1));
    return true;
}

bool CacheEntry::isNegativeAt(const DataBuffer& file, uint32_t offset) {
    if (uint64_t(offset) + kFixedSize > file.getSize()) return false;
    // Byte 18 is the third byte of the second stamp, which starts at 16: the day.
    return file.getData()[offset + 18] == 0;
}

bool CacheEntry::read(const DataBuffer& file, uint32_t offset, LogBase& log) {
    if (!readKey(file, offset, m_key)) {
        log.LogError("Cache entry runs past its file.");
        return false;
    }
    const unsigned char* p = file.getData() + offset;
    const uint64_t n = file.getSize();
    m_variantCrc = bytes::load32le(p);
    const uint32_t bodyCrc = bytes::load32le(p + 4);
    m_negative = p[8] != 0;
    m_flags = p[9];
    m_caller1 = p[10];
    m_caller2 = p[11];
    std::memcpy(m_created, p + 12, 4);
    std::memcpy(m_second, p + 16, 4);
    const uint32_t keyLen = bytes::load32le(p + 20);
    const uint32_t headLen = bytes::load32le(p + 24);
    const uint32_t bodyLen = bytes::load32le(p + 28);
    // A 20-character key has keyLen 21, which puts the head 53 bytes after offset.
    const uint64_t headAt = uint64_t(offset) + kFixedSize + keyLen;
    if (headAt + headLen + bodyLen > n) {
        log.LogError("Cache entry runs past its file.");
        return false;
    }
    DataBuffer head;
    // Even an empty head was packed with its NUL, so zero unpacked bytes mean a damaged record.
    if (!TessaroBzip2::decompressFromContainer(file.getData() + headAt, headLen, head, kMaxHead) ||
        head.getSize() == 0) {
        log.LogError("Failed to unpack cache entry header.");
        return false;
    }
    m_header.clear();
    m_header.appendN(reinterpret_cast<const char*>(head.getData()),
                     static_cast<int32_t>(head.getSize() - 1));
    const unsigned char* b = file.getData() + headAt + headLen;
    m_body.clear();
    if (m_flags & kCompressedFlag) {
        if (!TessaroBzip2::decompressFromContainer(b, bodyLen, m_body, kMaxBody)) {
            log.LogError("Failed to unpack cache entry body.");
            return false;
        }
    } else {
        // A raw body skips the unpacker and its limit, so the same limit is applied here.
        if (bodyLen > kMaxBody) return false;
        m_body.append(b, bodyLen);
    }
    const uint32_t crc = m_body.getSize() ? crcOf(m_body.getData(), m_body.getSize()) : 0;
    if (crc != bodyCrc) {
        log.LogError("Cache entry body does not match its CRC.");
        return false;
    }
    return true;
}

} // namespace tessaro
