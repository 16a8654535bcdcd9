/*
 * Finds the end of central directory record by searching backwards, and converts its 22 fixed
 * bytes to and from fields. locate yields only a position; parse is then given the bytes found
 * there, and the comment after them is left to the caller.
 */
#include "zip/format/ZipEndOfDir.h"

#include "core/text/DataBuffer.h"
#include "crypto/ByteOrder.h"

namespace tessaro {

bool ZipEndOfDir::locate(const unsigned char* p, uint64_t n, uint64_t& at) {
    if (p == nullptr || n < kSize) return false;
    // A comment may hold the signature's bytes itself, so a record that
    // merely fits is only the second choice.
    for (int pass = 0; pass < 2; ++pass) {
        // Starts at the last position where a whole record fits. Testing before the decrement lets
        // i reach 0 without wrapping: with n = 22, only i = 0 is tried.
        for (uint64_t i = n - kSize + 1; i-- > 0;) {
            if (bytes::load32le(p + i) != kSignature) continue;
            // With n = 30, a record at 0 with an 8-byte comment ends at 30 and wins in the first
            // pass; with a 5-byte comment it ends at 27 and has to wait for the second.
            const uint64_t after = i + kSize + bytes::load16le(p + i + 20);
            if (pass == 0 ? after != n : after > n) continue;
            at = i;
            return true;
        }
    }
    return false;
}

void ZipEndOfDir::parse(const unsigned char* p) {
    m_signature = bytes::load32le(p);
    m_diskNumber = bytes::load16le(p + 4);
    m_dirDiskNumber = bytes::load16le(p + 6);
    m_entriesOnDisk = bytes::load16le(p + 8);
    m_totalEntries = bytes::load16le(p + 10);
    m_dirSize = bytes::load32le(p + 12);
    m_dirOffset = bytes::load32le(p + 16);
    m_commentLength = bytes::load16le(p + 20);
}

void ZipEndOfDir::write(DataBuffer& out) const {
    unsigned char b[kSize];
    // The constant is used because m_signature is 0 in a record that was never parsed.
    bytes::store32le(b, kSignature);
    bytes::store16le(b + 4, m_diskNumber);
    bytes::store16le(b + 6, m_dirDiskNumber);
    bytes::store16le(b + 8,
                     static_cast<uint16_t>(m_entriesOnDisk > 0xFFFF ? 0xFFFF : m_entriesOnDisk));
    bytes::store16le(b + 10,
                     static_cast<uint16_t>(m_totalEntries > 0xFFFF ? 0xFFFF : m_totalEntries));
    bytes::store32le(b + 12, m_dirSize);
    bytes::store32le(b + 16,
                     (m_dirOffset >> 32) ? 0xFFFFFFFFu : static_cast<uint32_t>(m_dirOffset));
    bytes::store16le(b + 20, m_commentLength);
    out.append(b, kSize);
}

} // namespace tessaro
