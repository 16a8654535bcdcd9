/*
 * Converts algorithm identifiers between decoded ASN.1 in XML form, ASN.1 objects and the cipher
 * ids and key lengths used for encryption, and decrypts data under PKCS #12 password schemes. The
 * OID decides everything: each step branches on it to know which of salt, iteration count, IV and
 * key length matter. For reading, an identifier is loaded from XML, then either decrypts with a
 * password or has its OID mapped to a cipher. For writing, one is filled from a cipher id and key
 * length, with a random IV where needed, and then encoded.
 */
#include "pki/AlgorithmIdentifier.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/TessaroRand.h"
#include "core/text/ContentCoding.h"
#include "core/text/XString.h"
#include "core/xml/ClsXml.h"
#include "pki/pkcs7/Pkcs12Kdf.h"

#include <cstdlib>
#include <cstring>

namespace tessaro {

namespace {

constexpr const char* kRc2Cbc = "1.2.840.113549.3.2";
constexpr const char* kRc4 = "1.2.840.113549.3.4";
constexpr const char* kPbePrefix = "1.2.840.113549.1.12.1";

// AES-CBC with 128, 192 and 256-bit keys, DES-CBC and triple DES CBC. Their parameters are nothing
// but the IV as an octet string, and the OID alone fixes the key length, so reading and writing
// can treat them alike.
bool isIvCipher(const StringBuffer& oid) {
    return oid.equals("2.16.840.1.101.3.4.1.2") || oid.equals("2.16.840.1.101.3.4.1.22") ||
           oid.equals("2.16.840.1.101.3.4.1.42") || oid.equals("1.3.14.3.2.7") ||
           oid.equals("1.2.840.113549.3.7");
}

void base64Into(const char* text, DataBuffer& out) {
    out.clear();
    if (text && *text)
        // Text past the decoder's limit leaves out empty, like no text.
        (void)ContentCoding().decodeBase64(text, static_cast<uint32_t>(std::strlen(text)), out);
}

bool pathText(ClsXml& xml, const char* path, XString& out) {
    LogNull quiet;
    return xml.evalPath(path, out, quiet);
}

// RC2 parameter versions and the effective key lengths they stand for.
struct Rc2Version {
    int32_t version;
    int32_t bits;
};
// Searched in both directions: by version when reading, by bits when writing. The version is not
// the key length: 160 stands for 40 bits and 58 for 128.
constexpr Rc2Version kRc2Versions[] = {{160, 40}, {52, 56}, {120, 64}, {58, 128}};

} // namespace

AlgorithmIdentifier::~AlgorithmIdentifier() {
    // The IV of a content key is not secret, but the record may be reused for
    // another message: leave nothing behind.
    m_iv.secureClear();
}

void AlgorithmIdentifier::clear() {
    m_oid.clear();
    m_salt.clear();
    m_iterationCount = 0;
    m_iv.secureClear();
    m_keyLength = 0;
}

void AlgorithmIdentifier::copyFrom(const AlgorithmIdentifier& o) {
    m_oid.setSb(o.m_oid);
    m_salt.copyFrom(o.m_salt);
    m_iterationCount = o.m_iterationCount;
    m_iv.copyFrom(o.m_iv);
    m_keyLength = o.m_keyLength;
}

// Stores the OID, then reads the parameters its algorithm takes. Fields which that algorithm does
// not set keep their earlier values, so an object being reused needs clear() first.
bool AlgorithmIdentifier::loadXml(ClsXml& xml, LogBase& log, bool verbose) {
    std::unique_ptr<ClsXml> first(xml.getChild(0));
    if (!xml.tagEquals("sequence") || !first) {
        log.LogError("Invalid XML for AlgorithmIdentifier");
        return false;
    }
    if (!first->tagEquals("oid")) {
        log.LogError("Invalid XML(2) for AlgorithmIdentifier");
        return false;
    }
    // Held in a pointer so that the log context opens only when verbose, yet lasts until the
    // method returns and encloses the later entries.
    std::unique_ptr<LogContextExitor> ctx;
    if (verbose) ctx = std::make_unique<LogContextExitor>(log, "AlgorithmIdentifier");
    m_oid.setString(first->getContentOfCurrent());
    if (verbose) log.LogData("oid", m_oid.getString());

    XString text;
    if (m_oid.equals(kRc2Cbc)) {
        log.LogInfo("RC2_CBC");
        if (pathText(xml, "sequence|octets|*", text)) base64Into(text.getUtf8(), m_iv);
        log.LogDataHex("IV", m_iv.getData(), m_iv.getSize());
        if (!pathText(xml, "sequence|int|*", text)) return false;
        // The integer's text is hexadecimal: "3A" is 58, which gives 128 bits, and "00A0" is 160,
        // which gives 40. A version outside the table fails the load, since no key length could be
        // derived from it.
        const long version = std::strtol(text.getUtf8(), nullptr, 16);
        for (const auto& v : kRc2Versions)
            if (v.version == version) {
                m_keyLength = v.bits;
                log.LogDataLong("KeyLength", m_keyLength);
                return true;
            }
        return false;
    }
    if (isIvCipher(m_oid)) {
        std::unique_ptr<ClsXml> iv(xml.getChild(1));
        // Emptied first, so an IV from an earlier load cannot pass for this one's when there is no
        // octets element.
        m_iv.clear();
        if (iv && iv->tagEquals("octets")) base64Into(iv->getContentOfCurrent(), m_iv);
        log.LogData("encryptionAlgorithmOid", m_oid.getString());
        log.LogDataHex("IV", m_iv.getData(), m_iv.getSize());
        return true;
    }
    if (m_oid.equals(kRc4)) {
        log.LogData("encryptionAlgorithmOid", m_oid.getString());
        return true;
    }
    if (m_oid.beginsWith(kPbePrefix)) {
        log.LogInfo("PBE encryption.");
        if (pathText(xml, "sequence|octets|*", text)) base64Into(text.getUtf8(), m_salt);
        log.LogDataHex("Salt", m_salt.getData(), m_salt.getSize());
        // Hexadecimal again: "0800" means 2048 iterations.
        if (pathText(xml, "sequence|int|*", text))
            m_iterationCount = static_cast<int32_t>(std::strtol(text.getUtf8(), nullptr, 16));
        log.LogDataLong("Iterations", m_iterationCount);
        return true;
    }
    // An OID of no known group still loads, with only the OID recorded. The refusal comes later,
    // when toAsn or passwordDecrypt finds no branch for it.
    return true;
}

// Builds a sequence of the OID and its parameters, or returns null on failure. RSA and RC4 take an
// explicit NULL as parameters. Not const, because the RC2 branch may have to create an IV.
Asn1::Ptr AlgorithmIdentifier::toAsn(LogBase& log) {
    Asn1::Ptr params;
    if (m_oid.equals("1.2.840.113549.1.1.1") || m_oid.equals(kRc4)) {
        params = Asn1::newNull();
    } else if (m_oid.equals(kRc2Cbc)) {
        int32_t version = 58;
        // From 256 bits up the version is the bit count itself; below that the table translates,
        // so 40 bits is written as 160.
        if (m_keyLength >= 256)
            version = m_keyLength;
        else
            for (const auto& v : kRc2Versions)
                if (v.bits == m_keyLength) version = v.version;
        // RC2 works on 8-byte blocks, so its IV must have 8 bytes. A replacement stays in m_iv,
        // and the content has to be encrypted with that value for the encoded identifier to match.
        if (m_iv.getSize() != 8) {
            m_iv.clear();
            if (!TessaroRand::randomBytes(8, m_iv)) {
                log.LogError("No random bytes for the RC2 IV");
                return nullptr;
            }
        }
        params = Asn1::newSequence();
        params->append(Asn1::newInteger(version));
        params->append(Asn1::newOctetString(m_iv.getData(), m_iv.getSize()));
    } else if (isIvCipher(m_oid)) {
        params = Asn1::newOctetString(m_iv.getData(), m_iv.getSize());
    } else if (m_oid.beginsWith(kPbePrefix)) {
        params = Asn1::newSequence();
        params->append(Asn1::newOctetString(m_salt.getData(), m_salt.getSize()));
        params->append(Asn1::newInteger(m_iterationCount));
    } else {
        log.LogError("Unrecognized encryption algorithm OID");
        log.LogData("oid", m_oid.getString());
        return nullptr;
    }
    auto seq = Asn1::newSequence();
    seq->append(Asn1::newOid(m_oid.getString()));
    seq->append(std::move(params));
    return seq;
}

void AlgorithmIdentifier::logParams(LogBase& log) const {
    LogContextExitor ctx(log, "AlgorithmIdentifier");
    log.LogData("oid", m_oid.getString());
    if (m_iterationCount) log.LogDataLong("numIterations", m_iterationCount);
    if (m_salt.getSize()) log.LogDataHex("salt", m_salt.getData(), m_salt.getSize());
    if (m_keyLength) log.LogDataLong("keyLengthInBits", m_keyLength);
    if (m_iv.getSize()) log.LogDataHex("iv", m_iv.getData(), m_iv.getSize());
}

// Looks up the exact OID, then derives key and IV from the password, salt and iteration count, so
// the identifier must have been loaded first. A null password counts as an empty one.
bool AlgorithmIdentifier::passwordDecrypt(const DataBuffer& encrypted, DataBuffer& out,
                                          const char* password, LogBase& log) const {
    struct Scheme {
        const char* oid;
        const char* cipher;
        int32_t bits;
        const char* failure;
    };
    // The triple DES sizes count the parity bits: three 64-bit keys make 192, two make 128.
    static const Scheme kSchemes[] = {
        {"1.2.840.113549.1.12.1.6", "rc2", 40, "PKCS12 decryption failed (SHA1 and 40-bit RC2)"},
        {"1.2.840.113549.1.12.1.1", "rc4", 128, "PKCS12 decryption failed (SHA1 and 128-bit RC4)"},
        {"1.2.840.113549.1.12.1.2", "rc4", 40, "PKCS12 decryption failed (SHA1 and 40-bit RC4)"},
        {"1.2.840.113549.1.12.1.3", "3des", 192,
         "PKCS12 decryption failed (SHA1 and 3 key triple DES)"},
        {"1.2.840.113549.1.12.1.4", "3des", 128,
         "PKCS12 decryption failed (SHA1 and 2 key triple DES)"},
        {"1.2.840.113549.1.12.1.5", "rc2", 128, "PKCS12 decryption failed (SHA1 and 128-bit RC2)"},
    };
    for (const auto& s : kSchemes) {
        if (!m_oid.equals(s.oid)) continue;
        XString pw;
        pw.setFromUtf8(password ? password : "");
        const bool ok = pkcs12PbeDecrypt(pw, "sha1", s.cipher, s.bits, m_salt, m_iterationCount,
                                         encrypted, out, log);
        // Wiped before the result is looked at, so the password copy is cleared on failure as well
        // as on success.
        pw.secureClear();
        if (!ok) log.LogError(s.failure);
        return ok;
    }
    log.LogError("Cannot password decrypt using this algorithm");
    log.LogData("oid", m_oid.getString());
    return false;
}

// The reverse of contentEncryptionAlgFor. AES and DES lengths follow from the OID, but one RC2 or
// RC4 OID serves many lengths, so there the caller's length is passed through. An unknown OID
// returns false and leaves both outputs untouched.
bool symmetricAlgForOid(const StringBuffer& oid, int32_t identifierKeyLength, int32_t& algorithmId,
                        int32_t& keyLengthBits) {
    if (oid.equals(kRc2Cbc)) {
        algorithmId = 8;
        keyLengthBits = identifierKeyLength;
    } else if (oid.equals("2.16.840.1.101.3.4.1.2")) {
        algorithmId = 2;
        keyLengthBits = 128;
    } else if (oid.equals("2.16.840.1.101.3.4.1.22")) {
        algorithmId = 2;
        keyLengthBits = 192;
    } else if (oid.equals("2.16.840.1.101.3.4.1.42")) {
        algorithmId = 2;
        keyLengthBits = 256;
    } else if (oid.equals("1.2.840.113549.3.7")) {
        algorithmId = 7;
        keyLengthBits = 192;
    } else if (oid.equals("1.3.14.3.2.7")) {
        algorithmId = 7;
        keyLengthBits = 40;
    } else if (oid.equals(kRc4)) {
        algorithmId = 9;
        keyLengthBits = identifierKeyLength;
    } else {
        return false;
    }
    return true;
}

// Clears the identifier, then fills in the OID, key length and a fresh IV. After a false return it
// may be empty or half filled and must not be used.
bool contentEncryptionAlgFor(int32_t algorithmId, int32_t keyLength, AlgorithmIdentifier& alg,
                             LogBase& log) {
    alg.clear();
    int32_t ivBytes = 0;
    switch (algorithmId) {
    case 2:
        // Lengths between the AES sizes go up to the next one: 160 becomes 192, and anything above
        // 192 becomes 256.
        if (keyLength <= 128) {
            alg.m_oid.setString("2.16.840.1.101.3.4.1.2");
            alg.m_keyLength = 128;
        } else if (keyLength > 192) {
            alg.m_oid.setString("2.16.840.1.101.3.4.1.42");
            alg.m_keyLength = 256;
        } else {
            alg.m_oid.setString("2.16.840.1.101.3.4.1.22");
            alg.m_keyLength = 192;
        }
        ivBytes = 16;
        break;
    case 7:
        // Id 7 covers both DES forms: 40 bits or less selects single DES, anything longer triple
        // DES, so 128 is recorded as 192.
        if (keyLength > 40) {
            alg.m_oid.setString("1.2.840.113549.3.7");
            alg.m_keyLength = 192;
        } else {
            alg.m_oid.setString("1.3.14.3.2.7");
            alg.m_keyLength = 40;
        }
        ivBytes = 8;
        break;
    case 8:
        alg.m_oid.setString(kRc2Cbc);
        // Kept as given; toAsn turns it into the RC2 version number.
        alg.m_keyLength = keyLength;
        ivBytes = 8;
        break;
    case 9:
        alg.m_oid.setString(kRc4);
        alg.m_keyLength = keyLength;
        break;
    default:
        log.LogError("Unsupported encryption algorithm for PKCS7.");
        log.LogDataLong("encryptionAlgId", algorithmId);
        return false;
    }
    // RC4 is a stream cipher without an IV, so ivBytes is still 0 and no random bytes are drawn.
    if (ivBytes && !TessaroRand::randomBytes(ivBytes, alg.m_iv)) {
        log.LogError("Failed to generate a random IV.");
        return false;
    }
    return true;
}

} // namespace tessaro
