#pragma once

#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "pki/store/CertFields.h"

#include <memory>
#include <mutex>
#include <string>

namespace tessaro {

class LogBase;
class XString;

// The "certificate context" of the file-backed stores: the certificate's DER,
// where it was found, and its private key file when there is one. Shared
// (read-only) between the store and every MsCertificate found in it; the
// searched fields are read from the DER on first use.
class CertContext {
public:
    CertContext() = default;
    ~CertContext();
    CertContext(const CertContext&) = delete;
    CertContext& operator=(const CertContext&) = delete;

    std::vector<uint8_t> der;
    std::string keyPath;  // the key file ("key container"); empty without one
    std::string keyBytes; // its contents (wiped at destruction)
    bool keyNotExportable = false;
    bool machineStore = false;

    const CertFields& fields() const;

private:
    mutable std::once_flag m_once;
    mutable CertFields m_fields;
};

using CertContextPtr = std::shared_ptr<const CertContext>;

// One certificate context with its key-provider information, private-key
// export and chain validity.
class MsCertificate {
public:
    explicit MsCertificate(CertContextPtr context);
    virtual ~MsCertificate();

    MsCertificate(const MsCertificate&) = delete;
    MsCertificate& operator=(const MsCertificate&) = delete;

    // A context of our own over DER (no key); null when it is not a
    // certificate.
    [[nodiscard]] static std::unique_ptr<MsCertificate>
    createFromBinary(const void* der, uint32_t length, LogBase& log);
    [[nodiscard]] std::unique_ptr<MsCertificate> clone() const;
    const CertContextPtr& context() const { return m_context; }

    bool getDer(DataBuffer& out, LogBase* log) const;
    void setPrivateKeyDer(const void* bytes, uint32_t length);

    [[nodiscard]] bool loadKeyProvInfo(LogBase& log);
    bool getKeyContainerName(StringBuffer& out, LogBase& log);
    bool getCspName(StringBuffer& out, LogBase& log);
    bool isMachineKeyset(bool& out, LogBase& log);
    void logKeyProvider(LogBase& log);
    bool canAcquirePrivateKey(LogBase& log);
    bool checkPrivateKey(LogBase& log);
    // PKCS#1 DER of the private key (cleared first). `refused` is set when a
    // key exists but is marked as not exportable.
    [[nodiscard]] bool exportPrivateKey(DataBuffer& out, bool& refused, LogBase& log);

    // Chain results: the signature against an issuer found in the stores (or
    // itself when self-issued), and the validity period in UTC.
    bool isSignatureValid(LogBase& log);
    bool isExpired(LogBase& log);

    // ---- Context readers ----------------------------------------------------
    static void getIssuerX500(const CertContext* ctx, XString& out);
    static void getSubjectX500(const CertContext* ctx, XString& out);
    static void getSanEmail(const CertContext* ctx, XString& out);
    static void getKeyIds(const CertContext* ctx, DataBuffer& subjectKeyId,
                          DataBuffer& authorityKeyId);
    static void getSecureEmailUsage(const CertContext* ctx, bool& hasEku, bool& secureEmail);
    static void getSerialHex(const CertContext* ctx, XString& out);
    // Compared in UTC; a null or unreadable context is outside.
    static bool isOutsideValidity(const CertContext* ctx);

private:
    void computeValidity(LogBase& log);

    CertContextPtr m_context;
    DataBuffer m_privateKeyDer;
    bool m_provInfoLoaded = false;
    StringBuffer m_containerName;
    StringBuffer m_providerName;
    int m_providerType = 0;
    bool m_machineKeyset = false;
    bool m_silent = false;
    bool m_exchangeKey = true;
    bool m_validityComputed = false;
    bool m_signatureValid = false;
    bool m_notTimeValid = false;
};

// A private key file (PEM or DER; PKCS#1 or unencrypted PKCS#8) as PKCS#1
// RSAPrivateKey DER; false when it is neither.
[[nodiscard]] bool privateKeyFileToPkcs1(const std::string& bytes, DataBuffer& out, LogBase& log);

// The DER certificates of a file holding DER or one or more PEM blocks.
void certificatesFromFile(const std::string& bytes, std::vector<std::vector<uint8_t>>& out);

} // namespace tessaro
