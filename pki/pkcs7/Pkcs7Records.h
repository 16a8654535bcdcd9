#pragma once

#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "pki/AlgorithmIdentifier.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class ClsXml;
class LogBase;
class TessaroX509;

// Appends the bytes of an "octets" element: an out-of-band buffer when the
// element names one (src="ext"), else its base64 content. False only when the
// named buffer does not exist.
[[nodiscard]] bool readOctetsContent(ClsXml& xml, ExtPtrArray* outOfBand, DataBuffer& out);

// The issuer and serial number that name a recipient's certificate.
class IssuerAndSerialNumber {
public:
    IssuerAndSerialNumber() = default;
    virtual ~IssuerAndSerialNumber();

    [[nodiscard]] bool loadXml(ClsXml* xml, LogBase& log);

    StringBuffer m_serialNumber; // upper-case hex, even length
    StringBuffer m_issuerCN;
    StringBuffer m_issuerO;
    StringBuffer m_issuerC;
    StringBuffer m_issuerS;
    StringBuffer m_issuerL;
};

// One signer of signed data, as read from the message.
class SignerInfo : public TessaroObject {
public:
    SignerInfo() = default;
    ~SignerInfo() override;

    [[nodiscard]] bool loadXml(ClsXml& xml, ExtPtrArray* outOfBand, LogBase& log, bool verbose);
    // Opens the RSA signature with the public key (PKCS#1 RSAPublicKey DER)
    // and reads the DigestInfo inside.
    [[nodiscard]] bool decryptSignatureDigest(const DataBuffer& publicKeyDer,
                                              StringBuffer& digestOid, DataBuffer& digest,
                                              LogBase& log) const;

    XString m_serialNumber;
    XString m_issuerCN;
    XString m_digestAlgOid;
    XString m_contentType;
    XString m_signingTime;
    DataBuffer m_messageDigest;
    XString m_digestEncryptionAlgOid;
    DataBuffer m_encryptedDigest;
};

// One recipient of enveloped data.
class RecipientInfo : public TessaroObject {
public:
    RecipientInfo(ClsXml* xml, ExtPtrArray* outOfBand, LogBase& log, bool verbose, bool& complete);
    ~RecipientInfo() override;

    IssuerAndSerialNumber m_issuerAndSerial;
    AlgorithmIdentifier m_keyEncryptionAlg;
    DataBuffer m_encryptedKey;
};

// Ten settings that e-mail and crypt objects carry and copy along; nothing
// reads them.
class CryptoSettings2 {
public:
    CryptoSettings2() = default;
    virtual ~CryptoSettings2();
    void copyFrom(const CryptoSettings2& other);

    StringBuffer m_text1;
    StringBuffer m_text2;
    int32_t m_int1 = 0;
    int32_t m_int2 = 0;
    int32_t m_int3 = 0;
    int32_t m_int4 = 0;
    StringBuffer m_text3;
    int32_t m_int5 = 0;
    int32_t m_int6 = 0;
    StringBuffer m_text4;
};

// ---- Content objects ---------------------------------------------------------

class SystemCerts;
class DataSource;

class Pkcs7_Data {
public:
    virtual ~Pkcs7_Data();
    [[nodiscard]] bool loadXml(ClsXml& root, ExtPtrArray* outOfBand, LogBase& log, bool verbose);
    DataBuffer m_content;
};

class Pkcs7_SignedData {
public:
    Pkcs7_SignedData();
    virtual ~Pkcs7_SignedData();
    [[nodiscard]] bool loadXml(ClsXml& root, ExtPtrArray* outOfBand, LogBase& log, bool verbose);
    bool verifyOpaque(DataBuffer& out, ExtPtrArray& certs, ExtPtrArray& signedAttrs,
                      SystemCerts& sysCerts, LogBase& log, bool verbose);
    bool verifySignature(DataSource& source, ExtPtrArray& certs, ExtPtrArray& signedAttrs,
                         SystemCerts& sysCerts, LogBase& log, bool verbose);

    DataBuffer m_content;
    std::vector<std::unique_ptr<SignerInfo>> m_signerInfos;
    std::vector<std::unique_ptr<AlgorithmIdentifier>> m_digestAlgs;
    std::vector<std::unique_ptr<TessaroX509>> m_signerCerts;
    std::vector<std::unique_ptr<StringBuffer>> m_signingTimes;
    // Parallel to the signer certificates: whether each is valid now and
    // chains to a trusted root of a ROOT store.
    std::vector<bool> m_signerTrusted;
    // Every SignerInfo of the last verification verified.
    bool m_everySignerVerified = false;
};

class Pkcs7_EnvelopedData {
public:
    virtual ~Pkcs7_EnvelopedData();
    [[nodiscard]] bool loadXml(ClsXml& root, ExtPtrArray* outOfBand, LogBase& log, bool verbose);
    bool UnEnvelope3(SystemCerts& sysCerts, DataBuffer& out, DataBuffer& certDer,
                     bool& keyNotExportable, LogBase& log, bool verbose);
    [[nodiscard]] bool UnEnvelope2(const char* serialHex, const char* issuerCn,
                                   const DataBuffer& privateKeyDer, DataBuffer& out, LogBase& log,
                                   bool verbose);
    RecipientInfo* FindPrivateKeyFromSystemCerts(SystemCerts& sysCerts, DataBuffer& keyDer,
                                                 DataBuffer& certDer, bool& keyNotExportable,
                                                 LogBase& log, bool verbose);
    RecipientInfo* FindMatchingRecipientInfo(const char* serialHex, const char* issuerCn,
                                             LogBase& log);
    [[nodiscard]] bool decryptContent(const DataBuffer& contentKey, DataBuffer& out, LogBase& log);
    void logRecipientInfos(LogBase& log);

    std::vector<std::unique_ptr<RecipientInfo>> m_recipients;
    AlgorithmIdentifier m_contentEncryptionAlg;
    DataBuffer m_encryptedContent;

private:
    [[nodiscard]] bool openWithKey(RecipientInfo& ri, const DataBuffer& keyDer, const char* info,
                                   DataBuffer& out, LogBase& log);
};

class Pkcs7_EncryptedData {
public:
    virtual ~Pkcs7_EncryptedData();
    [[nodiscard]] bool loadXml(ClsXml& root, ExtPtrArray* outOfBand, const char* password,
                               LogBase& log, bool verbose);
    [[nodiscard]] bool loadEncryptedContentInfo(ClsXml& root, ExtPtrArray* outOfBand,
                                                const char* password, LogBase& log, bool verbose);
    DataBuffer m_content;
};

class Pkcs7_DigestedData {
public:
    virtual ~Pkcs7_DigestedData();
};

class Pkcs7_SeData {
public:
    virtual ~Pkcs7_SeData();
};

} // namespace tessaro
