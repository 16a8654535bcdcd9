/*
 * Keeps the settings of a general encryption facade and runs whole-buffer encryption and
 * decryption with them. The setters store values; encryptWithParams and decryptWithParams then
 * choose a route by m_algorithmId: a plain copy, a symmetric cipher object prepared by configure,
 * a PKCS#7 envelope for certificates, or a password-based scheme. Settings must therefore be in
 * place before the call. A null result means failure, while an empty buffer is a valid result.
 * Routes that reach a cipher also update m_internalName and m_certText, which describe the latest
 * operation.
 */
#include "cryptfacade/ClsCrypt.h"

#include "core/log/LogBase.h"
#include "core/os/TessaroRand.h"
#include "core/stream/MemoryDataSource.h"
#include "cryptfacade/Pkcs5.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/Hmac.h"
#include "crypto/cipher/Blowfish.h"
#include "crypto/cipher/Blowfish2.h"
#include "crypto/cipher/Rijndael.h"
#include "crypto/cipher/TessaroDes.h"
#include "crypto/cipher/TessaroRc2.h"
#include "crypto/cipher/TwoFish.h"
#include "crypto/modes/TessaroArc4.h"
#include "pki/AlgorithmIdentifier.h"
#include "pki/Certificate.h"
#include "pki/ClsCert.h"
#include "pki/Pkcs7.h"
#include "pki/SystemCerts.h"

namespace tessaro {

namespace {
// The longest IV that is kept, equal to the largest size blockSize() returns; setIvBytes cuts
// longer input to it.
constexpr uint32_t kMaxIv = 16;

// Returns null when the append fails, so callers can pass the result on under the same
// null-means-failure rule as the cipher routes.
std::unique_ptr<DataBuffer> copyOf(const DataBuffer& in) {
    auto out = std::make_unique<DataBuffer>();
    if (!out->append(in.getData(), in.getSize())) return nullptr;
    return out;
}
} // namespace

ClsCrypt::ClsCrypt() : m_algorithmName("aes"), m_pbesAlgorithm("des") {
    m_charset.setByName("ansi");
    setInternalName(m_algorithmId);
}

ClsCrypt::~ClsCrypt() {
    // Secrets are overwritten before their buffers are released, and so is the chaining state left
    // by chunked work. m_decChain is a plain array, hence the separate wipe by its size.
    m_secretKey.secureClear();
    m_iv.secureClear();
    m_hmacKey.secureClear();
    m_privateKeyDer.secureClear();
    m_password.secureClear();
    m_encChain.secureClear();
    m_carry.secureClear();
    cipher::wipe(m_decChain, sizeof m_decChain);
}

// ---- Settings ---------------------------------------------------------------

void ClsCrypt::setCryptAlgorithm(const char* name) {
    CritSecExitor lock(*this);
    m_algorithmName.setString(name ? name : "");
    // Spelling variants are folded before the lookup: " RC-2 " becomes "rc2". The dashes go first,
    // so blanks next to an outer dash are trimmed as well.
    m_algorithmName.removeChar('-');
    m_algorithmName.trimWhitespace();
    m_algorithmName.toLowerCase();
    m_algorithmId = cryptAlgNameToId(m_algorithmName.getString());
}

void ClsCrypt::setHashAlgorithm(const char* name) {
    CritSecExitor lock(*this);
    m_hashId = hashAlgNameToId(name ? name : "");
}

void ClsCrypt::getHashAlgorithm(StringBuffer& out) const {
    (void)hashIdToName(m_hashId, out); // an unknown id reads as "sha1", as it hashes
}

void ClsCrypt::setSecretKey(const DataBuffer& key) {
    setSecretKeyBytes(key.getData(), key.getSize());
}

void ClsCrypt::setSecretKeyBytes(const void* bytes, uint32_t n) {
    CritSecExitor lock(*this);
    // The old key is wiped before the new one is stored. Null bytes or a zero length leave the key
    // empty, which encryptWithParams refuses for the symmetric ciphers.
    m_secretKey.secureClear();
    if (bytes && n) m_secretKey.append(bytes, n);
}

void ClsCrypt::setIv(const DataBuffer& iv) {
    setIvBytes(iv.getData(), iv.getSize());
}

void ClsCrypt::setIvBytes(const void* bytes, uint32_t n) {
    CritSecExitor lock(*this);
    m_iv.secureClear();
    // Only the first 16 bytes count: a 20-byte IV loses its last 4.
    if (bytes && n) m_iv.append(bytes, n < kMaxIv ? n : kMaxIv);
    // Records that an IV was given, even an empty one. From here on configure hands m_iv to the
    // ciphers that take an IV instead of leaving them their default.
    m_ivSet = true;
}

void ClsCrypt::getIv(DataBuffer& out) const {
    // The output is cleared even when no IV was set, so an empty result covers that case.
    out.clear();
    if (m_ivSet) out.append(m_iv.getData(), m_iv.getSize());
}

void ClsCrypt::setPassword(const XString& password) {
    CritSecExitor lock(*this);
    m_password.secureClear();
    m_password.copyFromX(password);
}

void ClsCrypt::setCharset(const char* name) {
    CritSecExitor lock(*this);
    m_charset.setByName(name);
}

void ClsCrypt::getCharset(StringBuffer& out) const {
    // Appends to the caller's buffer without clearing it, unlike getIv; text already there stays
    // in front of the name.
    out.append(m_charset.getName());
}

void ClsCrypt::setSalt(const DataBuffer& salt) {
    m_salt.clear();
    m_salt.append(salt.getData(), salt.getSize());
}

void ClsCrypt::addEncryptCert(std::unique_ptr<Certificate> cert) {
    // Takes ownership and ignores null, so encryptPki can use the entries without checking them.
    // Order matters a little: the subject of the first certificate is the one reported in
    // m_certText.
    if (cert) m_encryptCerts.push_back(std::move(cert));
}

void ClsCrypt::clearEncryptCerts() {
    m_encryptCerts.clear();
}

void ClsCrypt::setDecryptCert(std::unique_ptr<Certificate> cert) {
    // Passing null removes the certificate, which sends decryptPki back to searching the installed
    // ones.
    m_decryptCert = std::move(cert);
}

void ClsCrypt::setPrivateKeyDer(const DataBuffer& der) {
    // decryptPki reads this key only when a decrypt certificate is set too; without one it
    // searches the system and leaves these bytes unused.
    m_privateKeyDer.secureClear();
    m_privateKeyDer.append(der.getData(), der.getSize());
}

void ClsCrypt::SetHmacKeyBytes(const DataBuffer& key) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log(), "SetHmacKeyBytes");
    m_hmacKey.secureClear();
    m_hmacKey.append(key.getData(), key.getSize());
}

