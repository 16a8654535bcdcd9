/*
 * Turns one certificate's DER into the plain values of a CertFields, and judges from those values
 * alone whether mail can use the certificate. readCertFields decodes the outer structure, picks
 * the fields by position and hands each extension's content to readExtension, which decodes it
 * again as DER of its own. Names pass through nameText, where valueText yields the characters and
 * quoted keeps separators inside a value apart from those between RDNs. Order matters in two
 * places: the extensions are read before the subject's e-mail attributes, and parsed is set last,
 * after the early returns.
 */
#include "pki/store/CertFields.h"

#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "pki/asn1/Asn1.h"
#include "pki/x509/DistinguishedName.h"
#include "platform/clock.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace tessaro {

namespace {

// The table is asked first, so its four OIDs get these keys whatever dnKeyForOid would answer. A
// key longer than six characters is dropped for null, which makes nameText write the dotted OID;
// STREET, with exactly six, still passes.
const char* x500Key(const std::string& oid) {
    static const struct {
        const char* oid;
        const char* key;
    } extra[] = {{"2.5.4.8", "S"}, {"2.5.4.12", "T"}, {"2.5.4.42", "G"}, {"2.5.4.43", "I"}};
    for (const auto& e : extra)
        if (oid == e.oid) return e.key;
    const char* key = dnKeyForOid(oid.c_str());
    if (key && std::strlen(key) <= 6) return key; // E CN OU O L STREET C DC SN
    return nullptr;
}

std::string valueText(const Asn1& v) {
    const auto& c = v.content();
    DataBuffer out;
    // Universal tag 30 is BMPString, big-endian UTF-16 (code page 1201); tag 20 is TeletexString,
    // read here as ANSI. Both are converted to UTF-8 (65001), while other types are copied byte
    // for byte.
    if (v.itemClass() == 0 && v.tag() == 30) {
        // A display text: it shows what converts.
        (void)EncodingConvert().convert(1201, 65001, c.data(), static_cast<uint32_t>(c.size()),
                                        out);
    } else if (v.itemClass() == 0 && v.tag() == 20) {
        // A display text: it shows what converts.
        (void)EncodingConvert().convertFromAnsi(65001, c.data(), static_cast<uint32_t>(c.size()),
                                                out);
    } else {
        return std::string(c.begin(), c.end());
    }
    return std::string(reinterpret_cast<const char*>(out.getData()), out.getSize());
}

std::string quoted(const std::string& v) {
    bool need = v.empty() || v.front() == ' ' || v.back() == ' ';
    // strchr also finds the terminator of its list, so without the test on ch a NUL in the value
    // would count as a special character.
    for (char ch : v)
        if (std::strchr(",+=\"<>#;\r\n", ch) && ch) need = true;
    if (!need) return v;
    std::string q = "\"";
    for (char ch : v) {
        q.push_back(ch);
        if (ch == '"') q.push_back('"');
    }
    return q + "\"";
}

std::string nameText(const Asn1& name) {
    std::string text;
    // RDNs encoded as C=US, O=Club, CN=Bob come out as "CN=Bob, O=Club, C=US". Each RDN
    // contributes its first attribute.
    for (int32_t i = name.numChildren() - 1; i >= 0; --i) {
        const Asn1* set = name.getChild(i);
        const Asn1* atv = set ? set->getChild(0) : nullptr;
        if (!atv || atv->numChildren() < 2) continue;
        StringBuffer oid;
        if (!atv->getChild(0)->getOidText(oid)) continue;
        const char* key = x500Key(oid.getString());
        // Testing the text rather than the index keeps a skipped RDN from leaving a stray
        // separator.
        if (!text.empty()) text += ", ";
        text += key ? key : oid.getString();
        text += '=';
        text += quoted(valueText(*atv->getChild(1)));
    }
    return text;
}

std::vector<uint8_t> derOf(const Asn1& node) {
    DataBuffer out;
    LogNull quiet;
    if (!node.encodeDer(out, quiet)) return {};
    return std::vector<uint8_t>(out.getData(), out.getData() + out.getSize());
}

// The value is the content of the extension's OCTET STRING. If it does not decode, the fields stay
// as they were, has-flags included.
void readExtension(const std::string& oid, const std::vector<uint8_t>& value, CertFields& f,
                   LogBase& log) {
    Asn1::Ptr v = Asn1::decodeDer(value.data(), static_cast<uint32_t>(value.size()), log);
    if (!v) return;
    if (oid == "2.5.29.14") {
        if (v->tag() == 4 && v->isPrimitive()) f.subjectKeyId = v->content();
    } else if (oid == "2.5.29.35") {
        // Of the authority key identifier only the [0] key id is taken; an issuer name or serial
        // beside it has another tag and is passed over.
        for (int32_t i = 0; i < v->numChildren(); ++i) {
            const Asn1* c = v->getChild(i);
            if (c->itemClass() == 2 && c->tag() == 0 && c->isPrimitive()) {
                f.authorityKeyId = c->content();
                break;
            }
        }
    } else if (oid == "2.5.29.37") {
        // Set before the list is read: a list that lacks e-mail protection must still count as a
        // restriction, which unfitForMail then refuses.
        f.hasExtendedKeyUsage = true;
        for (int32_t i = 0; i < v->numChildren(); ++i) {
            StringBuffer u;
            if (v->getChild(i)->getOidText(u) &&
                std::strcmp(u.getString(), "1.3.6.1.5.5.7.3.4") == 0)
                f.secureEmailUsage = true;
        }
    } else if (oid == "2.5.29.15" || oid == "2.16.840.1.113730.1.1") {
        // BIT STRING: the count of unused bits, then the named bits.
        const auto& c = v->content();
        // Bit 0 is the top bit of the first octet after the count: content 05 A0 gives 0xA0,
        // digitalSignature plus keyEncipherment. Another type or a shorter content gives 0 with
        // the flag still set, so no usage is granted.
        const uint8_t bits = v->tag() == 3 && c.size() >= 2 ? c[1] : 0;
        if (oid == "2.5.29.15") {
            f.hasKeyUsage = true;
            f.keyUsage = bits;
        } else {
            f.hasNsCertType = true;
            f.nsCertType = bits;
        }
    } else if (oid == "2.5.29.17") {
        for (int32_t i = 0; i < v->numChildren(); ++i) {
            const Asn1* c = v->getChild(i);
            if (c->itemClass() == 2 && c->tag() == 1 && c->isPrimitive())
                f.emailAddresses.emplace_back(c->content().begin(), c->content().end());
        }
        // Right only while the list holds nothing but alternative names; readCertFields adds the
        // subject's addresses after the extensions for that reason.
        if (!f.emailAddresses.empty()) f.sanEmail = f.emailAddresses.front();
    }
}

} // namespace

