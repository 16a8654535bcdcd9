/*
 * Turns the DER of one X.509 certificate into the plain fields of a CertProfile. load splits the
 * certificate into signed part, algorithm and signature, walks the signed part in its fixed field
 * order and collects the extensions as raw values. It then looks up the ones it understands by OID
 * and hands them to decoders that write into the same object. Damage to the structure, basic
 * constraints or key usages fails the load, while undecodable names only set namesMalformed.
 */
#include "pki/x509/CertProfile.h"

#include "core/log/LogBase.h"
#include "pki/asn1/DerItem.h"

#include <cstring>

namespace tessaro {

namespace {

// Dotted text of OID content; empty when malformed.
std::string cpOidText(const DerItem& oid) {
    std::string text;
    if (oid.tag != 0x06 || oid.length == 0) return text;
    uint64_t arc = 0;
    bool first = true;
    for (uint32_t i = 0; i < oid.length; ++i) {
        const uint8_t b = oid.content[i];
        if (arc == 0 && b == 0x80) return std::string(); // not the shortest form
        // Stops before the shift by 7 could push bits out of the 64-bit arc, so an oversized arc
        // is refused, not wrapped.
        if (arc > (UINT64_MAX >> 8)) return std::string();
        arc = (arc << 7) | (b & 0x7F);
        if (b & 0x80) continue;
        if (first) {
            // The first encoded number packs two arcs as 40 * top + second. Byte 0x55 is 85, so
            // top is 2 and 85 - 80 leaves 5: "2.5".
            const uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            text = std::to_string(top) + "." + std::to_string(arc - top * 40);
            first = false;
        } else {
            text += '.';
            text += std::to_string(arc);
        }
        arc = 0;
    }
    // A set high bit on the last byte means its arc was never finished.
    if (oid.content[oid.length - 1] & 0x80) return std::string();
    return text;
}

// AlgorithmIdentifier: its OID and, when the parameters are an OID, that one.
bool cpAlgorithm(const DerItem& alg, std::string& oid, std::string* paramOid) {
    if (alg.tag != 0x30) return false;
    const uint8_t* p = alg.content;
    const uint8_t* end = p + alg.length;
    DerItem o;
    if (!readDerItem(p, end, 0x06, o)) return false;
    oid = cpOidText(o);
    if (oid.empty()) return false;
    // Parameters that are absent or of another type, such as NULL, are no error; *paramOid then
    // keeps what it held.
    if (paramOid != nullptr && p < end) {
        DerItem param;
        if (readDerItem(p, end, param) && param.tag == 0x06) *paramOid = cpOidText(param);
    }
    return true;
}

// An extension value that is exactly one SEQUENCE: [p, end) becomes its
// content.
bool openWholeSequence(const std::vector<uint8_t>& v, const uint8_t*& p, const uint8_t*& end) {
    p = v.data();
    end = p + v.size();
    DerItem seq;
    // readDerItem moves p past the element, so p != end means bytes trail the SEQUENCE.
    if (!readDerItem(p, end, 0x30, seq) || p != end) return false;
    p = seq.content;
    end = p + seq.length;
    return true;
}

// Both fields are optional: an empty SEQUENCE leaves isCa false and pathLength -1, as in a fresh
// object.
bool decodeBasicConstraints(const std::vector<uint8_t>& v, CertProfile& c) {
    const uint8_t *p, *end;
    if (!openWholeSequence(v, p, end)) return false;
    DerItem item;
    if (p == end) return true;
    if (!readDerItem(p, end, item)) return false;
    if (item.tag == 0x01) {
        if (item.length != 1) return false;
        c.isCa = item.content[0] != 0;
        if (p == end) return true;
        if (!readDerItem(p, end, item)) return false;
    }
    // At most four bytes with the top bit clear keep the number non-negative and within int32_t,
    // so -1 stays free to mean no limit.
    if (item.tag != 0x02 || item.length == 0 || item.length > 4 || (item.content[0] & 0x80))
        return false;
    int32_t n = 0;
    for (uint32_t i = 0; i < item.length; ++i)
        n = (n << 8) | item.content[i];
    c.pathLength = n;
    return p == end;
}

// The first content byte counts the unused bits of the last byte, hence at most 7. Bits are
// numbered from the most significant, so content 01 06 sets bits 5 and 6 and gives 0x60,
// kKeyCertSign with kCrlSign.
bool decodeKeyUsage(const std::vector<uint8_t>& v, CertProfile& c) {
    const uint8_t* p = v.data();
    const uint8_t* end = p + v.size();
    DerItem bits;
    if (!readDerItem(p, end, 0x03, bits) || p != end || bits.length == 0 || bits.content[0] > 7)
        return false;
    c.keyUsage = 0;
    // Four flag bytes fill keyUsage; stopping there keeps the shift below 32.
    for (uint32_t i = 1; i < bits.length && i <= 4; ++i)
        for (uint32_t b = 0; b < 8; ++b)
            if (bits.content[i] & (0x80 >> b)) c.keyUsage |= 1u << ((i - 1) * 8 + b);
    return true;
}

bool decodeExtKeyUsage(const std::vector<uint8_t>& v, CertProfile& c) {
    const uint8_t *p, *end;
    if (!openWholeSequence(v, p, end)) return false;
    while (p < end) {
        DerItem o;
        if (!readDerItem(p, end, 0x06, o)) return false;
        const std::string text = cpOidText(o);
        if (text.empty()) return false;
        c.extKeyUsage.push_back(text);
    }
    // The extension must name at least one purpose, so an empty list fails.
    return !c.extKeyUsage.empty();
}

// A GeneralName's tag is context-specific; only directoryName [4] (explicit,
// around a Name) and otherName [0] are constructed.
bool decodeGeneralName(const DerItem& item, GeneralName& out) {
    // The top two bits are the class, the low five the type: 0x82 is type 2, 0xA4 is type 4 with
    // the constructed bit 0x20.
    if ((item.tag & 0xC0) != 0x80) return false;
    out.type = item.tag & 0x1F;
    const bool constructed = (item.tag & 0x20) != 0;
    // Types 0, 3, 4 and 5 must be constructed and the others primitive, so 0xA2 and 0x84 are both
    // refused.
    if (constructed != (out.type == 0 || out.type == 3 || out.type == 4 || out.type == 5))
        return false;
    if (out.type == 4) {
        const uint8_t* p = item.content;
        const uint8_t* end = p + item.length;
        DerItem name;
        if (!readDerItem(p, end, 0x30, name) || p != end) return false;
        // start and total take in the tag and length, so the value has the same form as
        // subjectName.
        out.value.assign(name.start, name.start + name.total);
        return true;
    }
    out.value.assign(item.content, item.content + item.length);
    return true;
}

// Entries read before a bad one stay in c.altNames; load clears them when this fails.
bool decodeAltNames(const std::vector<uint8_t>& v, CertProfile& c) {
    const uint8_t *p, *end;
    if (!openWholeSequence(v, p, end)) return false;
    while (p < end) {
        DerItem item;
        GeneralName name;
        if (!readDerItem(p, end, item) || !decodeGeneralName(item, name)) return false;
        c.altNames.push_back(std::move(name));
    }
    return true;
}

// GeneralSubtrees: a SEQUENCE OF { base GeneralName, minimum [0] DEFAULT 0,
// maximum [1] OPTIONAL }, here with the implicit [0] or [1] tag of the list.
bool decodeSubtrees(const DerItem& list, std::vector<NameSubtree>& out) {
    const uint8_t* p = list.content;
    const uint8_t* end = p + list.length;
    while (p < end) {
        DerItem subtree, base;
        if (!readDerItem(p, end, 0x30, subtree)) return false;
        const uint8_t* s = subtree.content;
        const uint8_t* send = s + subtree.length;
        NameSubtree t;
        if (!readDerItem(s, send, base) || !decodeGeneralName(base, t.base)) return false;
        // What follows the base is not decoded; its presence alone makes plain false.
        t.plain = s == send;
        out.push_back(std::move(t));
    }
    return true;
}

// Either list may be absent, so the tag is peeked at before reading. The order is fixed: excluded
// before permitted leaves p short of end and fails.
bool decodeNameConstraints(const std::vector<uint8_t>& v, CertProfile& c) {
    const uint8_t *p, *end;
    if (!openWholeSequence(v, p, end)) return false;
    DerItem item;
    if (p < end && (*p == 0xA0)) {
        if (!readDerItem(p, end, item) || !decodeSubtrees(item, c.permittedSubtrees)) return false;
    }
    if (p < end && (*p == 0xA1)) {
        if (!readDerItem(p, end, item) || !decodeSubtrees(item, c.excludedSubtrees)) return false;
    }
    return p == end;
}

} // namespace

// The pointer refers into extensions and holds only until that vector changes.
const CertExtension* CertProfile::findExtension(const char* oid) const {
    for (const auto& e : extensions)
        if (e.oid == oid) return &e;
    return nullptr;
}

// False also when the extension is absent; hasExtKeyUsage tells the two cases apart.
bool CertProfile::hasExtKeyUsageOid(const char* oid) const {
    for (const auto& e : extKeyUsage)
        if (e == oid) return true;
    return false;
}

// Fields are filled as parsing goes on and not rolled back, so a false return can leave the object
// half filled.
bool CertProfile::load(const DataBuffer& der, LogBase& log) {
    const uint8_t* p = der.getData();
    const uint8_t* end = p + der.getSize();
    DerItem cert, tbs, outerAlg, sigBits;
    if (!readDerItem(p, end, 0x30, cert) || p != end) {
        log.LogError("Certificate is not a DER sequence.");
        return false;
    }
    p = cert.content;
    end = p + cert.length;
    if (!readDerItem(p, end, 0x30, tbs) || !readDerItem(p, end, 0x30, outerAlg) ||
        !readDerItem(p, end, 0x03, sigBits) || p != end || sigBits.length == 0 ||
        !cpAlgorithm(outerAlg, signatureOid, nullptr)) {
        log.LogError("Certificate does not have the three parts of a certificate.");
        return false;
    }
    // The signature covers the whole tbsCertificate element, so its tag and length are kept too.
    tbsDer.append(tbs.start, tbs.total);
    // Skips the unused-bit count in front. The length was checked to be at least 1, so the
    // subtraction cannot wrap.
    signature.append(sigBits.content + 1, sigBits.length - 1);

    p = tbs.content;
    end = p + tbs.length;
    DerItem item;
    if (!readDerItem(p, end, item)) return false;
    // The version is optional; without it this item is already the serial number and version stays
    // 1. The encoding counts from zero, so a content byte of 2 gives version 3.
    if (item.tag == 0xA0) {
        const uint8_t* v = item.content;
        DerItem ver;
        if (!readDerItem(v, item.content + item.length, 0x02, ver) || ver.length != 1) {
            log.LogError("Certificate version is malformed.");
            return false;
        }
        version = ver.content[0] + 1;
        if (!readDerItem(p, end, item)) return false;
    }
    DerItem innerAlg, issuer, validity, subject, spki;
    // item must now be the serial number. Each read in the chain moves p on, so the reads have to
    // keep the field order of tbsCertificate.
    if (item.tag != 0x02 || !readDerItem(p, end, 0x30, innerAlg) ||
        !readDerItem(p, end, 0x30, issuer) || !readDerItem(p, end, 0x30, validity) ||
        !readDerItem(p, end, 0x30, subject) || !readDerItem(p, end, 0x30, spki) ||
        !cpAlgorithm(innerAlg, tbsSignatureOid, nullptr)) {
        log.LogError("tbsCertificate is malformed.");
        return false;
    }
    subjectName.assign(subject.start, subject.start + subject.total);
    // Parameters are compared too. Equal totals are required first, so memcmp stays within both
    // elements.
    signatureAlgorithmsMatch = innerAlg.total == outerAlg.total &&
                               std::memcmp(innerAlg.start, outerAlg.start, innerAlg.total) == 0;
    {
        const uint8_t* k = spki.content;
        const uint8_t* kend = k + spki.length;
        DerItem alg, bits;
        if (!readDerItem(k, kend, 0x30, alg) || !readDerItem(k, kend, 0x03, bits) ||
            bits.length == 0 || !cpAlgorithm(alg, keyAlgorithmOid, &keyParameterOid)) {
            log.LogError("subjectPublicKeyInfo is malformed.");
            return false;
        }
        keyBits.append(bits.content + 1, bits.length - 1);
    }
    // issuerUniqueID [1], subjectUniqueID [2], extensions [3].
    while (p < end) {
        if (!readDerItem(p, end, item)) return false;
        // p is already past the skipped item, so the loop still advances.
        if (item.tag != 0xA3) continue;
        const uint8_t* e = item.content;
        const uint8_t* eend = e + item.length;
        DerItem list;
        if (!readDerItem(e, eend, 0x30, list)) {
            log.LogError("Certificate extensions are malformed.");
            return false;
        }
        e = list.content;
        eend = e + list.length;
        while (e < eend) {
            DerItem ext, oid, next;
            if (!readDerItem(e, eend, 0x30, ext)) return false;
            const uint8_t* x = ext.content;
            const uint8_t* xend = x + ext.length;
            CertExtension out;
            if (!readDerItem(x, xend, 0x06, oid) || !readDerItem(x, xend, next)) return false;
            out.oid = cpOidText(oid);
            // critical defaults to false, so the BOOLEAN may be left out; next is then already the
            // value.
            if (next.tag == 0x01) {
                if (next.length != 1) return false;
                out.critical = next.content[0] != 0;
                if (!readDerItem(x, xend, next)) return false;
            }
            if (next.tag != 0x04 || x != xend || out.oid.empty()) {
                log.LogError("Certificate extension is malformed.");
                return false;
            }
            out.value.assign(next.content, next.content + next.length);
            // findExtension returns the first match, so a second extension with the same OID would
            // go unseen; it fails the load instead.
            for (const auto& seen : extensions)
                if (seen.oid == out.oid) {
                    log.LogError("Certificate has the same extension twice.");
                    log.LogData("extension", out.oid.c_str());
                    return false;
                }
            extensions.push_back(std::move(out));
        }
    }
    // Decoding waits until extensions is complete, because a growing vector could move the element
    // a findExtension pointer refers to.
    bool ok = true;
    if (const CertExtension* bc = findExtension("2.5.29.19")) {
        hasBasicConstraints = true;
        ok = ok && decodeBasicConstraints(bc->value, *this);
    }
    if (const CertExtension* ku = findExtension("2.5.29.15")) {
        hasKeyUsage = true;
        ok = ok && decodeKeyUsage(ku->value, *this);
    }
    if (const CertExtension* eku = findExtension("2.5.29.37")) {
        hasExtKeyUsage = true;
        ok = ok && decodeExtKeyUsage(eku->value, *this);
    }
    if (!ok) {
        log.LogError("A certificate's basic constraints or key usage extension is malformed.");
        return false;
    }
    // Names that do not decode leave the key readable; path validation and
    // name matching refuse them.
    if (const CertExtension* san = findExtension("2.5.29.17")) {
        namesMalformed = !decodeAltNames(san->value, *this);
    }
    if (const CertExtension* nc = findExtension("2.5.29.30")) {
        hasNameConstraints = true;
        // The || skips this decoding when the alternative names already failed; hasNameConstraints
        // still records that the extension is present.
        namesMalformed = namesMalformed || !decodeNameConstraints(nc->value, *this);
    }
    if (namesMalformed) {
        log.LogInfo("A certificate's subjectAltName or nameConstraints extension is malformed.");
        altNames.clear();
    }
    return true;
}

} // namespace tessaro
