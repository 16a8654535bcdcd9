// Reading PKCS#7 ContentInfo structures from the ASN.1 XML form.

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/xml/ClsXml.h"
#include "pki/Pkcs7.h"
#include "pki/asn1/AsnItem.h"
#include "pki/asn1/BerHeader.h"
#include "pki/asn1/DerItem.h"
#include "pki/pkcs7/Pkcs7Records.h"
#include "pki/x509/TessaroX509.h"
#include "platform/ticks.h"

#include <cstdlib>
#include <cstring>

namespace tessaro {

namespace {

// A new cursor on the element the path reaches from `from`; null when it
// reaches none. The path ends in "$".
std::unique_ptr<ClsXml> navigate(ClsXml& from, const char* path) {
    // The path runs on a cursor of its own, so `from` stays where it is and callers can start
    // several paths from the same element.
    std::unique_ptr<ClsXml> c(from.getSelf());
    if (!c) return nullptr;
    // A path that finds nothing is an ordinary result, as for optional attributes or a choice of
    // string types, so the evaluator's messages go to a null log and the caller decides what to
    // report.
    LogNull quiet;
    XString unused;
    if (!c->evalPath(path, unused, quiet)) return nullptr;
    return c;
}

// The content the path ("...|*") reaches; false when none.
bool pathContent(ClsXml& from, const char* path, XString& out) {
    LogNull quiet;
    return from.evalPath(path, out, quiet);
}

// Decoding goes to a buffer of its own first, so `out` keeps what it had when the text does not
// decode. Empty text is valid content of zero bytes and changes nothing.
void appendBase64(const char* text, uint32_t n, DataBuffer& out) {
    if (n == 0) return;
    DataBuffer tmp;
    // Text past the decoder's limit adds nothing; the content then fails to
    // parse or decrypt, which is reported there.
    if (ContentCoding().decodeBase64(text, n, tmp)) out.appendDb(tmp);
}

// Compared with the type of the inner ContentInfo in a SignedData: content is recovered only for
// this one.
const char* kDataOid = "1.2.840.113549.1.7.1";

} // namespace

// Adds the bytes of one element to `out`, either by decoding its text as base64 or, for large
// values that were kept out of the XML, by looking them up in `outOfBand`. It appends and does not
// clear, so that content in several pieces can be joined by repeated calls; callers that want just
// this element's bytes clear `out` first.
bool readOctetsContent(ClsXml& xml, ExtPtrArray* outOfBand, DataBuffer& out) {
    const char* content = xml.getContentOfCurrent();
    const size_t n = std::strlen(content);
    // With src="ext" the text is a decimal index, not base64: "12" means element 12 of outOfBand.
    // The length test holds the index to five characters, at most 99999. Without an array, the
    // text is decoded as base64 whatever the attribute says.
    if (outOfBand && n <= 5 && xml.hasAttrWithValue("src", "ext")) {
        const int idx = std::atoi(content);
        auto* buf = dynamic_cast<DataBuffer*>(outOfBand->elementAt(idx));
        // An index that leads to no DataBuffer is an error, unlike undecodable base64, which adds
        // nothing and still returns true.
        if (!buf) return false;
        // A view of the DER stays one (the DER is kept as long as the
        // content); anything added after it makes a copy.
        if (buf->isBorrowed() && out.getSize() == 0)
            return out.borrowData(buf->getData(), buf->getSize());
        out.appendDb(*buf);
        return true;
    }
    appendBase64(content, static_cast<uint32_t>(n), out);
    return true;
}

// ---- Records ------------------------------------------------------------------

IssuerAndSerialNumber::~IssuerAndSerialNumber() = default;

// Reads the serial number and the issuer's name parts. Only a null xml gives false: a part that is
// missing leaves its field empty, so callers can't take true to mean that all fields are filled.
bool IssuerAndSerialNumber::loadXml(ClsXml* xml, LogBase& log) {
    if (!xml) return false;
    LogContextExitor ctx(log, "IssuerAndSerialNumber");
    // All fields are emptied first, so that a second load can't mix the old issuer with the new
    // one.
    m_serialNumber.clear();
    m_issuerCN.clear();
    m_issuerO.clear();
    m_issuerC.clear();
    m_issuerS.clear();
    m_issuerL.clear();
    xml->getChildContent("int", m_serialNumber);
    // Upper case and an even number of digits give one spelling per serial number: "a1b" becomes
    // "0A1B", two digits for each byte.
    m_serialNumber.toUpperCase();
    m_serialNumber.prependZeroIfOddLength();
    log.LogData("serialNumber1", m_serialNumber.getString());

    // The issuer name is the first child, a list of RDNs. Each RDN is a set, of which only the
    // first attribute is read.
    std::unique_ptr<ClsXml> name(xml->getChild(0));
    const int32_t numRdns = name ? name->getNumChildren() : 0;
    for (int32_t i = 0; i < numRdns; ++i) {
        std::unique_ptr<ClsXml> rdn(name->getChild(i));
        std::unique_ptr<ClsXml> atv(rdn ? rdn->getChild(0) : nullptr);
        if (!atv) continue;
        StringBuffer oid, value;
        atv->getChildContent("oid", oid);
        // The value is looked for as a UTF-8 string, then as a printable string. With any other
        // string type it stays empty, and the field chosen below is set to that empty text.
        if (!atv->getChildContent("utf8", value)) atv->getChildContent("printable", value);
        // The attribute types are those of X.520: 3 is common name, 6 country, 7 locality, 8 state
        // and 10 organization. Others are skipped. If a type comes twice in the name, the later
        // RDN replaces the earlier value.
        StringBuffer* field = oid.equals("2.5.4.3")    ? &m_issuerCN
                              : oid.equals("2.5.4.6")  ? &m_issuerC
                              : oid.equals("2.5.4.7")  ? &m_issuerL
                              : oid.equals("2.5.4.8")  ? &m_issuerS
                              : oid.equals("2.5.4.10") ? &m_issuerO
                                                       : nullptr;
        if (field) field->setSb(value);
    }
    log.LogData("issuerCommonName", m_issuerCN.getString());
    log.LogData("issuerCountry", m_issuerC.getString());
    log.LogData("issuerState", m_issuerS.getString());
    log.LogData("issuerLocality", m_issuerL.getString());
    log.LogData("issuerOrganization", m_issuerO.getString());
    return true;
}

SignerInfo::~SignerInfo() = default;

// Fills the record from one SignerInfo element by running separate paths from it. Serial number,
// issuer CN, both algorithm identifiers, message digest and signature are required; content type
// and signing time are optional. On false the fields read so far stay set, so the record should be
// dropped, as Pkcs7_SignedData::loadXml does.
bool SignerInfo::loadXml(ClsXml& xml, ExtPtrArray* outOfBand, LogBase& log, bool verbose) {
    // The first sequence in a SignerInfo is the issuer and serial number, so its int is the serial
    // number and not the version, which lies directly under the SignerInfo.
    if (!pathContent(xml, "sequence|int|*", m_serialNumber)) {
        log.LogError("Failed to get signing certificate's serial number from SignerInfo.");
        return false;
    }
    if (verbose) log.LogData("serialNumber2", m_serialNumber.getUtf8());

    // The same CN attribute may be encoded as one of several string types. Each path finds the
    // attribute by its OID, steps back up and asks for one type; the first that exists wins.
    static const char* kCnPaths[] = {"sequence|sequence|/C/oid,2.5.4.3|..|printable|*",
                                     "sequence|sequence|/C/oid,2.5.4.3|..|utf8|*",
                                     "sequence|sequence|/C/oid,2.5.4.3|..|ia5|*"};
    bool haveCn = false;
    for (const char* p : kCnPaths)
        if ((haveCn = pathContent(xml, p, m_issuerCN))) break;
    if (!haveCn) {
        XString b64;
        if (pathContent(xml, "sequence|sequence|/C/oid,2.5.4.3|..|universal|*", b64)) {
            // A BMPString arrives as base64 of big-endian UTF-16. Each byte pair makes one unit:
            // 0x00 0x41 gives 0x0041, "A". The loop condition i + 1 < size drops a lone last byte,
            // so 5 bytes give 2 units, and an empty buffer gives an empty name.
            DataBuffer be;
            appendBase64(b64.getUtf8(), static_cast<uint32_t>(b64.getSizeUtf8()), be);
            std::u16string s;
            for (uint32_t i = 0; i + 1 < be.getSize(); i += 2)
                s.push_back(static_cast<char16_t>((be.getData()[i] << 8) | be.getData()[i + 1]));
            m_issuerCN.setFromUtf16Count(s.data(), static_cast<int32_t>(s.size()));
            log.LogData("bmpStr", m_issuerCN.getUtf8());
            haveCn = true;
        }
    }
    if (!haveCn) {
        log.LogError("Failed to get signing certificate's IssuerCN from SignerInfo.");
        return false;
    }
    if (verbose) log.LogData("issuerCN", m_issuerCN.getUtf8());

    // The index counts sequences from zero: [0] is issuer and serial, [1] the digest algorithm,
    // [2] the digest encryption algorithm. The signed attributes between the last two are a
    // contextSpecific element and so don't shift the count.
    if (!pathContent(xml, "sequence[1]|oid|*", m_digestAlgOid)) {
        log.LogError("Failed to get digest algorithm identifier in SignerInfo");
        return false;
    }
    if (verbose) log.LogData("digestAlgorithmOid", m_digestAlgOid.getUtf8());

    if (pathContent(xml, "/A/contextSpecific,tag,0|/C/oid,1.2.840.113549.1.9.3|..|set|oid|*",
                    m_contentType))
        log.LogData("contentType", m_contentType.getUtf8());

    // The digest is taken from the messageDigest signed attribute, found by its OID under context
    // tag 0. A signer without signed attributes therefore fails to load here.
    auto md = navigate(xml, "/A/contextSpecific,tag,0|/C/oid,1.2.840.113549.1.9.4|..|set|octets|$");
    // readOctetsContent appends, so the digest of an earlier load has to go first;
    // m_encryptedDigest below is cleared for the same reason.
    m_messageDigest.clear();
    if (!md || !readOctetsContent(*md, outOfBand, m_messageDigest)) {
        log.LogError("Failed to get SignerInfo message digest.");
        return false;
    }
    log.LogDataHex("messageDigestHex", m_messageDigest.getData(), m_messageDigest.getSize());

    if (pathContent(xml, "/A/contextSpecific,tag,0|/C/oid,1.2.840.113549.1.9.5|..|set|utctime|*",
                    m_signingTime))
        log.LogData("signingTime", m_signingTime.getUtf8());

    if (!pathContent(xml, "sequence[2]|oid|*", m_digestEncryptionAlgOid)) {
        log.LogError("Failed to get digest encryption algorithm identifier in SignerInfo");
        return false;
    }
    if (verbose) log.LogData("digestEncryptionAlgorithmOid", m_digestEncryptionAlgOid.getUtf8());

    // The signature is the octets element directly under the SignerInfo. The message digest is
    // also octets, but lies deeper, inside the attributes, and so isn't matched by this path.
    auto sig = navigate(xml, "octets|$");
    m_encryptedDigest.clear();
    if (!sig || !readOctetsContent(*sig, outOfBand, m_encryptedDigest)) {
        log.LogError("Failed to get encrypted digest bytes in SignerInfo");
        return false;
    }
    if (verbose)
        log.LogDataLong("encryptedDigestSize", static_cast<int32_t>(m_encryptedDigest.getSize()));
    return true;
}

// A constructor has no return value, so the outcome goes to `complete`. It is set to false at once
// and becomes true only when all parts were read, which covers each early return. The caller must
// throw away an object that isn't complete.
RecipientInfo::RecipientInfo(ClsXml* xml, ExtPtrArray* outOfBand, LogBase& log, bool verbose,
                             bool& complete) {
    complete = false;
    if (!xml) return;
    // The four parts are version, issuer and serial number, key encryption algorithm and encrypted
    // key. The version, child 0, is not looked at.
    if (xml->getNumChildren() != 4) {
        log.LogError("Expected 4 parts in RecipientInfo");
        return;
    }
    std::unique_ptr<ClsXml> ias(xml->getChild(1));
    std::unique_ptr<ClsXml> alg(xml->getChild(2));
    std::unique_ptr<ClsXml> key(xml->getChild(3));
    // The three parts are read before the results are combined, so a failure in one doesn't keep
    // the others from being read and logged. loadXml takes the null of a missing child; the other
    // two need the test in front.
    const bool a = m_issuerAndSerial.loadXml(ias.get(), log);
    const bool b = alg && m_keyEncryptionAlg.loadXml(*alg, log, verbose);
    const bool c = key && readOctetsContent(*key, outOfBand, m_encryptedKey);
    // An empty key counts as incomplete, since base64 that did not decode shows up only as zero
    // bytes.
    complete = a && b && c && m_encryptedKey.getSize() > 0;
    if (complete)
        log.LogDataLong("encryptedKeyNumBytes", static_cast<int32_t>(m_encryptedKey.getSize()));
}

RecipientInfo::~RecipientInfo() = default;

CryptoSettings2::~CryptoSettings2() = default;

// Copies field by field, so a field added to the class has to be added here as well or it keeps
// its old value in the target.
void CryptoSettings2::copyFrom(const CryptoSettings2& o) {
    m_text1.setSb(o.m_text1);
    m_text2.setSb(o.m_text2);
    m_int1 = o.m_int1;
    m_int2 = o.m_int2;
    m_int3 = o.m_int3;
    m_int4 = o.m_int4;
    m_text3.setSb(o.m_text3);
    m_int5 = o.m_int5;
    m_int6 = o.m_int6;
    m_text4.setSb(o.m_text4);
}

// ---- Content objects -------------------------------------------------------------

Pkcs7_Data::~Pkcs7_Data() = default;
Pkcs7_DigestedData::~Pkcs7_DigestedData() = default;
Pkcs7_SeData::~Pkcs7_SeData() = default;
// The content here is decrypted plaintext, so it is wiped before its memory is released.
// Pkcs7::clearContent reaches this through the reset of m_encrypted.
Pkcs7_EncryptedData::~Pkcs7_EncryptedData() {
    m_content.secureClear();
}
Pkcs7_EnvelopedData::~Pkcs7_EnvelopedData() = default;
Pkcs7_SignedData::Pkcs7_SignedData() = default;
Pkcs7_SignedData::~Pkcs7_SignedData() = default;

// Expects exactly the OID and a contextSpecific wrapper, and takes the wrapper's first child as
// the content. Content that was split into pieces under another tag is refused.
bool Pkcs7_Data::loadXml(ClsXml& root, ExtPtrArray* outOfBand, LogBase& log, bool verbose) {
    if (root.getNumChildren() != 2) {
        log.LogError("PKCS7 Data must have 2 top-level children.");
        return false;
    }
    std::unique_ptr<ClsXml> cs(root.getChild(1));
    if (!cs || !cs->tagEquals("contextSpecific")) {
        log.LogError("PKCS7 Data -- 2nd child must be contextSpecific.");
        return false;
    }
    std::unique_ptr<ClsXml> oct(cs->getChild(0));
    if (!oct || !oct->tagEquals("octets")) {
        log.LogError("PKCS7 Data -- contextSpecific child should be octets");
        return false;
    }
    m_content.clear();
    if (!readOctetsContent(*oct, outOfBand, m_content)) return false;
    log.LogInfo("PKCS7 Data");
    log.LogDataLong("dataSize", static_cast<int32_t>(m_content.getSize()));
    return true;
}

// Reads the digest algorithms, then the signed content if it is included, then the signers. Lists
// are appended to and not cleared, so each load needs a new object, as Pkcs7::loadXml makes.
// Certificates are not read here; Pkcs7 takes them from the DER afterwards.
bool Pkcs7_SignedData::loadXml(ClsXml& root, ExtPtrArray* outOfBand, LogBase& log, bool verbose) {
    LogContextExitor ctx(log, "Pkcs7_SignedData");
    // This path reaches the first set in the SignedData, the digest algorithms. The signers are a
    // set too, but come last and are fetched by position below.
    auto algs = navigate(root, "contextSpecific|sequence|set|$");
    if (!algs) {
        log.LogError("Failed to find XML path to DigestAlgorithmIdentifiers");
        return false;
    }
    const int32_t numAlgs = algs->getNumChildren();
    log.LogDataLong("NumDigestAlgorithmIdentifiers", numAlgs);
    for (int32_t i = 0; i < numAlgs; ++i) {
        std::unique_ptr<ClsXml> c(algs->getChild(i));
        auto alg = std::make_unique<AlgorithmIdentifier>();
        if (!c || !alg->loadXml(*c, log, verbose)) {
            log.LogError("Failed to load AlgorithmIdentifier");
            return false;
        }
        // One algorithm that can't be read fails the whole load, unlike a signer, which is merely
        // left out.
        alg->logParams(log);
        m_digestAlgs.push_back(std::move(alg));
    }

    auto sd = navigate(root, "contextSpecific|sequence|$");
    if (!sd) {
        log.LogError("Failed to find XML path to ContentInfo");
        return false;
    }
    // Child 0 is the version and child 1 the digest algorithms, so the inner ContentInfo is child
    // 2.
    std::unique_ptr<ClsXml> inner(sd->getChild(2));
    if (!inner) {
        log.LogError("No ContentInfo found.");
        return false;
    }
    const int32_t n = inner->getNumChildren();
    StringBuffer oid;
    inner->getChildContent("oid", oid);
    // An OID alone means that the content is kept elsewhere, and m_content stays empty. With two
    // children the second wraps the content. Content of a type other than plain data is accepted
    // but not extracted.
    if (n == 1) {
        if (oid.equals(kDataOid)) log.LogInfo("This is a detached signature.");
    } else if (n == 2) {
        if (oid.equals(kDataOid)) {
            m_content.clear();
            log.LogInfo("This is an opaque signature.");
            std::unique_ptr<ClsXml> body(inner->getChild(1));
            std::unique_ptr<ClsXml> only(body && body->getNumChildren() == 1 ? body->getChild(0)
                                                                             : nullptr);
            // Content in one piece out of band is read as it lies.
            const bool onePiece = only && only->tagEquals("octets") &&
                                  only->hasAttrWithValue("src", "ext") &&
                                  only->getNumChildren() == 0;
            // Both branches of this condition give true for failure. Content that is inline or
            // split into pieces goes through accumulateBase64Content, while a single external
            // piece can be borrowed from the DER without a copy.
            if (onePiece ? !readOctetsContent(*only, outOfBand, m_content)
                         : body && !body->accumulateBase64Content(m_content, outOfBand)) {
                log.LogError("Failed to recover the signed content.");
                return false;
            }
            log.LogInfo("Recovered original content.");
            log.LogDataLong("OriginalContentLen", static_cast<int32_t>(m_content.getSize()));
        }
    } else {
        log.LogError("Unexpected ContentInfo..");
        StringBuffer xmlText;
        inner->getXml(xmlText);
        log.LogData("ContentInfoXml", xmlText.getString());
        return false;
    }

    // Certificates and CRLs are optional and stand before the signers, so the position is counted
    // from the end. With certificates but no CRLs there are 5 children, and the signers are child
    // 4.
    const int32_t last = sd->getNumChildren() - 1;
    std::unique_ptr<ClsXml> signers(sd->getChild(last));
    const int32_t numSigners = signers ? signers->getNumChildren() : 0;
    log.LogDataLong("numSigners", numSigners);
    for (int32_t i = 0; i < numSigners; ++i) {
        LogContextExitor sctx(log, "SignerInfo");
        std::unique_ptr<ClsXml> c(signers->getChild(i));
        auto si = std::make_unique<SignerInfo>();
        // A signer that doesn't load is left out, and the rest are still read.
        if (c && si->loadXml(*c, outOfBand, log, verbose)) m_signerInfos.push_back(std::move(si));
    }
    return true;
}

// Reads the content algorithm and the encrypted bytes first, then the recipients. Nothing is
// decrypted here; the record holds what a later decryption needs.
bool Pkcs7_EnvelopedData::loadXml(ClsXml& root, ExtPtrArray* outOfBand, LogBase& log,
                                  bool verbose) {
    LogContextExitor ctx(log, "Pkcs7_EnvelopedData");
    auto env = navigate(root, "contextSpecific|sequence|$");
    if (!env) {
        log.LogError("Failed to find XML path to EncryptedContentInfo");
        return false;
    }
    // The version and the set of recipients come before it, which makes the EncryptedContentInfo
    // child 2.
    std::unique_ptr<ClsXml> eci(env->getChild(2));
    if (!eci) {
        log.LogError("No EncryptedContentInfo found.");
        return false;
    }
    // Content type, algorithm and encrypted content must all be there, so an envelope whose
    // content is left out is refused.
    if (eci->getNumChildren() != 3) {
        log.LogError("EncryptedContentInfo not complete.");
        return false;
    }
    std::unique_ptr<ClsXml> alg(eci->getChild(1));
    if (!alg || !m_contentEncryptionAlg.loadXml(*alg, log, verbose)) {
        log.LogError("Invalid or unsupported AlgorithmIdentifier");
        return false;
    }
    std::unique_ptr<ClsXml> body(eci->getChild(2));
    if (!body) {
        log.LogError("Invalid EncryptedContentInfo");
        return false;
    }
    m_encryptedContent.clear();
    // The content comes in two forms. A primitive value has its bytes in the element itself; a
    // constructed one has octets children, whose bytes are joined in order in the branch below.
    // The buffer is cleared once, before both, because each piece is appended.
    if (body->tagEquals("octets") ||
        (body->tagEquals("contextSpecific") && body->getNumChildren() == 0)) {
        if (!readOctetsContent(*body, outOfBand, m_encryptedContent)) return false;
    } else if (body->tagEquals("contextSpecific")) {
        const int32_t k = body->getNumChildren();
        for (int32_t i = 0; i < k; ++i) {
            std::unique_ptr<ClsXml> part(body->getChild(i));
            if (part && part->tagEquals("octets") &&
                !readOctetsContent(*part, outOfBand, m_encryptedContent))
                return false;
        }
    } else {
        log.LogError("Unrecognized encrypted content ASN.1");
        return false;
    }

    // The recipients are the first set directly under the EnvelopedData, so the path doesn't
    // depend on their position.
    auto ris = navigate(root, "contextSpecific|sequence|set|$");
    if (!ris) {
        log.LogError("Failed to find XML path to RecipientInfos");
        return false;
    }
    const int32_t num = ris->getNumChildren();
    log.LogDataLong("numRecipients", num);
    // One incomplete recipient makes the result false, and Pkcs7::loadXml then discards the whole
    // object. The loop still runs to the end, so the log covers each recipient. An empty set
    // counts as complete.
    bool allComplete = true;
    for (int32_t i = 0; i < num; ++i) {
        LogContextExitor rctx(log, "RecipientInfo");
        std::unique_ptr<ClsXml> c(ris->getChild(i));
        bool complete = false;
        auto ri = std::make_unique<RecipientInfo>(c.get(), outOfBand, log, verbose, complete);
        if (complete)
            m_recipients.push_back(std::move(ri));
        else
            allComplete = false;
    }
    return allComplete;
}

bool Pkcs7_EncryptedData::loadXml(ClsXml& root, ExtPtrArray* outOfBand, const char* password,
                                  LogBase& log, bool verbose) {
    LogContextExitor ctx(log, "Pkcs7_EncryptedData");
    return loadEncryptedContentInfo(root, outOfBand, password, log, verbose);
}

// Unlike the enveloped form, this one decrypts while loading, so the result depends on the
// password as well as on the structure. Encrypted bytes live only in a local buffer; m_content
// receives the plaintext.
bool Pkcs7_EncryptedData::loadEncryptedContentInfo(ClsXml& root, ExtPtrArray* outOfBand,
                                                   const char* password, LogBase& log,
                                                   bool verbose) {
    m_content.clear();
    // The sequences lead from the EncryptedData to its EncryptedContentInfo and on to the
    // algorithm. Version and content type are not sequences, so the path passes over them.
    auto algXml = navigate(root, "contextSpecific|sequence|sequence|sequence|$");
    if (!algXml) {
        log.LogError("Failed to navigate to AlgorithmIdentifier in PKCS7 EncryptedData.");
        return false;
    }
    AlgorithmIdentifier alg;
    if (!alg.loadXml(*algXml, log, verbose)) return false;

    DataBuffer encrypted;
    // The encrypted bytes are either in an octets element inside the context tag or directly in
    // the context tag itself. The inner form is tried first, and the tag's own text is used only
    // when there are no octets.
    auto oct = navigate(root, "contextSpecific|sequence|sequence|contextSpecific|octets|$");
    XString b64;
    if (oct) {
        if (!readOctetsContent(*oct, outOfBand, encrypted)) {
            log.LogError("Failed to get encrypted data from PKCS7 EncryptedData");
            return false;
        }
    } else if (pathContent(root, "contextSpecific|sequence|sequence|contextSpecific|*", b64)) {
        appendBase64(b64.getUtf8(), static_cast<uint32_t>(b64.getSizeUtf8()), encrypted);
    } else {
        log.LogError("Failed to get encrypted data from PKCS7 EncryptedData");
        return false;
    }
    log.LogDataLong("numEncryptedBytes", static_cast<int32_t>(encrypted.getSize()));
    // A null password, which loadPkcs7DerTaking passes, is handed on as an empty string.
    return alg.passwordDecrypt(encrypted, m_content, password ? password : "", log);
}

// ---- Pkcs7 ----------------------------------------------------------------------

Pkcs7::Pkcs7() {
    // Both arrays are filled with buffers made by new, and owning them lets removeAllObjects in
    // clearContent delete them.
    m_certs.setOwnsItems(true);
    m_signedAttrs.setOwnsItems(true);
}

Pkcs7::~Pkcs7() {
    clear();
}

// The order matters: content may be a view into m_der, so it has to go before the bytes it points
// to are freed.
void Pkcs7::clear() {
    clearContent();
    m_der.freeData();
}

// Hands the stored DER to the caller and drops the parsed content first, since that may point into
// it. Only loadPkcs7DerTaking fills m_der, so after loadPkcs7Der there is nothing to hand over.
void Pkcs7::takeDer(DataBuffer& out) {
    clearContent();
    out.takeFrom(m_der);
}

// Leaves m_der alone on purpose. loadXml calls this in the middle of loadPkcs7DerTaking, when
// m_der is the input being read and the out-of-band buffers may be views of it; freeing it here
// would leave them dangling.
void Pkcs7::clearContent() {
    m_type = 0;
    m_data.reset();
    m_digested.reset();
    m_encrypted.reset();
    m_enveloped.reset();
    m_se.reset();
    m_signed.reset();
    m_certs.removeAllObjects();
    m_signedAttrs.removeAllObjects();
}

// Gives the plain or decrypted content, and null for the other types, signed data included. The
// pointer leads into this object and is good only until the next load or clear.
const DataBuffer* Pkcs7::getData() const {
    if (m_data) return &m_data->m_content;
    if (m_encrypted) return &m_encrypted->m_content;
    return nullptr;
}

// The index counts the certificates that were kept, in the order of the DER. The buffer still
// belongs to m_certs and goes away with the next load or clear.
const DataBuffer* Pkcs7::getCertificateDer(int32_t index) const {
    return dynamic_cast<DataBuffer*>(m_certs.elementAt(index));
}

// Tells the type from the first bytes without a full parse, and returns 0 when they aren't a
// PKCS#7 ContentInfo. A result other than 0 says nothing about whether the rest can be loaded.
int32_t Pkcs7::peekContentType(const DataBuffer& der) {
    // ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, ... }, the
    // types being 1.2.840.113549.1.7.1 to .6; the SEQUENCE may have an
    // indefinite length.
    static const uint8_t kPkcs7Arc[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};
    const uint8_t* p = der.getData();
    const uint32_t n = der.getSize();
    BerHeader h;
    // The outer item must be universal (class 0), constructed and tag 16, which is SEQUENCE.
    if (p == nullptr || n < 2 || p[0] == 0 || readBerHeader(p, n, h) != BerHeaderError::None ||
        h.itemClass != 0 || !h.constructed || h.tag != 16)
        return 0;
    const uint8_t* at = p + h.headerLength;
    DerItem oid;
    // The OID content must be nine bytes: the eight of the shared prefix and one for the type.
    // Checking the length before memcmp keeps the comparison and the read of the ninth byte inside
    // the item.
    if (!readDerItem(at, p + n, 0x06, oid) || oid.length != sizeof kPkcs7Arc + 1 ||
        std::memcmp(oid.content, kPkcs7Arc, sizeof kPkcs7Arc) != 0)
        return 0;
    // The last byte is the type itself: content ending in 07 02 gives 2, for 1.2.840.113549.1.7.2.
    // Values outside the known range give 0.
    const uint8_t type = oid.content[sizeof kPkcs7Arc];
    return type >= kData && type <= kEncryptedData ? type : 0;
}

// The caller keeps its buffer and may free it after the call, so large values are copied and not
// viewed. The lock is taken again in loadXml on the same thread, so it has to be re-entrant.
bool Pkcs7::loadPkcs7Der(const DataBuffer& der, const char* password, LogBase& log, bool verbose) {
    CritSecExitor lock(*this);
    clear();
    return loadDer(der, false, password, log, verbose);
}

// Moves the DER into m_der, which lives as long as the content, and can therefore let large values
// be views of it instead of copies. The caller's buffer is given up even if the load fails.
bool Pkcs7::loadPkcs7DerTaking(DataBuffer& der, LogBase& log, bool verbose) {
    CritSecExitor lock(*this);
    clear();
    m_der.takeFrom(der);
    return loadDer(m_der, true, nullptr, log, verbose);
}

// Converts the DER to XML with large values set aside in `outOfBand`, loads that, and for signed
// data goes back to the DER for the certificates and signed attributes. Pass viewLarge only if
// `der` outlives the loaded content.
bool Pkcs7::loadDer(const DataBuffer& der, bool viewLarge, const char* password, LogBase& log,
                    bool verbose) {
    const uint32_t start = platform::tickCountMs();
    ExtPtrArray outOfBand;
    outOfBand.setOwnsItems(true);
    StringBuffer xml;
    if (!derToXml(der, xml, &outOfBand, log, verbose, viewLarge)) {
        log.LogError("Failed to decode DER.");
        return false;
    }
    log.LogElapsedMs("DerParseTimeMs", start);
    const uint32_t t2 = platform::tickCountMs();
    const bool ok = loadXml(xml, &outOfBand, true, password, log, verbose);
    log.LogElapsedMs("Pkcs7XmlLoadTimeMs", t2);
    // The values are no longer needed: content has either copied the bytes or borrowed them from
    // the DER, not from these buffers. Emptying the array now frees them before the DER is decoded
    // a second time.
    outOfBand.removeAllObjects();
    if (ok && m_type == kSignedData) {
        LogContextExitor ctx(log, "ExtractCertsFromSignedData1");
        const uint32_t t3 = platform::tickCountMs();
        // Has to come after loadXml, which empties m_certs and m_signedAttrs. It reports nothing
        // back, so `ok` stays true even if no certificate could be read.
        extractCertsFromSignedData(der, log, verbose);
        log.LogElapsedMs("ExtractCertsTimeMs", t3);
    }
    return ok;
}

// Picks the content class by the OID that opens the ContentInfo and lets it load itself from the
// root. With clearInput the text is emptied as soon as it is parsed, so that text and tree don't
// both take up memory for the rest of the load.
bool Pkcs7::loadXml(StringBuffer& xmlText, ExtPtrArray* outOfBand, bool clearInput,
                    const char* password, LogBase& log, bool verbose) {
    CritSecExitor lock(*this);
    clearContent();
    ClsXml xml;
    const bool parsed = xml.LoadXml(xmlText.getString(), true);
    if (clearInput) xmlText.clear();
    LogContextExitor ctx(log, "Pkcs7_loadXml");
    if (!parsed || !xml.tagEquals("sequence")) {
        log.LogError("Expected PKCS7 to begin with a sequence tag.");
        return false;
    }
    std::unique_ptr<ClsXml> first(xml.getChild(0));
    if (!first || !first->tagEquals("oid")) {
        log.LogError("Expected oid tag for 1st child in PKCS7");
        return false;
    }
    StringBuffer oid(first->getContentOfCurrent());
    bool ok = false;
    if (oid.equals("1.2.840.113549.1.7.1")) {
        m_type = kData;
        m_data = std::make_unique<Pkcs7_Data>();
        ok = m_data->loadXml(xml, outOfBand, log, verbose);
    } else if (oid.equals("1.2.840.113549.1.7.2")) {
        m_type = kSignedData;
        m_signed = std::make_unique<Pkcs7_SignedData>();
        ok = m_signed->loadXml(xml, outOfBand, log, verbose);
    } else if (oid.equals("1.2.840.113549.1.7.3")) {
        m_type = kEnvelopedData;
        m_enveloped = std::make_unique<Pkcs7_EnvelopedData>();
        ok = m_enveloped->loadXml(xml, outOfBand, log, verbose);
    } else if (oid.equals("1.2.840.113549.1.7.4")) {
        m_type = kSignedAndEnveloped;
        m_se = std::make_unique<Pkcs7_SeData>();
    } else if (oid.equals("1.2.840.113549.1.7.5")) {
        m_type = kDigestedData;
        m_digested = std::make_unique<Pkcs7_DigestedData>();
    } else if (oid.equals("1.2.840.113549.1.7.6")) {
        m_type = kEncryptedData;
        m_encrypted = std::make_unique<Pkcs7_EncryptedData>();
        ok = m_encrypted->loadXml(xml, outOfBand, password, log, verbose);
    } else {
        log.LogData("UnexpectedOid", oid.getString());
    }
    // After a failure no half-loaded object remains: m_type is back to 0 and getData returns null.
    if (!ok) clearContent();
    return ok;
}

// Keeps, for each signer in the set, the bytes its signature covers. An entry is added even when
// there are no signed attributes, so entry i belongs to signer i of the DER set.
void Pkcs7::collectSignedAttrsDer(Asn1& signedData, LogBase& log) {
    Asn1* set = signedData.getChild(signedData.numChildren() - 1);
    const int32_t n = set ? set->numChildren() : 0;
    for (int32_t i = 0; i < n; ++i) {
        Asn1* si = set->getChild(i);
        auto* buf = new DataBuffer();
        // With signed attributes, child 3 is context tag 0, after version, issuer and serial, and
        // digest algorithm. Without them, child 3 is the signature algorithm, a universal
        // SEQUENCE, which the class and tag test turns away, leaving the entry empty.
        Asn1* attrs = si ? si->getChild(3) : nullptr;
        if (si && si->numChildren() >= 5 && attrs && attrs->numChildren() > 0 &&
            attrs->itemClass() == 2 && attrs->tag() == 0) {
            // What was signed is the attributes encoded as a universal SET.
            auto asSet = Asn1::newSet();
            bool ok = true;
            // Each attribute is encoded and decoded again, which gives the new set items of its
            // own, apart from the parsed tree. The first failure ends the loop through `ok`.
            for (int32_t k = 0; k < attrs->numChildren() && ok; ++k) {
                DataBuffer child;
                ok = attrs->getChild(k)->encodeDer(child, log);
                asSet->append(Asn1::decodeDerShallow(child.getData(), child.getSize(), log));
            }
            // Left empty, the entry fails the signature check it is kept for.
            if (!ok || !asSet->encodeDer(*buf, log)) buf->clear();
        }
        m_signedAttrs.appendPtr(buf);
    }
}

// Works on the DER and not on the XML, because certificates and attributes are needed as encoded
// bytes. Any mismatch in the structure just returns, leaving the lists as they are.
void Pkcs7::extractCertsFromSignedData(const DataBuffer& der, LogBase& log, bool verbose) {
    auto root = Asn1::decodeDer(der.getData(), der.getSize(), log);
    if (!root) return;
    Asn1* oid = root->getChild(0);
    StringBuffer oidText;
    if (!oid || !oid->getOidText(oidText) || !oidText.equals("1.2.840.113549.1.7.2")) return;
    Asn1* wrapper = root->getChild(1);
    Asn1* sd = wrapper ? wrapper->getChild(0) : nullptr;
    if (!sd || sd->numChildren() == 0) return;
    // Done before the certificates are looked for, so the attributes are kept even when the
    // message carries no certificates.
    collectSignedAttrsDer(*sd, log);
    // After version, digest algorithms and content, child 3 is the optional certificate set. If it
    // is absent, CRLs or the signers take its place, so class and tag have to be checked.
    Asn1* certs = sd->getChild(3);
    if (certs && certs->itemClass() == 2 && certs->tag() == 0 && certs->numChildren() > 0) {
        LogContextExitor ctx(log, "ExtractCertsFromSignedData2");
        log.LogDataLong("numCerts", certs->numChildren());
        for (int32_t i = 0; i < certs->numChildren(); ++i) {
            auto* buf = new DataBuffer();
            // m_certs owns only what is appended to it, so a buffer that is turned down, because
            // encoding failed or gave 40 bytes or fewer, must be deleted here.
            if (certs->getChild(i)->encodeDer(*buf, log) && buf->getSize() > 40)
                m_certs.appendPtr(buf);
            else
                delete buf;
        }
    }
}

} // namespace tessaro