bool ClsCrypt::HmacBytes(const DataBuffer& data, DataBuffer& out) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log(), "HmacBytes");
    hmacDigest(data.getData(), data.getSize(), m_hmacKey.getData(), m_hmacKey.getSize(), m_hashId,
               out);
    return true;
}

// ---- Names and sizes ----------------------------------------------------------

int32_t ClsCrypt::blockSize() const {
    // Sizes are in bytes. ARC4 is a stream cipher and needs no grouping, so its unit is 1; an id
    // without a symmetric cipher gives 0, which a caller must not divide by.
    switch (m_algorithmId) {
    case kAlgAes:
    case kAlgTwofish:
        return 16;
    case kAlgBlowfishOld:
    case kAlgBlowfish:
    case kAlgDes:
    case kAlgRc2:
        return 8;
    case kAlgArc4:
        return 1;
    default:
        return 0;
    }
}

uint32_t ClsCrypt::carryUnit() const {
    // The older Blowfish takes its unit from its own padding constant instead of the cipher block
    // of 8; the other algorithms use their block size.
    return m_algorithmId == kAlgBlowfishOld ? uint32_t(Blowfish::kPadBlock) : uint32_t(blockSize());
}

const char* ClsCrypt::algorithmLogName(int32_t id, bool chunked) const {
    switch (id) {
    case kAlgPki:
        return "pki";
    case kAlgAes:
        return "aes";
    case kAlgBlowfishOld:
        return "blowfishOld";
    case kAlgTwofish:
        return "twofish";
    case kAlgNone:
        return "none";
    case kAlgBlowfish:
        return "blowfish";
    case kAlgDes:
        // One id covers both DES variants and the key length tells them apart: 192 logs "3des" and
        // 64 logs "des". A chunked operation logs "des" for either.
        return !chunked && m_keyLength > 64 ? "3des" : "des";
    case kAlgRc2:
        return "rc2";
    case kAlgArc4:
        return "arc4";
    case kAlgPbes1:
        return "pbes1";
    case kAlgPbes2:
        return "pbes2";
    default:
        return "";
    }
}

