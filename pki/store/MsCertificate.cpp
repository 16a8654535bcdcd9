/*
 * Reads certificates and RSA keys from PEM or DER files and answers questions about one
 * certificate: its encoding, key provider, private key, signature and dates. A CertContext holds
 * the raw bytes and is shared by pointer; MsCertificate adds its own state, namely an optional key
 * set by the caller, the provider details and the validity results. The last two are filled on
 * first need by loadKeyProvInfo and computeValidity, each guarded by a flag. Key files pass
 * through privateKeyFileToPkcs1, both when a key is checked and when it is exported.
 */
#include "pki/store/MsCertificate.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/text/XString.h"
#include "pki/Certificate.h"
#include "pki/SystemCerts.h"
#include "pki/asn1/Asn1.h"
#include "platform/clock.h"

#include <algorithm>

namespace tessaro {

namespace {

// The base64 bodies of the PEM blocks with the given label ("" = any).
std::vector<std::string> pemBlocks(const std::string& text, const std::string& label) {
    // Each entry holds the decoded bytes of a block, not its base64 text. A block that does not
    // decode is left out and the scan goes on, while one without an END line of the same label
    // stops the scan and keeps what was found before it.
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        const size_t begin = text.find("-----BEGIN ", pos);
        if (begin == std::string::npos) break;
        // 11 is the length of "-----BEGIN "; the label runs from there to the next five dashes.
        const size_t labelEnd = text.find("-----", begin + 11);
        if (labelEnd == std::string::npos) break;
        const std::string name = text.substr(begin + 11, labelEnd - begin - 11);
        const std::string endMarker = "-----END " + name + "-----";
        const size_t end = text.find(endMarker, labelEnd + 5);
        if (end == std::string::npos) break;
        if (label.empty() || name == label) {
            const std::string body = text.substr(labelEnd + 5, end - labelEnd - 5);
            DataBuffer der;
            if (ContentCoding().decodeBase64(body.data(), static_cast<uint32_t>(body.size()), der))
                out.emplace_back(reinterpret_cast<const char*>(der.getData()), der.getSize());
            der.secureClear();
        }
        pos = end + endMarker.size();
    }
    return out;
}

} // namespace

// Adds to out without clearing it. Content without a BEGIN marker is taken whole as one entry,
// with no check that it is a certificate; an empty file adds nothing.
void certificatesFromFile(const std::string& bytes, std::vector<std::vector<uint8_t>>& out) {
    if (bytes.find("-----BEGIN ") == std::string::npos) {
        if (!bytes.empty()) out.emplace_back(bytes.begin(), bytes.end());
        return;
    }
    for (auto& b : pemBlocks(bytes, "CERTIFICATE"))
        out.emplace_back(b.begin(), b.end());
}

bool privateKeyFileToPkcs1(const std::string& bytes, DataBuffer& out, LogBase& log) {
    out.secureClear();
    std::string der = bytes;
    if (bytes.find("-----BEGIN ") != std::string::npos) {
        // Labels are compared whole, so an "ENCRYPTED PRIVATE KEY" or "EC PRIVATE KEY" block
        // matches neither call and the result is false. With several matching blocks the first is
        // used.
        std::vector<std::string> blocks = pemBlocks(bytes, "RSA PRIVATE KEY");
        if (blocks.empty()) blocks = pemBlocks(bytes, "PRIVATE KEY");
        if (blocks.empty()) return false;
        der = blocks.front();
    }
    Asn1::Ptr top = Asn1::decodeDer(reinterpret_cast<const uint8_t*>(der.data()),
                                    static_cast<uint32_t>(der.size()), log);
    std::fill(der.begin(), der.end(), '\0');
    if (!top || top->tag() != 16) return false;
    // PKCS#8: version, algorithm, OCTET STRING holding the PKCS#1 key.
    if (top->numChildren() == 3 && top->getChild(2)->tag() == 4) {
        const auto& inner = top->getChild(2)->content();
        return out.append(inner.data(), static_cast<uint32_t>(inner.size()));
    }
    // A PKCS#1 key has nine members: the version, modulus, two exponents, two primes, two CRT
    // exponents and the coefficient.
    if (top->numChildren() < 9) return false;
    LogNull quiet;
    return top->encodeDer(out, quiet);
}

// Runs when the last holder of the shared context lets go, so a clone keeps the key bytes in
// memory.
CertContext::~CertContext() {
    std::fill(keyBytes.begin(), keyBytes.end(), '\0');
}

// call_once lets several threads share one const context. The DER must be in place before the
// first call, since a later change to it would not be read.
const CertFields& CertContext::fields() const {
    std::call_once(m_once, [this] {
        LogNull quiet;
        readCertFields(der.data(), static_cast<uint32_t>(der.size()), m_fields, quiet);
    });
    return m_fields;
}

MsCertificate::MsCertificate(CertContextPtr context) : m_context(std::move(context)) {}

MsCertificate::~MsCertificate() {
    m_privateKeyDer.secureClear();
}

