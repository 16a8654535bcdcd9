#pragma once

#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/DataBuffer.h"
#include "pki/asn1/Asn1.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class Certificate;
class ClsXml;
class DataSource;
class LogBase;
class StringBuffer;
class SystemCerts;
class TessaroX509;
class Pkcs7_Data;
class Pkcs7_DigestedData;
class Pkcs7_EncryptedData;
class Pkcs7_EnvelopedData;
class Pkcs7_SeData;
class Pkcs7_SignedData;

// One PKCS#7 (CMS) ContentInfo: its content type and the content object of
// that type. Loaded from DER through the ASN.1 XML form; large OCTET STRINGs
// travel beside the XML text, not through it.
class Pkcs7 : public TessaroCritSec, public TessaroObject {
public:
    // Content type codes (the last arc of the content-type OID).
    static constexpr int32_t kData = 1;
    static constexpr int32_t kSignedData = 2;
    static constexpr int32_t kEnvelopedData = 3;
    static constexpr int32_t kSignedAndEnveloped = 4;
    static constexpr int32_t kDigestedData = 5;
    static constexpr int32_t kEncryptedData = 6;

    Pkcs7();
    ~Pkcs7() override;

    Pkcs7(const Pkcs7&) = delete;
    Pkcs7& operator=(const Pkcs7&) = delete;

    void clear();
    int32_t contentType() const { return m_type; }

    // The content type a ContentInfo's DER names (kData .. kEncryptedData),
    // read from its first bytes alone; 0 when they are no ContentInfo of
    // those types.
    static int32_t peekContentType(const DataBuffer& der);

    // Parses DER into the object; on false the object is empty. The password
    // decrypts password-encrypted data (null: the empty password).
    [[nodiscard]] bool loadPkcs7Der(const DataBuffer& der, const char* password, LogBase& log,
                                    bool verbose);
    bool loadPkcs7Der(const DataBuffer& der, LogBase& log, bool verbose) {
        return loadPkcs7Der(der, nullptr, log, verbose);
    }
    // loadPkcs7Der over DER whose storage the object takes (der is left
    // empty, whatever the outcome) and keeps while it is loaded: its large
    // contents are read in place rather than copied. takeDer gives the DER
    // back (and empties the object); clear drops it.
    [[nodiscard]] bool loadPkcs7DerTaking(DataBuffer& der, LogBase& log, bool verbose);
    void takeDer(DataBuffer& out);
    // The DER kept by loadPkcs7DerTaking (empty otherwise).
    const DataBuffer& der() const { return m_der; }
    [[nodiscard]] bool loadXml(StringBuffer& xml, ExtPtrArray* outOfBand, bool clearInput,
                               const char* password, LogBase& log, bool verbose);
    void extractCertsFromSignedData(const DataBuffer& der, LogBase& log, bool verbose);

    // ---- Content -----------------------------------------------------------
    // The bytes of data content or of decrypted password-encrypted data;
    // null for other types.
    const DataBuffer* getData() const;
    Pkcs7_SignedData* signedData() const { return m_signed.get(); }
    Pkcs7_EnvelopedData* envelopedData() const { return m_enveloped.get(); }
    int32_t numCertificates() const { return m_certs.getSize(); }
    // Borrowed DER of a certificate carried in signed data; null out of range.
    const DataBuffer* getCertificateDer(int32_t index) const;

    // ---- Signed data ---------------------------------------------------------
    bool verifyOpaque(DataBuffer& out, SystemCerts& sysCerts, LogBase& log, bool verbose);
    bool verifyDetached(DataSource& content, SystemCerts& sysCerts, LogBase& log, bool verbose);
    int32_t numSignerCerts() const;
    TessaroX509* getSignerCert(int32_t index) const;
    bool getSigningTime(int32_t index, StringBuffer& out) const;
    // Whether the verified signer's certificate chains to a root of a ROOT
    // store (an arithmetically valid signature may still be untrusted).
    bool isSignerTrusted(int32_t index) const;
    // The last verification had at least one signer, every signature
    // verified, and every signer's certificate is valid now and trusted.
    bool allSignaturesTrusted() const;