// An absent extension restricts nothing; a present one must grant the use. The first failed test
// supplies the reason. A CertFields that was not parsed has an empty publicKeyOid, so it is
// refused at the RSA test.
const char* unfitForMail(const CertFields& f, MailUse use) {
    constexpr uint8_t kDigitalSignature = 0x80, kNonRepudiation = 0x40, kKeyEncipherment = 0x20;
    constexpr uint8_t kNsSmime = 0x20;
    if (f.hasExtendedKeyUsage && !f.secureEmailUsage)
        return "its extended key usage does not name e-mail protection";
    if (f.hasNsCertType && (f.nsCertType & kNsSmime) == 0)
        return "its Netscape certificate type does not include S/MIME";
    if (f.publicKeyOid != "1.2.840.113549.1.1.1")
        return "its key is not an RSA key (rsaEncryption), the only kind mail is signed and "
               "encrypted with here";
    // Either bit will do: a keyUsage of 0x40 passes for signing, yet fails the encryption test
    // below, which wants 0x20.
    if (use == MailUse::Signing && f.hasKeyUsage &&
        (f.keyUsage & (kDigitalSignature | kNonRepudiation)) == 0)
        return "its key usage names neither digitalSignature nor nonRepudiation";
    if (use == MailUse::Encryption && f.hasKeyUsage && (f.keyUsage & kKeyEncipherment) == 0)
        return "its key usage does not name keyEncipherment";
    return nullptr;
}

