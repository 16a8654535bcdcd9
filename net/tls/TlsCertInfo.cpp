/*
 * Answers the TLS engine's questions about DER certificates and private keys, and runs the RSA and
 * signature operations that need them. The functions are independent and keep no state: each
 * parses its DER input anew, uses the key or profile it finds, and drops it on return. Where a
 * parse failure is an ordinary answer, as in the summary and the key type checks, a null log
 * swallows the details; elsewhere the caller's log receives them.
 */
#include "net/tls/TlsCertInfo.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "pki/ec/EcKey.h"
#include "pki/rsa/RsaKey.h"
#include "pki/rsa/RsaPss.h"
#include "pki/x509/CertProfile.h"
#include "pki/x509/DistinguishedName.h"
#include "pki/x509/TessaroX509.h"

namespace tessaro::tlscert {

void logCertSummary(const DataBuffer& der, const char* subjectTag, const char* serialTag,
                    const char* issuerTag, LogBase& log) {
    // The summary is for the log only: a certificate that does not parse
    // stays usable for whatever the caller does with its DER.
    LogNull quiet;
    TessaroX509 x509;
    if (!x509.loadDer(der, quiet, false)) return;
    XString s;
    // A null tag skips its field, and a field that cannot be read is left out without stopping the
    // others. The string is shared by all three, hence the clearing between them.
    if (subjectTag != nullptr && x509.getSubjectCN(s, quiet)) log.LogData(subjectTag, s.getUtf8());
    s.clear();
    if (serialTag != nullptr && x509.getSerialHex(s, quiet)) log.LogData(serialTag, s.getUtf8());
    s.clear();
    if (issuerTag != nullptr && x509.getIssuerCN(s, quiet)) log.LogData(issuerTag, s.getUtf8());
}

bool distinguishedNameText(const uint8_t* der, uint32_t length, StringBuffer& out, LogBase& log) {
    // Cleared first, so a name that fails to decode leaves no text from an earlier call.
    out.clear();
    DataBuffer buf;
    buf.append(der, length);
    DistinguishedName dn;
    XString text;
    if (!dn.loadDer(buf, log) || !dn.toText(text, log)) return false;
    return out.append(text.getUtf8());
}

bool rsaEncryptWithCert(const DataBuffer& certDer, const DataBuffer& secret, DataBuffer& out,
                        LogBase& log) {
    out.clear();
    TessaroX509 x509;
    if (!x509.loadDer(certDer, log, false)) return false;
    DataBuffer keyBits;
    // An empty key counts as a failure too, so the RSA parser is not given zero bytes.
    if (!x509.getPublicKeyBits(keyBits, log) || keyBits.getSize() == 0) {
        log.LogError("Failed to get public key from certificate.");
        return false;
    }
    RsaKey key;
    if (!rsaPublicKeyFromDer(keyBits, key, log)) {
        log.LogError("Failed to parse RSA DER key.");
        return false;
    }
    // PKCS#1 v1.5 block type 2, big-endian, exactly the modulus length.
    if (!rsaEncrypt(secret.getData(), secret.getSize(), nullptr, 0, 0, 1, key, 0, true, out, false,
                    log))
        return false;
    // The result is brought to exactly the modulus length, since a big-endian number may come out
    // shorter when its top bytes are zero. For a 2048-bit key k is 256, so a 255-byte result gets
    // one zero byte in front, which leaves its value unchanged. A result longer than k is refused.
    const uint32_t k = key.modulusByteLength();
    if (out.getSize() > k) return false;
    if (out.getSize() < k) {
        DataBuffer zeros;
        zeros.appendCharN(0, k - out.getSize());
        out.prepend(zeros.getData(), zeros.getSize());
    }
    return true;
}

bool rsaSignSsl(const DataBuffer& privateKeyDer, const uint8_t* hashes36, DataBuffer& out,
                LogBase& log) {
    out.clear();
    RsaKey key;
    if (!rsaPrivateKeyFromDer(privateKeyDer, key, log)) {
        log.LogError("Invalid RSA DER private key.");
        return false;
    }
    // The 36 bytes are a 16-byte MD5 followed by a 20-byte SHA-1, so hashes36 must point to at
    // least that many.
    return SignSslSig(hashes36, 36, key, out, log);
}

CertKeyKind certKeyKind(const DataBuffer& certDer) {
    LogNull quiet;
    CertProfile profile;
    // An unreadable certificate and an unknown algorithm both give Other, so the caller cannot
    // tell them apart from the result.
    if (!profile.load(certDer, quiet)) return CertKeyKind::Other;
    // This OID is rsaEncryption and the next is id-ecPublicKey. A certificate whose key is marked
    // RSASSA-PSS has another OID and therefore counts as Other.
    if (profile.keyAlgorithmOid == "1.2.840.113549.1.1.1") return CertKeyKind::Rsa;
    if (profile.keyAlgorithmOid == "1.2.840.10045.2.1") return CertKeyKind::Ec;
    return CertKeyKind::Other;
}

std::string certKeyTypeText(const DataBuffer& certDer) {
    LogNull quiet;
    CertProfile profile;
    if (!profile.load(certDer, quiet)) return "unreadable certificate";
    const std::string& oid = profile.keyAlgorithmOid;
    if (oid == "1.2.840.113549.1.1.1") {
        RsaKey key;
        // The algorithm is known even when the key bits do not parse, so the text still says RSA.
        if (!rsaPublicKeyFromDer(profile.keyBits, key, quiet)) return "RSA (unreadable key)";
        return "RSA " + std::to_string(key.modulusLength()) + " bits";
    }
    if (oid == "1.2.840.10045.2.1") {
        // A curve without a known name is shown by its parameter OID, so the log still identifies
        // it.
        const char* curve = ec::curveName(ec::curveFromOid(profile.keyParameterOid.c_str()));
        return std::string("EC ") + (*curve ? curve : profile.keyParameterOid.c_str());
    }
    // These algorithms are named from the OID alone, without parsing the key. One that is not
    // listed is returned as its OID.
    static const struct {
        const char* oid;
        const char* name;
    } kOthers[] = {{"1.3.101.112", "Ed25519"},
                   {"1.3.101.113", "Ed448"},
                   {"1.2.840.113549.1.1.10", "RSASSA-PSS"},
                   {"1.2.840.10040.4.1", "DSA"}};
    for (const auto& k : kOthers)
        if (oid == k.oid) return k.name;
    return oid;
}

bool verifyWithCert(const DataBuffer& certDer, sigcheck::SigKind kind, int32_t hashId,
                    const uint8_t* signedBytes, uint32_t signedLength, const uint8_t* sig,
                    uint32_t sigLength, LogBase& log) {
    CertProfile profile;
    if (!profile.load(certDer, log)) {
        log.LogError("Failed to read the server certificate's public key.");
        return false;
    }
    // The key's algorithm and parameters come from the certificate, while the signature kind and
    // hash come from the caller; the check receives both.
    return sigcheck::verifyWithKey(profile.keyAlgorithmOid.c_str(), profile.keyParameterOid.c_str(),
                                   profile.keyBits, kind, hashId, signedBytes, signedLength, sig,
                                   sigLength, log);
}

bool isRsaPrivateKey(const DataBuffer& privateKeyDer) {
    LogNull quiet;
    RsaKey key;
    // Parsing is the test itself. The null log keeps a key of another type from leaving an error
    // in the caller's log.
    return rsaPrivateKeyFromDer(privateKeyDer, key, quiet);
}

bool rsaSignDigest(const DataBuffer& privateKeyDer, sigcheck::SigKind kind, int32_t hashId,
                   const uint8_t* digest, uint32_t digestLength, DataBuffer& out, LogBase& log) {
    out.clear();
    RsaKey key;
    if (!rsaPrivateKeyFromDer(privateKeyDer, key, log)) {
        log.LogError("Invalid RSA DER private key.");
        return false;
    }
    // Any kind other than RsaPss is signed with PKCS#1 v1.5. The digest is passed on as it is, so
    // it must already be the output of the hash that hashId names.
    if (kind == sigcheck::SigKind::RsaPss)
        return rsaPssSign(key, hashId, digest, digestLength, out, log);
    return rsaSignPkcs1(key, hashId, digest, digestLength, out, log);
}

} // namespace tessaro::tlscert