    // ---- Enveloped data ------------------------------------------------------
    [[nodiscard]] bool unenvelopeWithKey(const char* serialHex, const char* issuerCn,
                                         const DataBuffer& privateKeyDer, DataBuffer& out,
                                         LogBase& log, bool verbose);
    // Opens with the first recipient the stores have a key for; signed data
    // gives its verified content instead. keyNotExportable: a key was found
    // but its store will not hand it out.
    [[nodiscard]] bool unenvelope(SystemCerts& sysCerts, DataBuffer& out, DataBuffer& certDerOut,
                                  bool& keyNotExportable, LogBase& log, bool verbose);

private:
    void collectSignedAttrsDer(Asn1& signedData, LogBase& log);
    // Drops the loaded content, keeping the DER.
    void clearContent();
    [[nodiscard]] bool loadDer(const DataBuffer& der, bool viewLarge, const char* password,
                               LogBase& log, bool verbose);

    // The DER taken by loadPkcs7DerTaking. The content objects may borrow
    // from it: declared first, it goes last.
    DataBuffer m_der;
    int32_t m_type = 0;
    std::unique_ptr<Pkcs7_Data> m_data;
    std::unique_ptr<Pkcs7_DigestedData> m_digested;
    std::unique_ptr<Pkcs7_EncryptedData> m_encrypted;
    std::unique_ptr<Pkcs7_EnvelopedData> m_enveloped;
    std::unique_ptr<Pkcs7_SeData> m_se;
    std::unique_ptr<Pkcs7_SignedData> m_signed;
    ExtPtrArray m_certs;       // DataBuffer: certificate DER
    ExtPtrArray m_signedAttrs; // DataBuffer: signed attributes as a SET, per SignerInfo
};

// ---- Signed data ---------------------------------------------------------------

// The digest OID for the hash ids signatures may use (SHA-1, the SHA-2
// sizes, MD2, MD5); false and an empty out for any other id.
[[nodiscard]] bool hashIdToOid(int32_t hashId, StringBuffer& out);

// Signs the source's bytes with each certificate's RSA key; the DER of the
// ContentInfo goes to out. Opaque signatures carry the content.
[[nodiscard]] bool createPkcs7Signature(DataSource& source, bool detached, int32_t hashId,
                                        bool includeChain, bool includeRoot,
                                        const std::vector<Certificate*>& signers,
                                        SystemCerts& sysCerts, DataBuffer& out, LogBase& log,
                                        bool verbose);

// SEQUENCE { issuer Name, INTEGER serial } from the issuer's own Name DER.
Asn1::Ptr issuerAndSerialAsn(Certificate& cert, LogBase& log);
Asn1::Ptr buildSignedAttributes(const DataBuffer& contentDigest, int32_t hashId, Certificate& cert,
                                LogBase& log);
[[nodiscard]] std::unique_ptr<TessaroX509>
findSignerCertificate(const char* issuerCn, const char* serialHex, ExtPtrArray& certs,
                      SystemCerts& sysCerts, LogBase& log, bool verbose);
void signingTimeFromAttributes(const DataBuffer& attrsDer, StringBuffer& out);

// ---- Enveloped data --------------------------------------------------------------

// Encrypts the source under a fresh content key and wraps that key for each
// recipient. The cipher follows the facade's numbering (2 AES, 7 DES family,
// 8 RC2, 9 ARC4) with the requested key length.
[[nodiscard]] bool createPkcs7Enveloped(DataSource& source, int32_t algorithmId,
                                        int32_t keyLengthBits,
                                        const std::vector<Certificate*>& recipients,
                                        SystemCerts& stores, DataBuffer& out, LogBase& log,
                                        bool verbose);
Asn1::Ptr buildRecipientInfo(const DataBuffer& contentKey,
                             const std::vector<Certificate*>& recipients, LogBase& log,
                             bool verbose);

// ---- Store key routes --------------------------------------------------------------
// For keys the store will not export: the signing and decryption run inside
// the store's own key access, the key never handed to the caller.

[[nodiscard]] bool msCryptoSignature(Certificate& cert, bool detached, SystemCerts& sysCerts,
                                     const void* data, uint32_t length, int32_t hashId,
                                     DataBuffer& out, LogBase& log);
// Decrypts enveloped data with the keys of the MY stores. On success
// `certUsed` receives the recipient certificate.
[[nodiscard]] bool msDecrypt1(const DataBuffer& pkcs7Der, DataBuffer& out,
                              std::unique_ptr<Certificate>& certUsed, LogBase& log);

} // namespace tessaro
