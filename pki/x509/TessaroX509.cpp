/*
 * Loads one DER certificate, turns it into an XML tree and answers field queries by evaluating
 * paths on that tree. loadDerBytes checks the outer framing, stores the DER and fills the XML;
 * until it has succeeded the getters have no certificate to read. Getters that touch the tree take
 * a RootGuard, because they share one XML cursor and their paths start from the root. Name and
 * extension lookups work in two stages: one path moves the cursor to the list, a second searches
 * there by OID.
 */
#include "pki/x509/TessaroX509.h"

#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "pki/asn1/AsnItem.h"
#include "pki/x509/DistinguishedName.h"

#include <cstring>
#include <string>

namespace tessaro {

namespace {

// The root is the outer SEQUENCE, so the first step enters the to-be-signed part. Indexes count
// only its SEQUENCE children, from zero: signature algorithm 0, issuer 1, validity 2, subject 3,
// public key 4. A path ending in * reads content; one ending in $ is used to place the cursor.
const char* kSerialPath = "sequence|int|*";
const char* kIssuerStep = "sequence|sequence[1]|$";
const char* kSubjectStep = "sequence|sequence[3]|$";
const char* kPublicKeyPath = "sequence|sequence[4]|bits|*";
// The version and the unique ids are context-specific items too, so the extensions are picked by
// their tag number 3 and not by position.
const char* kExtensionsStep = "sequence|/A/contextSpecific,tag,3|sequence|$";

// A certificate is one DER SEQUENCE of definite length that fills the input
// exactly and opens with the to-be-signed SEQUENCE. The item decoder takes
// almost any bytes apart, so text files and cut-off downloads are refused here.
bool looksLikeCertificateDer(const uint8_t* p, uint32_t n) {
    // Four bytes is the least that can pass: 30 02 30 00, an outer header around an empty inner
    // SEQUENCE.
    if (p == nullptr || n < 4 || p[0] != 0x30) return false;
    uint64_t len = p[1];
    uint32_t header = 2;
    if (len & 0x80) {
        const uint32_t count = static_cast<uint32_t>(len & 0x7F);
        // A count of 0 is the indefinite form, which DER forbids. The test against n keeps the
        // loop below inside the input.
        if (count == 0 || count > 4 || n < 2 + count) return false;
        len = 0;
        for (uint32_t i = 0; i < count; ++i)
            len = (len << 8) | p[2 + i];
        header += count;
    }
    // For 30 82 03 10 the count is 2, len is 0x0310 = 784 and header is 4, so n must be 788. The
    // 64-bit len keeps the sum from wrapping, and len >= 2 puts p[header] inside the input.
    return header + len == n && len >= 2 && p[header] == 0x30;
}

} // namespace

TessaroX509::TessaroX509() = default;
TessaroX509::~TessaroX509() = default;

void TessaroX509::getDer(DataBuffer& out) const {
    out.clear();
    out.appendDb(m_der);
}

bool TessaroX509::loadDer(const DataBuffer& der, LogBase& log, bool verbose) {
    return loadDerBytes(der.getData(), der.getSize(), log, verbose);
}

bool TessaroX509::loadDerBytes(const void* bytes, uint32_t n, LogBase& log, bool verbose) {
    CritSecExitor lock(*this);
    // The old certificate goes before the new bytes are looked at, so refused input leaves the
    // object empty. For the same reason bytes must not point into this object's own derBuffer().
    m_der.clear();
    m_xml.clear();
    m_xml.moveToRoot();
    if (!looksLikeCertificateDer(static_cast<const uint8_t*>(bytes), n)) {
        log.LogError("The data is not a DER-encoded certificate.");
        return false;
    }
    m_der.append(bytes, n);
    StringBuffer xml;
    const bool ok = derToXml(m_der, xml, nullptr, log, verbose);
    m_xml.clear();
    // When decoding fails, any XML produced is still loaded and m_der stays filled, so callers
    // must go by the return value.
    if (xml.getSize() > 0) m_xml.LoadXml(xml.getString(), false);
    m_xml.moveToRoot();
    return ok;
}

bool TessaroX509::getSerialHex(XString& out, LogBase& log) {
    // The guard's destructor resets the cursor before its lock member is released, so no other
    // thread that takes the lock finds it moved.
    RootGuard g(*this);
    out.clear();
    return m_xml.evalPath(kSerialPath, out, log);
}

bool TessaroX509::getSerialNumber(XString& out, LogBase& log) {
    RootGuard g(*this);
    // Read into a separate string because out may already hold text: the parity test must count
    // this serial's digits alone. "5A3" is appended as "05A3".
    XString hex;
    if (!m_xml.evalPath(kSerialPath, hex, log)) return false;
    if (hex.getSizeUtf8() % 2) out.appendUtf8("0");
    out.appendUtf8(hex.getUtf8());
    return true;
}

bool TessaroX509::namePart(const char* nameStep, const char* oid, bool bmp, XString& out,
                           LogBase& log) {
    RootGuard g(*this);
    out.clear();
    if (!oid) return false;
    XString unused;
    // Leaves the cursor on the chosen Name, so the OID search below cannot pick up the other
    // Name's attribute.
    if (!m_xml.evalPath(nameStep, unused, log)) return false;
    static const char* const kTypes[] = {"printable", "utf8", "ia5"};
    for (const char* type : kTypes) {
        // Finds the oid node with this content, steps up to its parent and reads the value beside
        // it. The first string type that matches wins.
        std::string path = std::string("/C/oid,") + oid + "|..|" + type + "|*";
        if (m_xml.evalPath(path.c_str(), out, log)) return true;
    }
    if (!bmp) return false;
    XString b64;
    std::string path = std::string("/C/oid,") + oid + "|..|universal|*";
    if (!m_xml.evalPath(path.c_str(), b64, log)) return false;
    // BMPString content is big-endian, and code pages 1201 and 1200 are UTF-16 big-endian and
    // little-endian: 00 41 becomes 41 00, the letter A.
    DataBuffer raw, utf16;
    if (!ContentCoding().decodeBase64(b64.getUtf8(), static_cast<uint32_t>(b64.getSizeUtf8()), raw))
        return false;
    // A byte swap: only an odd last byte can be lost.
    (void)EncodingConvert().convert(1201, 1200, raw.getData(), raw.getSize(), utf16);
    // The count is in 16-bit units, so 10 bytes give 5.
    out.setFromUtf16Count(reinterpret_cast<const char16_t*>(utf16.getData()),
                          static_cast<int32_t>(utf16.getSize() / 2));
    log.LogData("bmpStr", out.getUtf8());
    return true;
}

bool TessaroX509::getIssuerPart(const char* oid, XString& out, LogBase& log) {
    return namePart(kIssuerStep, oid, false, out, log);
}

bool TessaroX509::getSubjectPart(const char* oid, XString& out, LogBase& log) {
    return namePart(kSubjectStep, oid, true, out, log);
}

bool TessaroX509::getIssuerCountry(XString& out, LogBase& log) {
    return getIssuerPart("2.5.4.6", out, log);
}
bool TessaroX509::getIssuerState(XString& out, LogBase& log) {
    return getIssuerPart("2.5.4.8", out, log);
}
bool TessaroX509::getIssuerLocality(XString& out, LogBase& log) {
    return getIssuerPart("2.5.4.7", out, log);
}
bool TessaroX509::getIssuerOrganization(XString& out, LogBase& log) {
    return getIssuerPart("2.5.4.10", out, log);
}
bool TessaroX509::getIssuerUnit(XString& out, LogBase& log) {
    return getIssuerPart("2.5.4.11", out, log);
}
bool TessaroX509::getIssuerCN(XString& out, LogBase& log) {
    return getIssuerPart("2.5.4.3", out, log);
}
// This attribute comes from PKCS #9, not X.520, and is defined as an IA5String, the last type
// namePart tries.
bool TessaroX509::getIssuerEmail(XString& out, LogBase& log) {
    return getIssuerPart("1.2.840.113549.1.9.1", out, log);
}
bool TessaroX509::getSubjectCN(XString& out, LogBase& log) {
    return getSubjectPart("2.5.4.3", out, log);
}

bool TessaroX509::getDN(bool subject, bool withKeys, XString& out, LogBase& log) {
    RootGuard g(*this);
    out.clear();
    XString unused;
    if (!m_xml.evalPath(subject ? kSubjectStep : kIssuerStep, unused, log)) return false;
    const int32_t n = m_xml.getNumChildren();
    for (int32_t i = 0; i < n; ++i) {
        // Nothing was entered, so moveToParent must be skipped too; it would climb out of the Name
        // and the later indexes would count another node's children.
        if (!m_xml.moveToChild(i)) continue;
        // A malformed part is logged and left out; the rest still names it.
        (void)dnToText(m_xml, withKeys, out, log);
        m_xml.moveToParent();
    }
    // A Name that is present but has no parts also gives true, with out empty.
    return true;
}

Asn1::Ptr TessaroX509::getDnAsn(bool subject, LogBase& log) {
    RootGuard g(*this);
    XString unused;
    if (!m_xml.evalPath(subject ? kSubjectStep : kIssuerStep, unused, log)) return nullptr;
    return Asn1::fromXml(m_xml, log);
}

bool TessaroX509::getPublicKeyBits(DataBuffer& out, LogBase& log) {
    RootGuard g(*this);
    out.clear();
    XString hex;
    if (!m_xml.evalPath(kPublicKeyPath, hex, log)) return false;
    // Bit strings are held as hex in the XML, while the octet strings read by getExtensionData are
    // base64.
    return hexDecodeAppend(hex.getUtf8(), hex.getSizeUtf8(), out);
}

bool TessaroX509::getExtensionData(const char* oid, DataBuffer& out, LogBase& log) {
    RootGuard g(*this);
    out.clear();
    if (!oid) return false;
    XString unused, b64;
    if (!m_xml.evalPath(kExtensionsStep, unused, log)) return false;
    // Going through the parent to the octets node makes the optional critical flag between OID and
    // value irrelevant.
    std::string path = std::string("/C/oid,") + oid + "|..|octets|*";
    if (!m_xml.evalPath(path.c_str(), b64, log)) return false;
    return ContentCoding().decodeBase64(b64.getUtf8(), static_cast<uint32_t>(b64.getSizeUtf8()),
                                        out);
}

bool TessaroX509::getExtensionXml(const char* oid, StringBuffer& xml, LogBase& log, bool verbose) {
    xml.clear();
    DataBuffer der;
    if (!getExtensionData(oid, der, log)) return false;
    // Works on a local copy of the bytes, after getExtensionData has released the lock.
    return derToXml(der, xml, nullptr, log, verbose);
}

bool TessaroX509::matchesIssuerCnAndSerial(const char* issuerCn, const char* serialHex,
                                           LogBase& log) {
    if (!issuerCn || !serialHex) return false;
    XString serial;
    if (!getSerialNumber(serial, log)) return false;
    std::string wanted = serialHex;
    // Evens the length as getSerialNumber does, so "5a3" matches "05A3". Further leading zeros are
    // not removed: "005A3" becomes "0005A3" and does not match.
    if (wanted.size() % 2) wanted.insert(wanted.begin(), '0');
    if (!serial.equalsIgnoreCaseUtf8(wanted.c_str())) return false;
    XString cn;
    // An issuer whose CN cannot be read never matches, not even an empty issuerCn.
    if (!getIssuerCN(cn, log)) return false;
    return cn.equalsUtf8(issuerCn);
}

} // namespace tessaro