bool asnTimeToFileTime(const std::string& text, bool generalized, uint64_t& out) {
    const size_t yearDigits = generalized ? 4 : 2;
    if (text.size() < yearDigits + 8) return false;
    // Year to minute must all be digits before num runs, since std::stoi throws on text that does
    // not start with a number.
    for (size_t i = 0; i < yearDigits + 8; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    auto num = [&](size_t pos, size_t n) { return std::stoi(text.substr(pos, n)); };
    platform::SystemTime st;
    int year = num(0, yearDigits);
    // Two-digit years split at 50: "49" becomes 2049 and "50" becomes 1950.
    if (!generalized) year += year < 50 ? 2000 : 1900;
    st.year = static_cast<uint16_t>(year);
    st.month = static_cast<uint16_t>(num(yearDigits, 2));
    st.day = static_cast<uint16_t>(num(yearDigits + 2, 2));
    st.hour = static_cast<uint16_t>(num(yearDigits + 4, 2));
    st.minute = static_cast<uint16_t>(num(yearDigits + 6, 2));
    // Seconds are optional. "2401311200Z" has 11 characters, fewer than secPos + 2 = 12, so
    // st.second is left untouched.
    const size_t secPos = yearDigits + 8;
    if (text.size() >= secPos + 2 && std::isdigit(static_cast<unsigned char>(text[secPos])))
        st.second = static_cast<uint16_t>(num(secPos, 2));
    return platform::systemTimeToFileTime(st, out);
}

void readCertFields(const uint8_t* der, uint32_t length, CertFields& f, LogBase& log) {
    // Clearing first keeps values of an earlier certificate from surviving an early return.
    f = CertFields();
    Asn1::Ptr cert = Asn1::decodeDer(der, length, log);
    if (!cert || cert->numChildren() < 3) return;
    const Asn1* tbs = cert->getChild(0);
    if (!tbs) return;
    std::vector<const Asn1*> plain;
    const Asn1* extensions = nullptr;
    // Only universal elements are counted by position. The version is tagged [0] and may be
    // absent, so counting it would shift every later index; this way the serial is plain[0] in
    // both cases. The extensions sit in an explicit [3], whose one child is their list.
    for (int32_t i = 0; i < tbs->numChildren(); ++i) {
        const Asn1* c = tbs->getChild(i);
        if (c->itemClass() == 0)
            plain.push_back(c);
        else if (c->itemClass() == 2 && c->tag() == 3)
            extensions = c->getChild(0);
    }
    // serial, signature algorithm, issuer, validity, subject, key
    if (plain.size() < 6 || plain[0]->tag() != 2) return;
    for (uint8_t b : plain[0]->content()) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        f.serialHex += hex;
    }
    // The key element starts with its algorithm identifier, and that one starts with the OID.
    if (const Asn1* alg = plain[5]->getChild(0); alg != nullptr && alg->getChild(0) != nullptr) {
        StringBuffer oid;
        if (alg->getChild(0)->getOidText(oid)) f.publicKeyOid = oid.getString();
    }
    f.issuerX500 = nameText(*plain[2]);
    f.subjectX500 = nameText(*plain[4]);
    f.issuerNameDer = derOf(*plain[2]);
    f.subjectNameDer = derOf(*plain[4]);
    const Asn1* validity = plain[3];
    // Without exactly two children the loop does not run, and both times stay 0. Tag 24 is
    // GeneralizedTime with a four-digit year; another tag is read as UTCTime.
    for (int k = 0; k < 2 && validity->numChildren() == 2; ++k) {
        const Asn1* t = validity->getChild(k);
        const std::string text(t->content().begin(), t->content().end());
        // An unreadable time stays 0 (unknown), as for a missing one.
        (void)asnTimeToFileTime(text, t->tag() == 24, k == 0 ? f.notBefore : f.notAfter);
    }
    if (extensions) {
        for (int32_t i = 0; i < extensions->numChildren(); ++i) {
            const Asn1* ext = extensions->getChild(i);
            if (!ext || ext->numChildren() < 2) continue;
            StringBuffer oid;
            if (!ext->getChild(0)->getOidText(oid)) continue;
            // The value is taken from the end because an optional critical flag may stand between
            // it and the OID, making three children instead of two.
            const Asn1* value = ext->getChild(ext->numChildren() - 1);
            if (value->tag() != 4) continue;
            readExtension(oid.getString(), value->content(), f, log);
        }
    }
    // Unlike nameText, this visits every attribute of each RDN, so an address placed second in a
    // set is collected too.
    const Asn1& subject = *plain[4];
    for (int32_t i = 0; i < subject.numChildren(); ++i) {
        const Asn1* set = subject.getChild(i);
        for (int32_t j = 0; set != nullptr && j < set->numChildren(); ++j) {
            const Asn1* atv = set->getChild(j);
            StringBuffer oid;
            if (atv != nullptr && atv->numChildren() >= 2 && atv->getChild(0)->getOidText(oid) &&
                oid.equals("1.2.840.113549.1.9.1"))
                f.emailAddresses.push_back(valueText(*atv->getChild(1)));
        }
    }
    f.parsed = true;
}

} // namespace tessaro
