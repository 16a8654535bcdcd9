// Signing and decrypting with keys the certificate stores will not export.
// The key is read from the store's own key access and used only inside these
// calls, by the same signing and decryption code as exportable keys; it never
// reaches the caller.

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/XString.h"
#include "crypto/AlgorithmIds.h"
#include "pki/Certificate.h"
#include "pki/Pkcs7.h"
#include "pki/SystemCerts.h"
#include "pki/pkcs7/Pkcs7Records.h"
#include "pki/store/CertificateStore.h"
#include "pki/store/CryptoProvider.h"
#include "pki/store/MsCertificate.h"

namespace tessaro {

namespace {

// The PKCS#1 key of a store context (out cleared first); false without one.
bool contextKey(const CertContext* ctx, DataBuffer& out, LogBase& log) {
    // Wiping comes before any test, so a caller that reuses one buffer over several contexts never
    // carries the key of one certificate over to the next.
    out.secureClear();
    // A null context is caught before keyBytes is read, and an empty key counts as no key and
    // never reaches the parser.
    return ctx && !ctx->keyBytes.empty() && privateKeyFileToPkcs1(ctx->keyBytes, out, log);
}

// Opens the MY stores (current user first); the ones that do not open are
// left out.
std::vector<std::unique_ptr<CertificateStore>> openMyStores(bool userOnly, LogBase& log) {
    std::vector<std::unique_ptr<CertificateStore>> stores;
    if (auto s = CertificateStore::openCurrentUserMyStore(true, &log))
        stores.push_back(std::move(s));
    // With userOnly the result holds at most one store, otherwise at most two. The first element
    // is sure to be the current-user store only under userOnly: when both are asked for and the
    // first fails to open, the machine store moves to the front.
    if (!userOnly)
        if (auto s = CertificateStore::openLocalMachineMyStore(true, &log))
            stores.push_back(std::move(s));
    return stores;
}

// Tries each recipient against each open store and uses the first certificate whose key can be
// read. Recipients are the outer loop, so their order wins: with recipients A and B, a key for A
// in the machine store is taken before a key for B in the user store.
bool msDecryptMessage(const DataBuffer& der, DataBuffer& out, std::unique_ptr<Certificate>* certOut,
                      LogBase& log) {
    // Both outputs are reset before the first return, so a failed call cannot leave an earlier
    // certificate in certOut.
    out.clear();
    if (certOut) certOut->reset();
    auto stores = openMyStores(false, log);
    if (stores.empty()) {
        log.LogError("Failed to open Windows certificate stores.");
        return false;
    }
    Pkcs7 p7;
    LogNull quiet;
    if (!p7.loadPkcs7Der(der, quiet, false) || !p7.envelopedData()) {
        log.LogError("cryptoAPI decrypt failed (1)");
        return false;
    }
    for (auto& ri : p7.envelopedData()->m_recipients) {
        const char* serial = ri->m_issuerAndSerial.m_serialNumber.getString();
        const char* cn = ri->m_issuerAndSerial.m_issuerCN.getString();
        for (auto& store : stores) {
            auto ms = store->FindCertBySerialAndIssuerCN(serial, cn, quiet, false);
            DataBuffer key;
            // A missing certificate and one without a readable key are treated alike, because the
            // next store may still hold a usable entry for the same recipient.
            if (!ms || !contextKey(ms->context().get(), key, quiet)) continue;
            // The first key found decides the outcome: if it fails, the call ends and no other
            // recipient is tried. The key is wiped before the result is looked at, which covers
            // both paths.
            const bool ok = p7.unenvelopeWithKey(serial, cn, key, out, log, false);
            key.secureClear();
            if (!ok) {
                log.LogError("cryptoAPI decrypt failed (2)");
                return false;
            }
            if (certOut) *certOut = Certificate::createFromCertContext(ms->context(), quiet);
            return true;
        }
    }
    log.LogError("cryptoAPI decrypt failed (1)");
    return false;
}

// Narrower than msDecryptMessage: one recipient and one store. Each step that can fail logs its
// own text, whereas msDecryptMessage reports a bad message and a missing key with the same words.
bool msCryptMsgDecrypt(const DataBuffer& der, DataBuffer& out, LogBase& log) {
    out.clear();
    Pkcs7 p7;
    LogNull quiet;
    if (!p7.loadPkcs7Der(der, quiet, false)) {
        log.LogError("CryptMsgOpenToDecode failed.");
        return false;
    }
    Pkcs7_EnvelopedData* env = p7.envelopedData();
    if (!env) {
        log.LogError("Not a PKCS7 enveloped message.");
        return false;
    }
    // The front() call below needs a list that is not empty.
    if (env->m_recipients.empty()) {
        log.LogError("CryptMsgGetParam CMSG_RECIPIENT_INFO_PARAM failed.");
        return false;
    }
    // Only the first recipient, as the low-level message route does.
    RecipientInfo& ri = *env->m_recipients.front();
    auto stores = openMyStores(true, log);
    if (stores.empty()) {
        log.LogError("Failed to open current-user cert store.");
        return false;
    }
    const char* serial = ri.m_issuerAndSerial.m_serialNumber.getString();
    const char* cn = ri.m_issuerAndSerial.m_issuerCN.getString();
    auto ms = stores.front()->FindCertBySerialAndIssuerCN(serial, cn, quiet, false);
    if (!ms) {
        log.LogError("CertGetSubjectCertificateFromStore failed.");
        return false;
    }
    DataBuffer key;
    if (!contextKey(ms->context().get(), key, quiet)) {
        log.LogError("CertGetCertificateContextProperty failed.");
        return false;
    }
    const bool ok = p7.unenvelopeWithKey(serial, cn, key, out, log, false);
    key.secureClear();
    if (!ok) log.LogError("CryptMsgControl failed.");
    return ok;
}

} // namespace

// Finds the private key, puts it on a clone of the certificate and has createPkcs7Signature build
// the message from that clone. Without a key it fails before any signing starts, with out left
// empty.
bool msCryptoSignature(Certificate& cert, bool detached, SystemCerts& sysCerts, const void* data,
                       uint32_t length, int32_t hashId, DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "msCryptoSignature");
    log.LogDataLong("bDetached", detached ? 1 : 0);
    out.clear();
    MsCertificate* ms = cert.getMsCertificate(log);
    if (!ms) {
        log.LogError("Failed to get MsCertificate.");
        return false;
    }
    StringBuffer container, csp;
    ms->getKeyContainerName(container, log);
    ms->getCspName(csp, log);
    auto provider = acquireCspEitherKeyset(csp.getString(), container.getString(), false, log);
    StringBuffer hashName, hashOid;
    // For the log only.
    (void)hashIdToName(hashId, hashName);
    (void)hashIdToOid(hashId, hashOid);
    log.LogData("hashAlgorithmName", hashName.getString());
    log.LogData("hashAlgorithmOid", hashOid.getString());