std::unique_ptr<MsCertificate> MsCertificate::createFromBinary(const void* der, uint32_t length,
                                                               LogBase& log) {
    auto ctx = std::make_shared<CertContext>();
    if (der && length) {
        const auto* p = static_cast<const uint8_t*>(der);
        ctx->der.assign(p, p + length);
    }
    if (!ctx->fields().parsed) {
        log.LogError("createFromBinary: the data is not a certificate.");
        return nullptr;
    }
    return std::make_unique<MsCertificate>(ctx);
}

// Shares the context but copies the caller-set key. Provider details and validity results are not
// carried over; the clone works them out again when asked.
std::unique_ptr<MsCertificate> MsCertificate::clone() const {
    auto c = std::make_unique<MsCertificate>(m_context);
    c->setPrivateKeyDer(m_privateKeyDer.getData(), m_privateKeyDer.getSize());
    return c;
}

// On failure out keeps its old content, as it is cleared only after both checks. The log may be
// null.
bool MsCertificate::getDer(DataBuffer& out, LogBase* log) const {
    if (!m_context) {
        if (log) log->LogError("Failed to get DER encoded certificate: no cert context found");
        return false;
    }
    if (m_context->der.empty()) {
        if (log)
            log->LogError("Failed to get DER encoded certificate: no encoded data found within "
                          "cert context");
        return false;
    }
    out.clear();
    return out.append(m_context->der.data(), static_cast<uint32_t>(m_context->der.size()));
}

// The old key is wiped before the new bytes are read, so they must not point into m_privateKeyDer.
// Null or zero length just removes the key.
void MsCertificate::setPrivateKeyDer(const void* bytes, uint32_t length) {
    m_privateKeyDer.secureClear();
    if (bytes && length) m_privateKeyDer.append(bytes, length);
}

// Success is remembered, failure is not. The container name is the key file's path, and the
// provider name is the one AcquireCSP records when none is given, so the two spellings must stay
// the same.
bool MsCertificate::loadKeyProvInfo(LogBase& log) {
    if (m_provInfoLoaded) return true;
    if (!m_context || m_context->keyPath.empty()) {
        log.LogError("CertGetCertificateContextProperty - CERT_KEY_PROV_INFO_PROP_ID failed.");
        return false;
    }
    m_provInfoLoaded = true;
    m_containerName.setString(m_context->keyPath.c_str());
    m_providerName.setString("Tessaro File Store Provider");
    m_providerType = 1;
    m_machineKeyset = m_context->machineStore;
    m_silent = true;
    m_exchangeKey = true;
    return true;
}

bool MsCertificate::getKeyContainerName(StringBuffer& out, LogBase& log) {
    out.clear();
    if (!loadKeyProvInfo(log)) return false;
    return out.appendSb(m_containerName);
}

bool MsCertificate::getCspName(StringBuffer& out, LogBase& log) {
    out.clear();
    if (!loadKeyProvInfo(log)) return false;
    return out.appendSb(m_providerName);
}

// Unlike the two name getters, this leaves out untouched on failure.
bool MsCertificate::isMachineKeyset(bool& out, LogBase& log) {
    if (!loadKeyProvInfo(log)) return false;
    out = m_machineKeyset;
    return true;
}

// Loads with a quiet log because a certificate without a key is an ordinary case here, not an
// error.
void MsCertificate::logKeyProvider(LogBase& log) {
    LogNull quiet;
    if (!loadKeyProvInfo(quiet)) {
        log.LogInfo("MsCertificate key provider info not available.");
        return;
    }
    LogContextExitor ctx(log, "CertKeyProvider");
    log.LogData("keyContainer", m_containerName.getString());
    log.LogData("cspName", m_providerName.getString());
    log.LogDataLong("providerType", m_providerType);
    log.LogData("keyset", m_machineKeyset ? "machine" : "user");
    log.LogData("silent", m_silent ? "yes" : "no");
    log.LogData("keyUsage", m_exchangeKey ? "key exchange" : "signature");
}

// Only tests that key bytes are present. A key file that does not decode passes here and fails in
// checkPrivateKey, which looks at the context's file alone and not at a key set by the caller.
bool MsCertificate::canAcquirePrivateKey(LogBase& log) {
    if (m_privateKeyDer.getSize() > 0) return true;
    return m_context && !m_context->keyBytes.empty();
}

bool MsCertificate::checkPrivateKey(LogBase& log) {
    LogContextExitor ctx(log, "checkPrivateKey");
    DataBuffer key;
    if (!m_context || m_context->keyBytes.empty() ||
        !privateKeyFileToPkcs1(m_context->keyBytes, key, log)) {
        log.LogError("Cannot acquire private key via CryptoAPI");
        return false;
    }
    // Only the success of the decoding counts, so the key is wiped at once.
    key.secureClear();
    if (loadKeyProvInfo(log)) {
        log.LogData("myCsp", m_providerName.getString());
        log.LogData("myKeyContainer", m_containerName.getString());
    }
    return true;
}