// These names differ from the logged ones: AES is "rijndael" here, the older Blowfish is
// "blowfish" and the newer one "blowfish2". An unknown id returns early and keeps the previous
// name.
void ClsCrypt::setInternalName(int32_t id) {
    const char* name = nullptr;
    switch (id) {
    case kAlgPki:
        name = "pki";
        break;
    case kAlgAes:
        name = "rijndael";
        break;
    case kAlgBlowfishOld:
        name = "blowfish";
        break;
    case kAlgTwofish:
        name = "twofish";
        break;
    case kAlgBlowfish:
        name = "blowfish2";
        break;
    case kAlgDes:
        name = "des";
        break;
    case kAlgRc2:
        name = "rc2";
        break;
    case kAlgArc4:
        name = "arc4";
        break;
    case kAlgPbes1:
        name = "pbes1";
        break;
    case kAlgPbes2:
        name = "pbes2";
        break;
    default:
        return;
    }
    m_internalName.setString(name);
}

// ---- Cipher set-up -------------------------------------------------------------

void ClsCrypt::applyMode(CryptoPtr& holder, int32_t id) {
    // Only the newer Blowfish and DES have a CFB branch. For AES, Twofish and RC2 any mode other
    // than ECB, CFB included, selects CBC. The holder must contain the cipher that id names.
    switch (id) {
    case kAlgAes:
        if (m_cipherMode == kModeEcb)
            holder.getRijndael()->setEcbMode();
        else
            holder.getRijndael()->setCbcMode();
        break;
    case kAlgTwofish:
        if (m_cipherMode == kModeEcb)
            holder.getTwoFish()->setEcbMode();
        else
            holder.getTwoFish()->setCbcMode();
        break;
    case kAlgBlowfish:
        if (m_cipherMode == kModeEcb)
            holder.getBlowfish2()->setEcbMode();
        else if (m_cipherMode == kModeCfb)
            holder.getBlowfish2()->setCfbMode();
        else
            holder.getBlowfish2()->setCbcMode();
        break;
    case kAlgDes:
        holder.getDes()->setMode(m_cipherMode == kModeEcb   ? TessaroDes::kModeEcb
                                 : m_cipherMode == kModeCfb ? TessaroDes::kModeCfb
                                                            : TessaroDes::kModeCbc);
        break;
    case kAlgRc2:
        if (m_cipherMode == kModeEcb)
            holder.getRc2()->setEcbMode();
        else
            holder.getRc2()->setCbcMode();
        break;
    default:
        // The older Blowfish has ECB only and ARC4 no modes.
        break;
    }
}

