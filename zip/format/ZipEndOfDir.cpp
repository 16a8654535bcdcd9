#include "zip/format/ZipEndOfDir.h"

#include "core/text/DataBuffer.h"
#include "zip/format/ZipBytes.h"

namespace tessaro {

bool ZipEndOfDir::locate(const unsigned char* p, uint64_t n, uint64_t& at) {
    if (p == nullptr || n < kSize) return false;
    // A comment may hold the signature's bytes itself, so a record that
    // merely fits is only the second choice.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint64_t i = n - kSize + 1; i-- > 0;) {
            if (zipbytes::u32(p + i) != kSignature) continue;
            const uint64_t after = i + kSize + zipbytes::u16(p + i + 20);
            if (pass == 0 ? after != n : after > n) continue;
            at = i;
            return true;
        }
    }
    return false;
}

void ZipEndOfDir::parse(const unsigned char* p) {
    m_signature = zipbytes::u32(p);
    m_diskNumber = zipbytes::u16(p + 4);
    m_dirDiskNumber = zipbytes::u16(p + 6);
    m_entriesOnDisk = zipbytes::u16(p + 8);
    m_totalEntries = zipbytes::u16(p + 10);
    m_dirSize = zipbytes::u32(p + 12);
    m_dirOffset = zipbytes::u32(p + 16);
    m_commentLength = zipbytes::u16(p + 20);
}

void ZipEndOfDir::write(DataBuffer& out) const {
    unsigned char b[kSize];
    zipbytes::put32(b, kSignature);
    zipbytes::put16(b + 4, m_diskNumber);
    zipbytes::put16(b + 6, m_dirDiskNumber);
    zipbytes::put16(b + 8,
                    static_cast<uint16_t>(m_entriesOnDisk > 0xFFFF ? 0xFFFF : m_entriesOnDisk));
    zipbytes::put16(b + 10,
                    static_cast<uint16_t>(m_totalEntries > 0xFFFF ? 0xFFFF : m_totalEntries));
    zipbytes::put32(b + 12, m_dirSize);
    zipbytes::put32(b + 16, (m_dirOffset >> 32) ? 0xFFFFFFFFu : static_cast<uint32_t>(m_dirOffset));
    zipbytes::put16(b + 20, m_commentLength);
    out.append(b, kSize);
}

} // namespace tessaro
