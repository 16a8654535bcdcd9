/*
 * Steps through DER elements in place: a successful read points the DerItem into the caller's
 * buffer and moves p to the next element, while a failed one leaves p where it was.
 */
#include "pki/asn1/DerItem.h"

namespace tessaro {

bool readDerItem(const uint8_t*& p, const uint8_t* end, DerItem& out, bool shortestLength) {
    if (p == nullptr || end - p < 2) return false;
    const uint8_t* at = p;
    const uint8_t tag = *at++;
    if ((tag & 0x1F) == 0x1F) return false;
    uint32_t n = *at++;
    if (n & 0x80) {
        const uint32_t bytes = n & 0x7F;
        if (bytes == 0 || bytes > 4 || uint32_t(end - at) < bytes) return false;
        n = 0;
        for (uint32_t i = 0; i < bytes; ++i)
            n = (n << 8) | *at++;
        // Rejects 81 7F, which fits the short form, and 82 00 FF, whose leading length octet is
        // zero.
        if (shortestLength && (n < 0x80 || (bytes > 1 && (n >> ((bytes - 1) * 8)) == 0)))
            return false;
    }
    if (uint32_t(end - at) < n) return false;
    out.tag = tag;
    out.start = p;
    out.content = at;
    out.length = n;
    p = at + n;
    out.total = uint32_t(p - out.start);
    return true;
}

bool readDerItem(const uint8_t*& p, const uint8_t* end, uint8_t tag, DerItem& out,
                 bool shortestLength) {
    // Reading through a copy lets a caller try another tag after a mismatch, though out is already
    // overwritten.
    const uint8_t* at = p;
    if (!readDerItem(at, end, out, shortestLength) || out.tag != tag) return false;
    p = at;
    return true;
}

} // namespace tessaro