// Copies the facade's settings into the holder's cipher object, sets the mode, and marks the
// holder as configured for id. An IV is passed only if one was set; otherwise the cipher keeps its
// default. False comes back only for an id without a symmetric cipher, before the holder is marked
// or m_certText and the internal name change.
bool ClsCrypt::configure(CryptoPtr& holder, int32_t id, bool logAlg, bool chunked, LogBase& log) {
    switch (id) {
    case kAlgAes: {
        Rijndael* c = holder.getRijndael();
        c->setKeyLength(m_keyLength);
        c->setKey(m_secretKey);
        if (m_ivSet) c->setIv(m_iv);
        c->setPaddingScheme(m_paddingScheme);
        break;
    }
    case kAlgBlowfishOld: {
        Blowfish* c = holder.getBlowfish();
        c->setKeyLength(m_keyLength);
        c->setKey(m_secretKey);
        c->setPaddingScheme(m_paddingScheme);
        break;
    }
    case kAlgTwofish: {
        TwoFish* c = holder.getTwoFish();
        c->setKeyLength(m_keyLength);
        c->setKey(m_secretKey);
        // Without an IV of its own, Twofish keeps its built-in default.
        if (m_ivSet) c->setIv(m_iv);
        c->setPaddingScheme(m_paddingScheme);
        break;
    }
    case kAlgBlowfish: {
        Blowfish2* c = holder.getBlowfish2();
        c->setKeyLength(m_keyLength);
        c->setKey(m_secretKey);
        if (m_ivSet) c->setIv(m_iv);
        c->setPaddingScheme(m_paddingScheme);
        break;
    }
    case kAlgDes: {
        TessaroDes* c = holder.getDes();
        // The length is passed in bits, and the log goes along because setting a DES key can
        // report problems of its own.
        c->setKey(m_secretKey, m_keyLength, log);
        if (m_ivSet) c->setIv(m_iv);
        c->setPaddingScheme(m_paddingScheme);
        break;
    }
    case kAlgRc2: {
        TessaroRc2* c = holder.getRc2();
        // This call takes the key length in bytes, so 128 bits become 16. The effective key length
        // is a separate RC2 parameter and is passed undivided, in the unit of m_keyLength.
        c->setKey(m_secretKey, m_keyLength / 8, m_rc2EffectiveKeyLength);
        if (m_ivSet) c->setIv(m_iv);
        c->setPaddingScheme(m_paddingScheme);
        break;
    }
    case kAlgArc4: {
        TessaroArc4* c = holder.getArc4();
        c->setKey(m_secretKey, m_keyLength / 8);
        // Must follow setKey, which restarts the key stream; in the other order the skipped part
        // would come back. Both sides need the same setting, or the streams do not line up.
        if (m_drop1536) c->dropInitialKeystream();
        break;
    }
    default:
        return false;
    }
    applyMode(holder, id);
    holder.setConfiguredFor(id);
    if (logAlg) {
        log.LogData("algorithm", algorithmLogName(id, chunked));
        log.LogDataLong("keyLength", m_keyLength);
    }
    // An earlier certificate operation may have left its subject here, and it does not apply to a
    // symmetric cipher.
    m_certText.clear();
    setInternalName(id);
    return true;
}

void ClsCrypt::reapply(CryptoPtr& holder, int32_t id, LogBase& log) {
    // These four objects keep their key bytes and build the key schedule in
    // their first-chunk operations, so setting them again changes settings
    // only. DES, RC2 and ARC4 build the schedule (ARC4: restart the key
    // stream) when the key is set, and are left alone.
    if (id == kAlgAes || id == kAlgBlowfishOld || id == kAlgTwofish || id == kAlgBlowfish)
        (void)configure(holder, id, false, true, log); // configured for id before
}

// ---- Whole-buffer engines ------------------------------------------------------

namespace {

// Runs f on the block cipher object of the id held by the holder.

bool hasCipherObject(int32_t id) {
    // Rests on the numeric order of the ids. A new id that falls between kAlgAes and kAlgArc4
    // counts as having a cipher object, so it needs a case in configure; without one both
    // whole-buffer methods return null for it.
    return (id >= ClsCrypt::kAlgAes && id <= ClsCrypt::kAlgArc4) && id != ClsCrypt::kAlgNone;
}

} // namespace

std::unique_ptr<DataBuffer> ClsCrypt::encryptWithParams(const DataBuffer& in,
                                                        ProgressMonitor* monitor, LogBase& log) {
    // The order of the checks is visible to callers: kAlgNone needs no key, and a missing key is
    // reported even for empty input, because the key test comes before the empty-input return.
    const int32_t id = m_algorithmId;
    if (id == kAlgNone) {
        log.LogData("algorithm", "none");
        return copyOf(in);
    }
    if (id != kAlgPki && id != kAlgPbes1 && id != kAlgPbes2 && m_secretKey.getSize() == 0) {
        log.LogError("No secret key has been set.  Need a secret key for symmetric encryption "
                     "algorithms");
        return nullptr;
    }
    // Empty input gives empty output on the remaining routes: no padding block, no PKCS#7 envelope
    // and no password-based output is made for it.
    if (in.getSize() == 0) return std::make_unique<DataBuffer>();
    if (hasCipherObject(id)) {
        // A new holder for each call means that no chaining state or key stream position carries
        // over from an earlier one.
        CryptoPtr holder;
        if (!configure(holder, id, true, false, log)) return nullptr;
        if (id == kAlgArc4) return holder.getArc4()->encryptBuffer(in, log);
        return holder.withBlockCipher(id, [&](auto* c) { return c->encryptBuffer(in, log); });
    }
    if (id == kAlgPki) return encryptPki(in, monitor, log);
    if (id == kAlgPbes1 || id == kAlgPbes2) return runPbes(true, in, log);
    log.LogError("Unrecognized encryption method");
    return nullptr;
}