// A key set by the caller is returned first, whatever keyNotExportable says. For the context's key
// that mark is tested before decoding, so a refusal leaves out empty. A false result with refused
// unset means the key is missing or unreadable.
bool MsCertificate::exportPrivateKey(DataBuffer& out, bool& refused, LogBase& log) {
    out.secureClear();
    refused = false;
    if (m_privateKeyDer.getSize() > 0) return out.appendDb(m_privateKeyDer);
    if (!m_context) {
        log.LogError("No certificate context");
        return false;
    }
    (void)loadKeyProvInfo(log); // checked through keyBytes next
    if (m_context->keyBytes.empty()) {
        log.LogError("Failed to open key container for certificate.");
        return false;
    }
    LogContextExitor ctx(log, "GetPrivateKeyToDER");
    log.LogDataLong("bExchangeKey", m_exchangeKey ? 1 : 0);
    if (m_context->keyNotExportable) {
        log.LogError("Cannot access private key because when installed, it was not marked as "
                     "exportable.");
        log.LogError("Re-install the certificate and private key from a PFX.");
        log.LogError("Make sure to mark the key as exportable.");
        refused = true;
        return false;
    }
    if (!privateKeyFileToPkcs1(m_context->keyBytes, out, log)) {
        log.LogError("Failed to access private key.");
        return false;
    }
    return true;
}

// The early returns leave m_validityComputed false, so isSignatureValid answers false and the next
// call tries again. The signature result covers one link, from this certificate to its issuer.
void MsCertificate::computeValidity(LogBase& log) {
    log.LogInfo("Initializing certificate validity info...");
    if (!m_context || !m_context->fields().parsed) return;
    LogNull quiet;
    m_notTimeValid = isOutsideValidity(m_context.get());
    auto self = Certificate::createFromDer(
        m_context->der.data(), static_cast<uint32_t>(m_context->der.size()), quiet, false);
    if (!self) return;
    const CertFields& f = m_context->fields();
    // Equal names mean self-issued, so the certificate's own key must verify it. Otherwise the
    // second store search runs only if the first finds no issuer.
    if (f.issuerNameDer == f.subjectNameDer) {
        m_signatureValid = self->verifyCertSignature(*self, quiet);
    } else {
        SystemCerts stores;
        std::unique_ptr<Certificate> issuer =
            stores.FindIssuerByCommonNameAndAuthKeyId(*self, quiet, false);
        if (!issuer) issuer = stores.FindIssuerInMsCertStores(*self, quiet, false);
        m_signatureValid = issuer && self->verifyCertSignature(*issuer, quiet);
    }
    m_validityComputed = true;
}

bool MsCertificate::isSignatureValid(LogBase& log) {
    if (!m_validityComputed) computeValidity(log);
    return m_validityComputed && m_signatureValid;
}

bool MsCertificate::isExpired(LogBase& log) {
    // The dates alone: the signature half of computeValidity searches every
    // store (the system's CA bundle too), which a date check has no need of.
    if (m_validityComputed) return m_notTimeValid;
    // Without a readable certificate this is false, although isOutsideValidity alone gives true
    // for it. A certificate that is not yet valid counts as expired too.
    return m_context && m_context->fields().parsed && isOutsideValidity(m_context.get());
}

void MsCertificate::getIssuerX500(const CertContext* ctx, XString& out) {
    out.clear();
    if (ctx) out.appendUtf8(ctx->fields().issuerX500.c_str());
}

void MsCertificate::getSubjectX500(const CertContext* ctx, XString& out) {
    out.clear();
    if (ctx) out.appendUtf8(ctx->fields().subjectX500.c_str());
}

void MsCertificate::getSanEmail(const CertContext* ctx, XString& out) {
    out.clear();
    if (ctx) out.appendUtf8(ctx->fields().sanEmail.c_str());
}

void MsCertificate::getKeyIds(const CertContext* ctx, DataBuffer& ski, DataBuffer& aki) {
    ski.clear();
    aki.clear();
    if (!ctx) return;
    const CertFields& f = ctx->fields();
    if (!f.subjectKeyId.empty())
        ski.append(f.subjectKeyId.data(), static_cast<uint32_t>(f.subjectKeyId.size()));
    if (!f.authorityKeyId.empty())
        aki.append(f.authorityKeyId.data(), static_cast<uint32_t>(f.authorityKeyId.size()));
}

void MsCertificate::getSecureEmailUsage(const CertContext* ctx, bool& hasEku, bool& secureEmail) {
    hasEku = secureEmail = false;
    if (!ctx) return;
    hasEku = ctx->fields().hasExtendedKeyUsage;
    secureEmail = ctx->fields().secureEmailUsage;
}

void MsCertificate::getSerialHex(const CertContext* ctx, XString& out) {
    out.clear();
    if (ctx) out.appendUtf8(ctx->fields().serialHex.c_str());
}

// Both bounds are inclusive: a time equal to notBefore or notAfter is inside. They must be in the
// clock's FILETIME units for the comparison to hold.
bool MsCertificate::isOutsideValidity(const CertContext* ctx) {
    if (!ctx || !ctx->fields().parsed) return true;
    const uint64_t now = platform::getSystemTimeAsFileTime();
    return now > ctx->fields().notAfter || now < ctx->fields().notBefore;
}

} // namespace tessaro
