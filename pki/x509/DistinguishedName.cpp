/*
 * Converts distinguished names between DER and text by two separate paths. For reading, loadDer
 * turns DER into the XML tree m_xml, and toText walks its RDNs and has dnToText append each as
 * KEY=value. For writing, dnTextToAsn cuts text into attributes and builds a new ASN.1 tree
 * without using m_xml. Both paths share kDnKeys, but parsing accepts only some of its keys, so not
 * all text from toText can be read back.
 */
#include "pki/x509/DistinguishedName.h"

#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "pki/asn1/AsnItem.h"

#include <cstring>
#include <string>
#include <vector>

namespace tessaro {

namespace {

struct DnKey {
    const char* key;
    const char* oid;
    bool parsed; // accepted when a Name is built from text
};

// Rows marked false are for printing only: dnToText can write PostalCode=1234, but dnTextToAsn
// does not recognize that key.
const DnKey kDnKeys[] = {
    {"E", "1.2.840.113549.1.9.1", true},
    {"CN", "2.5.4.3", true},
    {"OU", "2.5.4.11", true},
    {"O", "2.5.4.10", true},
    {"L", "2.5.4.7", true},
    {"ST", "2.5.4.8", true},
    {"STREET", "2.5.4.9", true},
    {"C", "2.5.4.6", true},
    {"PostalCode", "2.5.4.17", false},
    {"Surname", "2.5.4.4", false},
    {"SN", "2.5.4.5", true},
    {"Title", "2.5.4.12", false},
    {"Description", "2.5.4.13", false},
    {"SearchGuide", "2.5.4.14", false},
    {"BusinessCategory", "2.5.4.15", false},
    {"PostalAddress", "2.5.4.16", false},
    {"PostOfficeBox", "2.5.4.18", false},
    {"PhysicalDeliveryOfficeName", "2.5.4.19", false},
    {"TelephoneNumber", "2.5.4.20", false},
    {"FaxNumber", "2.5.4.23", false},
    {"DC", "0.9.2342.19200300.100.1.25", true},
};

// The match is case-sensitive, so "cn" is not found. "S" is a second spelling for input only; its
// OID prints as "ST".
const char* oidForParsedKey(const std::string& key) {
    if (key == "S") return "2.5.4.8";
    for (const auto& k : kDnKeys)
        if (k.parsed && key == k.key) return k.oid;
    return nullptr;
}

// A BMPString value (held as a generic element) as UTF-8.
void bmpElementToUtf8(ClsXml& xml, DataBuffer& out) {
    DataBuffer raw;
    const char* text = xml.getContentOfCurrent();
    // The element's content is base64 of the value's bytes. If it does not decode, out stays
    // untouched and dnToText writes an empty value.
    if (!ContentCoding().decodeBase64(text, static_cast<uint32_t>(std::strlen(text)), raw)) return;
    // UTF-16BE to UTF-8: only an odd last byte can be lost.
    (void)EncodingConvert().convert(1201, 65001, raw.getData(), raw.getSize(), out);
}

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

} // namespace

const char* dnKeyForOid(const char* oid) {
    if (!oid) return nullptr;
    for (const auto& k : kDnKeys)
        if (std::strcmp(oid, k.oid) == 0) return k.key;
    return nullptr;
}

// Expects the cursor on a set element. Every return path brings it back there, so each successful
// step down needs its moveToParent.
bool dnToText(ClsXml& rdn, bool withKeys, XString& out, LogBase& log) {
    if (!rdn.tagEquals("set")) {
        log.LogError("DistinguishedName: Expected set.");
        return false;
    }
    if (!rdn.moveToFirstChild()) {
        log.LogError("DistinguishedName: Expected sequence.");
        return false;
    }
    if (!rdn.tagEquals("sequence")) {
        log.LogError("DistinguishedName: Expected sequence.");
        rdn.moveToParent();
        return false;
    }
    if (!rdn.moveToFirstChild()) {
        log.LogError("DistinguishedName: Expected oid.");
        rdn.moveToParent();
        return false;
    }
    if (!rdn.tagEquals("oid")) {
        log.LogError("DistinguishedName: Expected oid.");
        rdn.moveToParent();
        rdn.moveToParent();
        return false;
    }
    std::string oid = rdn.getContentOfCurrent();
    if (rdn.moveToNextSibling()) {
        // Text already in out decides on the separator, so successive calls build one list. An
        // attribute without a value adds nothing, not even the separator.
        if (out.getSizeUtf8() > 0) out.appendUtf8(", ");
        if (withKeys) {
            const char* key = dnKeyForOid(oid.c_str());
            if (key) {
                out.appendUtf8(key);
            } else {
                out.appendUtf8("OID.");
                out.appendUtf8(oid.c_str());
            }
            out.appendUtf8("=");
        }
        std::string value;
        if (rdn.tagEquals("universal")) {
            DataBuffer utf8;
            bmpElementToUtf8(rdn, utf8);
            value.assign(utf8.getString() ? utf8.getString() : "", utf8.getSize());
        } else {
            value = rdn.getContentOfCurrent();
        }
        // Quotes keep a comma from looking like the end of the attribute: dnTextToAsn reads "a, b"
        // as one value.
        if (value.find(',') != std::string::npos) value = "\"" + value + "\"";
        out.appendUtf8N(value.data(), static_cast<int32_t>(value.size()));
    }
    rdn.moveToParent();
    rdn.moveToParent();
    return true;
}

DistinguishedName::DistinguishedName() = default;
DistinguishedName::~DistinguishedName() = default;

bool DistinguishedName::loadDer(const DataBuffer& der, LogBase& log) {
    StringBuffer xml;
    if (!derToXml(der, xml, nullptr, log, false) || !m_xml.LoadXml(xml.getString(), false)) {
        // A failed load must not leave an earlier or partial name behind for toText.
        m_xml.clear();
        return false;
    }
    return true;
}

bool DistinguishedName::toText(XString& out, LogBase& log) {
    m_xml.moveToRoot();
    const int32_t n = m_xml.getNumChildren();
    if (n == 0) {
        log.LogError("Nothing in DistinguishedName");
        return false;
    }
    bool ok = true;
    for (int32_t i = 0; i < n; ++i) {
        if (!m_xml.moveToChild(i)) continue;
        // A malformed RDN makes the result false, but the remaining ones are still written to out.
        if (!dnToText(m_xml, true, out, log)) ok = false;
        // dnToText leaves the cursor on the RDN, while the next index counts from the root.
        m_xml.moveToRoot();
    }
    return ok;
}

// Gives one SET per attribute, in text order, and an empty SEQUENCE for null or empty text.
// Unknown keys are logged and left out, so the result may hold fewer attributes than the text.
Asn1::Ptr dnTextToAsn(const char* text, LogBase& log, bool verbose) {
    Asn1::Ptr name = Asn1::newSequence();
    if (!text) return name;

    // Split at commas outside double quotes and not after a backslash.
    std::vector<std::string> pieces;
    std::string cur;
    bool inQuotes = false;
    // Separates empty text, which has no pieces, from text ending in a comma: "CN=a," gives two,
    // and the empty second one is logged as unrecognized.
    bool any = false;
    for (const char* p = text; *p; ++p) {
        any = true;
        // Copying the pair together keeps an escaped comma from splitting and an escaped quote
        // from toggling inQuotes. A backslash at the very end counts as an ordinary character.
        if (*p == '\\' && p[1]) {
            cur.push_back(*p);
            cur.push_back(*++p);
            continue;
        }
        if (*p == '"') inQuotes = !inQuotes;
        if (*p == ',' && !inQuotes) {
            pieces.push_back(cur);
            cur.clear();
            continue;
        }
        cur.push_back(*p);
    }
    if (any) pieces.push_back(cur);
    if (verbose) log.LogDataLong("n", static_cast<int32_t>(pieces.size()));

    for (const auto& piece : pieces) {
        // Only the first '=' separates, so "OU=a=b" has the value "a=b". Without one the whole
        // piece is the key.
        const size_t eq = piece.find('=');
        std::string key = trimmed(eq == std::string::npos ? piece : piece.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : trimmed(piece.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (verbose) {
            log.LogData("name", key.c_str());
            log.LogData("value", value.c_str());
        }
        const char* oid = oidForParsedKey(key);
        if (!oid) {
            log.LogError("Unrecognized distinguished name attribute.");
            log.LogData("dnAttr", key.c_str());
            log.LogData("dnValue", value.c_str());
            continue;
        }
        bool high = false, ia5 = false;
        for (unsigned char c : value) {
            if (c >= 0x80) high = true;
            if (c == '@' || c == '&') ia5 = true;
        }
        // PrintableString has no '@' or '&', while IA5String has both. Bytes from 0x80 up take
        // precedence and need a UTF8String, even beside an '@'.
        Asn1::Ptr str = high  ? Asn1::newUtf8String(value.c_str())
                        : ia5 ? Asn1::newIa5String(value.c_str())
                              : Asn1::newPrintableString(value.c_str());
        Asn1::Ptr seq = Asn1::newSequence();
        seq->append(Asn1::newOid(oid));
        seq->append(std::move(str));
        Asn1::Ptr set = Asn1::newSet();
        set->append(std::move(seq));
        name->append(std::move(set));
    }
    return name;
}

} // namespace tessaro