std::unique_ptr<DataBuffer> ClsCrypt::decryptWithParams(const DataBuffer& in, LogBase& log) {
    const int32_t id = m_algorithmId;
    if (id == kAlgNone) {
        log.LogData("algorithm", "none");
        return copyOf(in);
    }
    if (hasCipherObject(id)) {
        CryptoPtr holder;
        if (!configure(holder, id, true, false, log)) return nullptr;
        // ARC4 XORs the data with its key stream, so running the encryption again with the same
        // key restores the plaintext.
        if (id == kAlgArc4) return holder.getArc4()->encryptBuffer(in, log);
        return holder.withBlockCipher(id, [&](auto* c) { return c->decryptBuffer(in, log); });
    }
    if (id == kAlgPki) return decryptPki(in, log);
    if (id == kAlgPbes1 || id == kAlgPbes2) return runPbes(false, in, log);
    log.LogError("Algorithm ID is unrecognized");
    return nullptr;
}

std::unique_ptr<DataBuffer> ClsCrypt::encryptPki(const DataBuffer& in, ProgressMonitor* monitor,
                                                 LogBase& log) {
    log.LogData("algorithm", "pki");
    if (m_encryptCerts.empty()) {
        log.LogError("No encryption certificates were specified.");
        return nullptr;
    }
    m_encryptCerts.front()->getSubjectDnValues(m_certText, log);
    setInternalName(kAlgPki);
    MemoryDataSource source;
    source.setData(in.getData(), in.getSize(), false);
    source.setProgressMonitor(monitor);
    // The pointers are borrowed: m_encryptCerts keeps ownership and must not change until the
    // envelope is made.
    std::vector<Certificate*> recipients;
    for (auto& c : m_encryptCerts)
        recipients.push_back(c.get());
    // Created at first need and kept, so later calls and decryptPki share the same object.
    if (!m_systemCerts) m_systemCerts = std::make_unique<SystemCerts>();
    auto out = std::make_unique<DataBuffer>();
    if (!createPkcs7Enveloped(source, m_pkcs7CryptAlgId, m_keyLength, recipients, *m_systemCerts,
                              *out, log, m_verbose))
        return nullptr;
    return out;
}

