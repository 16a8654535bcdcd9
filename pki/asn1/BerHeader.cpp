/*
 * Parses the identifier and length octets of one BER item and, separately, turns a failed parse
 * into log lines. The parser only returns an error code, which the caller can hand to
 * logBerHeaderError with the wording it wants.
 */
#include "pki/asn1/BerHeader.h"

#include "core/log/LogBase.h"

namespace tessaro {

// The first octet is read before any check, so remaining must be at least 1. On failure h may be
// partly filled, with headerLength still 0. The content length is not compared with remaining.
BerHeaderError readBerHeader(const uint8_t* p, uint32_t remaining, BerHeader& h) {
    h = BerHeader();
    h.itemClass = p[0] >> 6;
    h.constructed = (p[0] & 0x20) != 0;
    h.tag = p[0] & 0x1F;
    uint32_t hdr = 1;
    if (remaining == 1) return BerHeaderError::NothingAfterIdentifier;
    if (h.tag == 31) {
        h.tag = 0;
        // High-form tags carry seven bits per octet, high bit set on all but the last: 1F 81 01
        // gives (1 << 7) | 1 = 129. Four octets make 28 bits, so the shift cannot overflow.
        for (int i = 0;; ++i) {
            if (hdr >= remaining) return BerHeaderError::TagCut;
            const uint8_t b = p[hdr++];
            h.tag = (h.tag << 7) | (b & 0x7F);
            if (!(b & 0x80)) break;
            if (i == 3) return BerHeaderError::TagTooLong;
        }
    }
    if (hdr >= remaining) return BerHeaderError::NoLength;
    const uint8_t lb = p[hdr++];
    // An indefinite length leaves h.length at 0, so test the flag before using the length.
    if (lb == 0x80) {
        h.indefinite = true;
    } else if (lb < 0x80) {
        h.length = lb;
    } else if (lb <= 0x84) {
        const uint32_t n = lb & 0x7F;
        // hdr never exceeds remaining here, so the subtraction cannot wrap.
        if (remaining - hdr < n) return BerHeaderError::LengthCut;
        // Big-endian: 82 01 00 gives 256.
        for (uint32_t k = 0; k < n; ++k)
            h.length = (h.length << 8) | p[hdr++];
    } else {
        return BerHeaderError::LengthTooLong;
    }
    h.headerLength = hdr;
    return BerHeaderError::None;
}

void logBerHeaderError(BerHeaderError error, bool decoderWording, LogBase& log) {
    switch (error) {
    case BerHeaderError::None:
        return;
    case BerHeaderError::NothingAfterIdentifier:
        log.LogError("premature end of BER encoding (A)");
        break;
    case BerHeaderError::TagCut:
        log.LogError("premature end of BER encoding (B)");
        break;
    case BerHeaderError::TagTooLong:
        log.LogError("cannot parse BER tag > 4 octets");
        break;
    case BerHeaderError::NoLength:
        log.LogError("premature end of BER encoding (C)");
        break;
    case BerHeaderError::LengthCut:
        log.LogError("premature end of BER encoding (D)");
        break;
    case BerHeaderError::LengthTooLong:
        log.LogError(decoderWording
                         ? "ASN.1 length should not be more than 4 bytes in definite long-form."
                         : "ASN.1 length cannot be more than 4 bytes in definite long-form.");
        log.LogError("This error typically occurs when trying to decode data that is not ASN.1");
        log.LogError("A common cause is when decrypting ASN.1 data with an invalid password,");
        log.LogError("which results in garbage data. An attempt is made to decode the garbage "
                     "bytes");
        log.LogError("as ASN.1, and this error occurs...");
        break;
    }
    if (decoderWording) log.LogError("Failed to parse ASN.1 header.");
}

} // namespace tessaro
