/*
 * Ties together the parsed X.509 data of one certificate, an optional MsCertificate and an
 * optional private key in DER form. The factories load the X.509 part, and names, serial number
 * and public key are read from it. Expiry, signature validity and key export need the
 * MsCertificate, which ensureMsCertificate creates from the DER on first use. A key that was set
 * or exported is kept in m_privateKeyDer and reused, and temporary copies are cleared. Checking
 * one certificate against its issuer works on freshly loaded CertProfile objects instead.
 */
#include "pki/Certificate.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/DigestById.h"
#include "pki/rsa/RsaKey.h"
#include "pki/store/MsCertificate.h"
#include "pki/x509/CertProfile.h"
#include "pki/x509/SignatureCheck.h"

#include <cstring>
#include <string>

namespace tessaro {

Certificate::Certificate() = default;

Certificate::~Certificate() {
    m_privateKeyDer.secureClear();
}

std::unique_ptr<Certificate> Certificate::createFromDer(const void* der, uint32_t length,
                                                        LogBase& log, bool verbose) {
    auto c = std::make_unique<Certificate>();
    if (!c->m_x509.loadDerBytes(der, length, log, verbose)) return nullptr;
    return c;
}

std::unique_ptr<Certificate> Certificate::createFromDer(const DataBuffer& der, bool verbose,
                                                        LogBase& log) {
    return createFromDer(der.getData(), der.getSize(), log, verbose);
}

std::unique_ptr<Certificate> Certificate::createFromX509(TessaroX509& x509, LogBase& log,
                                                         bool verbose) {
    DataBuffer der;
    x509.getDer(der);
    return createFromDer(der.getData(), der.getSize(), log, verbose);
}

std::unique_ptr<Certificate> Certificate::createFromMsCertificate(std::unique_ptr<MsCertificate> ms,
                                                                  LogBase& log) {
    if (!ms) return nullptr;
    auto c = std::make_unique<Certificate>();
    DataBuffer der;
    // The DER is taken from ms before ms moves into the new object. This function owns ms from the
    // start, so on failure it is destroyed and the caller is left with neither object.
    if (!ms->getDer(der, &log) || !c->m_x509.loadDer(der, log, false)) return nullptr;
    c->m_msCert = std::move(ms);
    DataBuffer key;
    bool refused = false;
    LogNull quiet;
    // A certificate without an exportable key is still a certificate.
    if (c->m_msCert->exportPrivateKey(key, refused, quiet) && key.getSize() > 0)
        c->setPrivateKeyDer(key.getData(), key.getSize());
    else
        c->m_keyExportRefused = refused;
    key.secureClear();
    return c;
}

std::unique_ptr<Certificate>
Certificate::createFromCertContext(std::shared_ptr<const CertContext> ctx, LogBase& log) {
    if (!ctx) return nullptr;
    return createFromMsCertificate(std::make_unique<MsCertificate>(std::move(ctx)), log);
}

std::unique_ptr<Certificate> Certificate::clone() const {
    auto c = std::make_unique<Certificate>();
    if (m_msCert) c->m_msCert = m_msCert->clone();
    c->setPrivateKeyDer(m_privateKeyDer.getData(), m_privateKeyDer.getSize());
    c->m_keyExportRefused = m_keyExportRefused;
    LogNull quiet;
    // This DER already loaded once here; an empty one gives an empty copy.
    (void)c->m_x509.loadDer(m_x509.derBuffer(), quiet, false);
    return c;
}

bool Certificate::getDer(DataBuffer& out, LogBase& log) const {
    out.clear();
    out.appendDb(m_x509.derBuffer());
    return out.getSize() > 0;
}

bool Certificate::getSerialNumber(XString& out, LogBase& log) {
    return m_x509.getSerialNumber(out, log);
}

bool Certificate::getSerialNumber(StringBuffer& out) {
    out.clear();
    XString s;
    LogNull quiet;
    if (!m_x509.getSerialNumber(s, quiet)) return false;
    return out.append(s.getUtf8());
}

// The first flag of getDN picks the subject (true) or the issuer (false), the second the DN form
// (true) or the values form (false); this wrapper and the three after it cover the combinations.
bool Certificate::getIssuerDN(XString& out, LogBase& log) {
    return m_x509.getDN(false, true, out, log);
}
bool Certificate::getSubjectDN(XString& out, LogBase& log) {
    return m_x509.getDN(true, true, out, log);
}
bool Certificate::getIssuerDnValues(XString& out, LogBase& log) {
    return m_x509.getDN(false, false, out, log);
}
bool Certificate::getSubjectDnValues(XString& out, LogBase& log) {
    return m_x509.getDN(true, false, out, log);
}

bool Certificate::getSubjectDnValues(StringBuffer& out, LogBase& log) {
    out.clear();
    XString s;
    if (!getSubjectDnValues(s, log)) return false;
    return out.append(s.getUtf8());
}

Asn1::Ptr Certificate::getIssuerAsn(LogBase& log) {
    return m_x509.getDnAsn(false, log);
}

bool Certificate::getIssuerPart(const char* part, XString& out, LogBase& log) {
    out.clear();
    if (!part) return false;
    static const struct {
        const char* part;
        const char* oid;
    } parts[] = {{"CN", "2.5.4.3"},
                 {"C", "2.5.4.6"},
                 {"L", "2.5.4.7"},
                 {"O", "2.5.4.10"},
                 {"OU", "2.5.4.11"},
                 {"S", "2.5.4.8"},
                 {"E", "1.2.840.113549.1.9.1"}};
    for (const auto& p : parts)
        if (std::strcmp(part, p.part) == 0) return m_x509.getIssuerPart(p.oid, out, log);
    log.LogError("Unrecognized certificate issuer part");
    log.LogData("part", part);
    return false;
}

bool Certificate::getIssuerPart(const char* part, StringBuffer& out) {
    out.clear();
    XString s;
    LogNull quiet;
    if (!getIssuerPart(part, s, quiet)) return false;
    return out.append(s.getUtf8());
}

bool Certificate::getPublicKeyBits(DataBuffer& out, LogBase& log) {
    return m_x509.getPublicKeyBits(out, log);
}

bool Certificate::getAuthorityKeyId(DataBuffer& out, LogBase& log) {
    StringBuffer xml;
    if (!m_x509.getExtensionXml("2.5.29.35", xml, log, false)) return false;
    std::string text = xml.getString() ? xml.getString() : "";
    // Cuts the key identifier out of the XML text without parsing it. In <x><contextSpecific
    // tag="0">QUI=</contextSpecific></x> the text is cut at the closing tag, the second '>' ends
    // the inner opening tag, and the remaining QUI= decodes to the two bytes 41 42 hex. This
    // relies on exactly one element enclosing the first contextSpecific.
    const size_t cut = text.find("</contextSpecific>");
    if (cut != std::string::npos) text.resize(cut);
    const size_t first = text.find('>');
    const size_t second = first == std::string::npos ? first : text.find('>', first + 1);
    if (second == std::string::npos) return false;
    const std::string b64 = text.substr(second + 1);
    DataBuffer id;
    if (!ContentCoding().decodeBase64(b64.data(), static_cast<uint32_t>(b64.size()), id))
        return false;
    out.appendDb(id);
    return out.getSize() > 0;
}

// Compares names only and verifies no signature, so a certificate signed with another key under
// the same name counts as well.
bool Certificate::isSelfIssued(LogBase& log) {
    XString issuer, subject;
    m_x509.getDN(false, false, issuer, log);
    m_x509.getDN(true, false, subject, log);
    return issuer.equalsX(subject);
}

bool Certificate::copyPrivateKeyDer(DataBuffer& out) const {
    out.secureClear();
    out.appendDb(m_privateKeyDer);
    return out.getSize() > 0;
}

// A null pointer or zero length just removes the key. The old key is cleared first, so bytes must
// not point into this certificate's own key buffer.
void Certificate::setPrivateKeyDer(const void* bytes, uint32_t length) {
    m_privateKeyDer.secureClear();
    if (bytes && length) m_privateKeyDer.append(bytes, length);
}

// Later calls return at once with the existing object. On creation, a private key already held
// here is handed over, so that the new object has it too. False for a certificate without DER.
bool Certificate::ensureMsCertificate(LogBase& log) {
    if (m_msCert) return true;
    if (m_x509.derBuffer().getSize() == 0) return false;
    m_msCert = MsCertificate::createFromBinary(m_x509.derBuffer().getData(),
                                               m_x509.derBuffer().getSize(), log);
    if (!m_msCert) return false;
    if (m_privateKeyDer.getSize() > 0)
        m_msCert->setPrivateKeyDer(m_privateKeyDer.getData(), m_privateKeyDer.getSize());
    return true;
}

MsCertificate* Certificate::getMsCertificate(LogBase& log) {
    if (!ensureMsCertificate(log)) return nullptr;
    return m_msCert.get();
}

// Tries the cheapest source first: the key already held, then an export from the MsCertificate
// once checkPrivateKey has succeeded. An exported key is kept, so the next call needs no export.
// refused is set only by the export itself, so false with refused unset means failure for another
// reason.
bool Certificate::fetchPrivateKey(bool& refused, LogBase& log) {
    refused = false;
    if (m_privateKeyDer.getSize() > 0) return true;
    if (!ensureMsCertificate(log)) return false;
    if (!m_msCert->checkPrivateKey(log)) return false;
    DataBuffer key;
    const bool ok = m_msCert->exportPrivateKey(key, refused, log);
    if (ok) setPrivateKeyDer(key.getData(), key.getSize());
    key.secureClear();
    return ok;
}

bool Certificate::getPrivateKeyDer(DataBuffer& out, bool& refused, LogBase& log) {
    refused = false;
    out.secureClear();
    if (m_privateKeyDer.getSize() > 0) return out.appendDb(m_privateKeyDer);
    if (fetchPrivateKey(refused, log)) return out.appendDb(m_privateKeyDer);
    // Records the outcome of this latest attempt, so an earlier refusal is overwritten when the
    // key now fails for another reason.
    m_keyExportRefused = refused;
    return false;
}

// False can also mean that no MsCertificate could be created, so a caller that must tell the two
// apart calls ensureMsCertificate first, as the chain check does.
bool Certificate::isExpired(LogBase& log) {
    LogNull quiet;
    if (!ensureMsCertificate(quiet)) return false;
    return m_msCert->isExpired(quiet);
}

bool Certificate::isOwnKey(const DataBuffer& privateKeyDer, LogBase& log) {
    DataBuffer pub;
    RsaKey mine, theirs;
    LogNull quiet;
    if (!getPublicKeyBits(pub, quiet) || !rsaPublicKeyFromDer(pub, mine, quiet)) {
        log.LogError("The certificate holds no RSA public key.");
        return false;
    }
    if (!rsaPrivateKeyFromDer(privateKeyDer, theirs, quiet)) {
        log.LogError("The private key is not an RSA key.");
        return false;
    }
    // Modulus and public exponent must both agree, since two RSA keys can share one of them. The
    // private exponent is not looked at.
    return mp_cmp(&mine.n, &theirs.n) == MP_EQ && mp_cmp(&mine.e, &theirs.e) == MP_EQ;
}

bool Certificate::isSignatureValid(LogBase& log) {
    LogNull quiet;
    if (!ensureMsCertificate(quiet)) return false;
    return m_msCert->isSignatureValid(quiet);
}

// Answers only whether the issuer's key made this signature. Names, dates and CA status are not
// compared, which is why verifyCertChain matches the issuer name itself and leaves the other rules
// to checkCertPath.
bool Certificate::verifyCertSignature(Certificate& issuer, LogBase& log) {
    LogContextExitor ctx(log, "verifyCertSignature");
    CertProfile signer, self;
    if (issuer.der().getSize() == 0 || !signer.load(issuer.der(), log) ||
        signer.keyBits.getSize() == 0) {
        log.LogError("Failed to get issuer public key.");
        return false;
    }
    if (!self.load(der(), log)) {
        log.LogError("Failed to ASN decode certificate DER.");
        return false;
    }
    log.LogData("CertSignatureAlgorithmOid", self.signatureOid.c_str());
    if (self.signature.getSize() == 0) {
        log.LogError("Failed to get signature bytes.");
        return false;
    }
    // The key, its algorithm and its parameters come from the issuer; the signature, its algorithm
    // and the signed bytes come from this certificate. Swapping the two profiles would test the
    // wrong pair.
    return sigcheck::verifySignature(signer.keyAlgorithmOid.c_str(), signer.keyParameterOid.c_str(),
                                     signer.keyBits, self.signatureOid.c_str(), self.tbsDer,
                                     self.signature, log);
}

} // namespace tessaro