// Opens the envelope in one of two ways. With a decrypt certificate set, the key is the one stored
// in m_privateKeyDer or else the certificate's own; without one, Pkcs7 searches the system
// certificates. In both, a key that may not be exported leads to msDecrypt1, which works on the
// original input. On success the certificate used, if known, is kept in m_lastDecryptCert.
std::unique_ptr<DataBuffer> ClsCrypt::decryptPki(const DataBuffer& in, LogBase& log) {
    log.LogData("algorithm", "pki");
    m_certText.clear();
    setInternalName(kAlgPki);

    DataBuffer key;
    bool refused = false;
    StringBuffer serial, issuerCn;
    if (m_decryptCert) {
        log.LogInfo("Using specific decrypt certificate.");
        m_decryptCert->getSerialNumber(serial);
        m_decryptCert->getIssuerPart("CN", issuerCn);
        log.LogData("certSerialNumber", serial.getString());
        log.LogData("certIssuerCN", issuerCn.getString());
        if (m_privateKeyDer.getSize() > 0) {
            log.LogInfo("Using pre-specified private key.");
            key.append(m_privateKeyDer.getData(), m_privateKeyDer.getSize());
        } else {
            log.LogInfo("Getting pre-installed private key.");
            // Two failures are told apart: a certificate with no key ends the call, while refused
            // means that the key exists but cannot be handed out, so decryption goes on through
            // CryptoAPI.
            if (!m_decryptCert->getPrivateKeyDer(key, refused, log) && !refused) {
                log.LogError("Certificate does not have a private key installed.");
                return nullptr;
            }
        }
    }

    Pkcs7 p7;
    // Parsing is skipped after a refusal, since msDecrypt1 takes the raw message and p7 is not
    // used on that path. The key may already be filled, so it is wiped before the early return.
    if (!refused && !p7.loadPkcs7Der(in, log, m_verbose)) {
        log.LogError("Not PKCS7 DER");
        key.secureClear();
        return nullptr;
    }

    auto out = std::make_unique<DataBuffer>();
    std::unique_ptr<Certificate> certUsed;
    bool ok = false;
    if (m_decryptCert) {
        log.LogInfo("Using pre-specified certificate for PKCS7 unenvelope.");
        if (refused) {
            log.LogInfo("Decrypting using CryptoAPI to avoid private key export");
            ok = msDecrypt1(in, *out, certUsed, log);
        } else {
            ok = p7.unenvelopeWithKey(serial.getString(), issuerCn.getString(), key, *out, log,
                                      m_verbose);
            // A clone is needed because ClsCert takes ownership below, while m_decryptCert has to
            // stay for the next call.
            if (ok) certUsed = m_decryptCert->clone();
        }
    } else {
        log.LogInfo("Will search for matching PFX and pre-installed certificates for PKCS7 "
                    "unenvelope.");
        if (!m_systemCerts) m_systemCerts = std::make_unique<SystemCerts>();
        DataBuffer certDer;
        bool noExport = false;
        ok = p7.unenvelope(*m_systemCerts, *out, certDer, noExport, log, m_verbose);
        if (!ok && noExport) {
            log.LogInfo("Decrypting using CryptoAPI to avoid private key export");
            // The failed attempt may have left bytes in the buffer, so it is emptied before the
            // second one writes.
            out->clear();
            ok = msDecrypt1(in, *out, certUsed, log);
        }
        // msDecrypt1 may already have supplied the certificate, and then certDer is ignored. If no
        // certificate can be built, the decryption still succeeds, with m_certText left empty and
        // m_lastDecryptCert unchanged.
        if (ok && !certUsed && certDer.getSize() > 0)
            certUsed = Certificate::createFromDer(certDer, m_verbose, log);
    }
    key.secureClear();
    if (!ok) {
        log.LogError("Failed to unenvelope PKCS7 message");
        out->secureClear();
        return nullptr;
    }
    if (certUsed) {
        // The subject has to be read before the next line moves certUsed away.
        certUsed->getSubjectDnValues(m_certText, log);
        m_lastDecryptCert = std::make_unique<ClsCert>(std::move(certUsed));
    }
    return out;
}

std::unique_ptr<DataBuffer> ClsCrypt::runPbes(bool encrypt, const DataBuffer& in, LogBase& log) {
    const int32_t id = m_algorithmId;
    log.LogData("algorithm", algorithmLogName(id, false));
    log.LogData("pbesAlgorithm", m_pbesAlgorithm.getString());
    m_certText.clear();
    setInternalName(id);

    // The password in the facade's charset; it ends at its first zero byte.
    DataBuffer password;
    m_password.getConverted(m_charset, password);
    password.appendByte(0);
    StringBuffer hashName;
    getHashAlgorithm(hashName);

    auto out = std::make_unique<DataBuffer>();
    // Points into the password buffer, so the wipe has to wait until the scheme has run, and
    // nothing may be appended in between.
    const char* pw = password.getString();
    bool ok;
    // The two schemes differ in what they are given: PBES2 also receives the RC2 effective key
    // length and the IV, while PBES1 gets neither. Hash name, salt and iteration count are common
    // to both.
    if (id == kAlgPbes1)
        ok = encrypt ? pbes1Encrypt(pw, hashName.getString(), m_pbesAlgorithm.getString(),
                                    m_keyLength, m_salt, m_iterationCount, in, *out, log)
                     : pbes1Decrypt(pw, hashName.getString(), m_pbesAlgorithm.getString(),
                                    m_keyLength, m_salt, m_iterationCount, in, *out, log);
    else
        ok = encrypt ? pbes2Encrypt(pw, hashName.getString(), m_pbesAlgorithm.getString(),
                                    m_keyLength, m_rc2EffectiveKeyLength, m_salt, m_iterationCount,
                                    m_iv, in, *out, log)
                     : pbes2Decrypt(pw, hashName.getString(), m_pbesAlgorithm.getString(),
                                    m_keyLength, m_rc2EffectiveKeyLength, m_salt, m_iterationCount,
                                    m_iv, in, *out, log);
    password.secureClear();
    if (!ok) return nullptr;
    return out;
}