    // The key from the certificate's own context, else from the MY store entry
    // of the same certificate.
    LogNull quiet;
    DataBuffer key;
    bool haveKey = contextKey(ms->context().get(), key, quiet);
    if (!haveKey) {
        StringBuffer serial, issuerCn;
        cert.getSerialNumber(serial);
        cert.getIssuerPart("CN", issuerCn);
        for (auto& store : openMyStores(false, log)) {
            auto found = store->FindCertBySerialAndIssuerCN(serial.getString(),
                                                            issuerCn.getString(), quiet, false);
            // The assignment inside the condition is intended: haveKey must still tell after the
            // loop whether a key was found. The key sits in its own buffer by then, so it outlives
            // the stores and the certificate found.
            if (found && (haveKey = contextKey(found->context().get(), key, quiet))) break;
        }
    }
    if (!haveKey) {
        log.LogError("Certificate does not have the associated private key.");
        return false;
    }
    XString dnValues;
    cert.getSubjectDnValues(dnValues, log);
    log.LogData("signingCert", dnValues.getUtf8());
    // The key goes onto a clone, so the caller's certificate object is not given it. The local
    // buffer is wiped at once, and the clone is dropped right after signing, before the result is
    // tested, so failure takes the same path.
    auto signer = cert.clone();
    signer->setPrivateKeyDer(key);
    key.secureClear();
    MemoryDataSource src;
    src.setData(static_cast<const unsigned char*>(data), length, false);
    const bool ok = createPkcs7Signature(src, detached, hashId, true, true, {signer.get()},
                                         sysCerts, out, log, false);
    signer.reset();
    if (!ok) return false;
    log.LogDataLong("pkcs7NumBytes", static_cast<int32_t>(out.getSize()));
    if (!detached) log.LogInfo("This is an opaque signature that includes the signed data.");
    return true;
}

// Runs the wide search first and the narrow one only when that fails. Only the first sets
// certUsed, so a true result reached through the second comes with a null certUsed, and callers
// have to allow for that.
bool msDecrypt1(const DataBuffer& pkcs7Der, DataBuffer& out, std::unique_ptr<Certificate>& certUsed,
                LogBase& log) {
    LogContextExitor ctx(log, "msDecrypt1");
    if (msDecryptMessage(pkcs7Der, out, &certUsed, log)) return true;
    out.clear();
    LogContextExitor low(log, "LowLevelMsCryptoAlternative");
    return msCryptMsgDecrypt(pkcs7Der, out, log);
}

} // namespace tessaro
