#pragma once

#include "core/TessaroObject.h"
#include "core/text/DataBuffer.h"
#include "pki/asn1/Asn1.h"
#include "pki/x509/TessaroX509.h"

#include <memory>

namespace tessaro {

class CertContext;
class LogBase;
class MsCertificate;
class StringBuffer;
class XString;

// The working form of one X.509 certificate: the parsed certificate, its
// store context when it came from (or was made for) a store, and optionally
// the PKCS#1 DER of its RSA private key (wiped before every replacement and
// at destruction).
class Certificate : public TessaroObject {
public:
    Certificate();
    ~Certificate() override;

    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // ---- Factories (null on failure) ------------------------------------------
    [[nodiscard]] static std::unique_ptr<Certificate>
    createFromDer(const void* der, uint32_t length, LogBase& log, bool verbose);
    [[nodiscard]] static std::unique_ptr<Certificate> createFromDer(const DataBuffer& der,
                                                                    bool verbose, LogBase& log);
    [[nodiscard]] static std::unique_ptr<Certificate> createFromX509(TessaroX509& x509,
                                                                     LogBase& log, bool verbose);
    // Takes the context over; its private key is exported when it can be.
    [[nodiscard]] static std::unique_ptr<Certificate>
    createFromMsCertificate(std::unique_ptr<MsCertificate> ms, LogBase& log);
    // A store context straight from a store; null for none.
    [[nodiscard]] static std::unique_ptr<Certificate>
    createFromCertContext(std::shared_ptr<const CertContext> ctx, LogBase& log);
    [[nodiscard]] std::unique_ptr<Certificate> clone() const;

    // ---- Queries --------------------------------------------------------------
    bool getDer(DataBuffer& out, LogBase& log) const;
    const DataBuffer& der() const { return m_x509.derBuffer(); }
    TessaroX509& x509() { return m_x509; }
    // Hex serial, appended.
    bool getSerialNumber(XString& out, LogBase& log);
    bool getSerialNumber(StringBuffer& out);
    bool getIssuerDN(XString& out, LogBase& log);
    bool getSubjectDN(XString& out, LogBase& log);
    bool getIssuerDnValues(XString& out, LogBase& log);
    bool getSubjectDnValues(XString& out, LogBase& log);
    bool getSubjectDnValues(StringBuffer& out, LogBase& log);
    Asn1::Ptr getIssuerAsn(LogBase& log);
    // "CN", "C", "L", "O", "OU", "S" or "E" of the issuer.
    bool getIssuerPart(const char* part, XString& out, LogBase& log);
    bool getIssuerPart(const char* part, StringBuffer& out);
    bool getPublicKeyBits(DataBuffer& out, LogBase& log);
    bool getAuthorityKeyId(DataBuffer& out, LogBase& log);
    bool isSelfIssued(LogBase& log);

    // ---- Private key ----------------------------------------------------------
    bool hasPrivateKey() const { return m_privateKeyDer.getSize() > 0; }
    [[nodiscard]] bool copyPrivateKeyDer(DataBuffer& out) const;
    void setPrivateKeyDer(const void* bytes, uint32_t length);
    void setPrivateKeyDer(const DataBuffer& der) { setPrivateKeyDer(der.getData(), der.getSize()); }
    bool keyExportRefused() const { return m_keyExportRefused; }
    // The key (cleared first): the one held, else fetched from the store
    // context. `refused` tells that a key exists but may not leave its store.
    bool getPrivateKeyDer(DataBuffer& out, bool& refused, LogBase& log);
    // Whether a PKCS#1 RSA private key is this certificate's own: its
    // modulus and public exponent are the certificate's public key.
    bool isOwnKey(const DataBuffer& privateKeyDer, LogBase& log);
    [[nodiscard]] bool fetchPrivateKey(bool& refused, LogBase& log);

    // ---- Store context and checks ---------------------------------------------
    MsCertificate* getMsCertificate(LogBase& log);
    [[nodiscard]] bool ensureMsCertificate(LogBase& log);
    bool isExpired(LogBase& log);
    bool isSignatureValid(LogBase& log);
    // Checks this certificate's signature (RSA PKCS#1 v1.5 or ECDSA) with
    // the issuer's public key, with the digest the signature algorithm names.
    bool verifyCertSignature(Certificate& issuer, LogBase& log);

private:
    std::unique_ptr<MsCertificate> m_msCert;
    TessaroX509 m_x509;
    DataBuffer m_privateKeyDer;
    bool m_keyExportRefused = false;
};

} // namespace tessaro