// ---- Parameter log and PKCS#7 identifiers -----------------------------------------

void ClsCrypt::logEncryptionParams(const DataBuffer& in, LogBase& log) {
    LogContextExitor ctx(log, "EncryptionParams");
    log.LogData("algorithm", m_algorithmName.getString());
    log.LogDataLong("keyLength", m_keyLength);
    log.LogDataLong("paddingScheme", m_paddingScheme);
    log.LogData("cipherMode", m_cipherMode == kModeCbc   ? "cbc"
                              : m_cipherMode == kModeCfb ? "cfb"
                                                         : "ecb");
    StringBuffer mode;
    encodingModeName(mode);
    log.LogData("encodingMode", mode.getString());
    // Scripts read and save this log: the key, the IV and the data are
    // described by their lengths only.
    {
        CritSecExitor lock(*this);
        log.LogData("charset", m_charset.getName());
        log.LogDataLong("secretKeyNumBytes", int32_t(m_secretKey.getSize()));
    }
    if (m_ivSet)
        log.LogDataLong("ivNumBytes", int32_t(m_iv.getSize()));
    else
        log.LogData("iv", "not set");
    log.LogDataLong("inDataNumBytes", int32_t(in.getSize()));
}

bool ClsCrypt::pkcs7ContentEncryptionAlg(int32_t algorithmId, int32_t keyLength,
                                         AlgorithmIdentifier& alg, LogBase& log) {
    return contentEncryptionAlgFor(algorithmId, keyLength, alg, log);
}

bool ClsCrypt::applyAlgorithmIdentifier(const AlgorithmIdentifier& alg, LogBase& log) {
    // Configures the facade from the algorithm named in a message. AES and DES key lengths follow
    // from the OID, while RC2 and ARC4 take theirs from the identifier because their OIDs cover
    // several lengths. An unknown OID is refused before any setting has changed.
    const StringBuffer& oid = alg.m_oid;
    if (oid.equals("1.2.840.113549.3.2")) {
        setCryptAlgorithm("rc2");
        m_keyLength = alg.m_keyLength;
        m_rc2EffectiveKeyLength = alg.m_keyLength;
        setIv(alg.m_iv);
    } else if (oid.equals("2.16.840.1.101.3.4.1.2") || oid.equals("2.16.840.1.101.3.4.1.22") ||
               oid.equals("2.16.840.1.101.3.4.1.42")) {
        setCryptAlgorithm("aes");
        // The last arc of the OID gives the key size: ".42" means 256 and ".22" means 192, which
        // leaves ".2" for 128.
        m_keyLength = oid.endsWith(".42") ? 256 : oid.endsWith(".22") ? 192 : 128;
        setIv(alg.m_iv);
    } else if (oid.equals("1.2.840.113549.3.7")) {
        setCryptAlgorithm("des");
        // This OID is triple DES, which shares an id with DES; a length above 64 makes
        // algorithmLogName report "3des".
        m_keyLength = 192;
        setIv(alg.m_iv);
    } else if (oid.equals("1.3.14.3.2.7")) {
        setCryptAlgorithm("des");
        m_keyLength = 40;
        setIv(alg.m_iv);
    } else if (oid.equals("1.2.840.113549.3.4")) {
        setCryptAlgorithm("arc4");
        // No IV is taken over here. One set earlier stays stored but has no effect, since
        // configure does not pass an IV to ARC4.
        m_keyLength = alg.m_keyLength;
    } else {
        log.LogError("Unrecognized OID for symmetric encryption algorithm.");
        log.LogData("oid", oid.getString());
        return false;
    }
    // Reached by the recognised algorithms only. The block cipher OIDs above stand for CBC, so a
    // mode chosen earlier is replaced; for ARC4 the value has no effect in applyMode.
    m_cipherMode = kModeCbc;
    return true;
}

} // namespace tessaro
