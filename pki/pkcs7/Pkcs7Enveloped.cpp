// PKCS#7 enveloped data: encrypting for recipient certificates (RSA key
// transport) and opening with a recipient's private key.

#include "core/log/LogBase.h"
#include "core/os/TessaroRand.h"
#include "core/stream/DataSource.h"
#include "core/text/XString.h"
#include "pki/Certificate.h"
#include "pki/Pkcs7.h"
#include "pki/SystemCerts.h"
#include "pki/pkcs7/ContentCipher.h"
#include "pki/pkcs7/Pkcs7Records.h"
#include "pki/rsa/RsaKey.h"

#include <vector>

namespace tessaro {

namespace {

// Upper-case, even length, without one leading "00".
void normaliseSerial(const char* in, StringBuffer& out) {
    out.setString(in ? in : "");
    out.toUpperCase();
    out.prependZeroIfOddLength();
    // Serials may or may not carry a leading zero byte, so "00C1" and "C1" both become "C1". The
    // size test keeps a serial of zero as "00" where it would otherwise become empty.
    if (out.beginsWith("00") && out.getSize() > 2) out.removeChunk(0, 2);
}

// Reads the whole source; a limit keeps a runaway source from taking all
// memory.
constexpr uint64_t kMaxEnvelopedInput = 0x7FFFFFF0u;

// Collects the source chunk by chunk in memory, because contentCipher works on whole buffers. On
// false, out may hold the part read so far.
bool readAll(DataSource& source, DataBuffer& out, LogBase& log) {
    std::vector<unsigned char> buf(DataSource::kChunkSize);
    while (!source.endOfStream()) {
        uint32_t n = 0;
        if (!source.readChunk(buf.data(), DataSource::kChunkSize, &n, log)) return false;
        // An empty read ends the loop too, so a source that gives no more data without reporting
        // its end cannot keep it spinning.
        if (n == 0) break;
        // Checked before the append and summed in 64 bits, so the total cannot wrap around.
        if (uint64_t(out.getSize()) + n > kMaxEnvelopedInput) {
            log.LogError("Content too large to envelope.");
            return false;
        }
        out.append(buf.data(), n);
    }
    return true;
}

} // namespace

// Builds the SET of RecipientInfo, wrapping the same content key once for each certificate with
// that certificate's RSA key. Null entries are skipped. One certificate that fails makes the whole
// result null, so no message is built that leaves out a recipient the caller asked for.
Asn1::Ptr buildRecipientInfo(const DataBuffer& contentKey,
                             const std::vector<Certificate*>& recipients, LogBase& log,
                             bool verbose) {
    auto set = Asn1::newSet();
    bool failed = false;
    for (Certificate* cert : recipients) {
        if (!cert) continue;
        LogContextExitor ctx(log, "buildRecipientInfo");
        // Records the failure but does not leave the loop, so each use is followed by continue.
        // The remaining certificates are still tried, and the log shows the failures of them all
        // in one run.
        auto fail = [&](const char* msg, bool isError) {
            if (isError)
                log.LogError(msg);
            else
                log.LogInfo(msg);
            log.LogError("Failed to build RecipientInfo ASN.1");
            failed = true;
        };
        XString issuerDn, serial;
        if (!cert->getIssuerDN(issuerDn, log) || issuerDn.getSizeUtf8() == 0) {
            fail("Failed to get certificate's issuer DN.", true);
            continue;
        }
        // Success is judged by the text: an empty serial is turned down just below.
        cert->getSerialNumber(serial, log);
        log.LogData("issuerSerialNum", serial.getUtf8());
        if (serial.getSizeUtf8() == 0) {
            fail("Failed to get certificate's serial number", true);
            continue;
        }
        auto ias = issuerAndSerialAsn(*cert, log);
        if (!ias) {
            fail("Failed to create IssuerAndSerial ASN.1", true);
            continue;
        }
        DataBuffer pub, wrapped;
        if (!cert->getPublicKeyBits(pub, log) || pub.getSize() == 0) {
            fail("Failed to get public key.", false);
            continue;
        }
        if (!rsaEncryptWithPublicKeyDer(pub, contentKey, wrapped, log, verbose)) {
            fail("Failed to RSA encrypt symmetric key.", false);
            continue;
        }
        // The order of the fields is fixed by PKCS#7: version 0, issuer and serial, key encryption
        // algorithm, encrypted key. The algorithm is rsaEncryption, whose parameters are an
        // explicit NULL. openWithKey accepts this same OID when the message is opened.
        auto ri = Asn1::newSequence();
        ri->append(Asn1::newInteger(0));
        ri->append(std::move(ias));
        auto alg = Asn1::newSequence();
        alg->append(Asn1::newOid("1.2.840.113549.1.1.1"));
        alg->append(Asn1::newNull());
        ri->append(std::move(alg));
        ri->append(Asn1::newOctetString(wrapped.getData(), wrapped.getSize()));
        set->append(std::move(ri));
    }
    if (failed) return nullptr;
    return set;
}

// Encrypts the source once under a fresh random key and wraps that key for the recipients. The
// steps run from cheap to costly: the algorithm is settled first, then the key and the recipient
// records are made, and then the source is read, so a bad algorithm or certificate fails before
// data is consumed.
bool createPkcs7Enveloped(DataSource& source, int32_t algorithmId, int32_t keyLengthBits,
                          const std::vector<Certificate*>& recipients, SystemCerts& stores,
                          DataBuffer& out, LogBase& log, bool verbose) {
    (void)stores;
    AlgorithmIdentifier alg;
    // The same alg object gives the key length and the IV for the encryption and the algorithm
    // record written into the message, so a reader finds the values that were really used.
    if (!contentEncryptionAlgFor(algorithmId, keyLengthBits, alg, log)) {
        log.LogError("Unsupported PKCS7 encryption algorithm");
        return false;
    }
    auto algAsn = alg.toAsn(log);
    if (!algAsn) {
        log.LogError("Unsupported encryption algorithm OID");
        return false;
    }
    // Single DES takes a whole 8-byte key: a shorter one would not open
    // anywhere else.
    const int32_t keyBytes = algorithmId == 7 && alg.m_keyLength == 40 ? 8 : alg.m_keyLength / 8;
    DataBuffer contentKey;
    // A 192-bit key is 24 bytes, and 40-bit DES becomes 8. A length under 8 bits comes out as 0
    // and is refused.
    if (keyBytes <= 0 || !TessaroRand::randomBytes(keyBytes, contentKey)) {
        log.LogError("Failed to generate the content key.");
        return false;
    }
    auto ris = buildRecipientInfo(contentKey, recipients, log, verbose);
    if (!ris) {
        log.LogError("Failed to build PKCS7 enveloped.");
        contentKey.secureClear();
        return false;
    }
    DataBuffer plain, encrypted;
    // The encryption runs only if the whole source was read, so a read error cannot produce a
    // message with cut-off content.
    const bool ok =
        readAll(source, plain, log) && contentCipher(true, algorithmId, alg.m_keyLength, contentKey,
                                                     alg.m_iv, plain, encrypted, log);
    // The plaintext and the content key are wiped before ok is tested, so the failure path is
    // covered as well.
    plain.secureClear();
    contentKey.secureClear();
    log.LogDataLong("symmetricEncryptedDataSize", static_cast<int32_t>(encrypted.getSize()));
    if (!ok) {
        log.LogError("Symmetric encryption of data failed.");
        return false;
    }
    // EncryptedContentInfo: the type of the inner content (plain data), the algorithm, and the
    // ciphertext under context tag 0. The tag is primitive and holds the bytes directly, with no
    // OCTET STRING inside it.
    auto eci = Asn1::newSequence();
    eci->append(Asn1::newOid("1.2.840.113549.1.7.1"));
    eci->append(std::move(algAsn));
    eci->append(Asn1::newContextPrimitive(0, &encrypted));
    // EnvelopedData: version 0, the recipient set, the encrypted content. The parts are moved in,
    // so ris and eci are null from here on.
    auto env = Asn1::newSequence();
    env->append(Asn1::newInteger(0));
    env->append(std::move(ris));
    env->append(std::move(eci));
    // The outer ContentInfo names the type enveloped data and carries the structure inside a
    // constructed context tag 0, which wraps it without replacing its own SEQUENCE tag.
    auto ci = Asn1::newSequence();
    ci->append(Asn1::newOid("1.2.840.113549.1.7.3"));
    auto wrap = Asn1::newContextConstructed(0);
    wrap->append(std::move(env));
    ci->append(std::move(wrap));
    return ci->encodeDer(out, log);
}

// ---- Opening --------------------------------------------------------------------

void Pkcs7_EnvelopedData::logRecipientInfos(LogBase& log) {
    // Lists whom the message was encrypted for, so that the log shows which certificate would be
    // needed. UnEnvelope3 calls it in verbose mode when it found no key.
    LogContextExitor ctx(log, "RecipientInfos");
    for (auto& ri : m_recipients) {
        LogContextExitor r(log, "recipient");
        log.LogData("certSerialNum", ri->m_issuerAndSerial.m_serialNumber.getString());
        log.LogData("certIssuerCN", ri->m_issuerAndSerial.m_issuerCN.getString());
    }
}

// Returns the first recipient whose serial and issuer CN both match. A serial is unique just
// within one issuer, so it is not enough alone. Both serials go through normaliseSerial, while the
// CN is compared as it stands, with a null one treated as empty. The pointer belongs to
// m_recipients and must not be deleted or kept longer than this object; null means no match.
RecipientInfo* Pkcs7_EnvelopedData::FindMatchingRecipientInfo(const char* serialHex,
                                                              const char* issuerCn, LogBase& log) {
    StringBuffer want;
    normaliseSerial(serialHex, want);
    LogContextExitor ctx(log, "FindMatchingRecipientInfo");
    log.LogData("NeedSerial", want.getString());
    log.LogData("NeedIssuerCN", issuerCn ? issuerCn : "");
    log.LogDataLong("NumRecipientInfos", static_cast<int32_t>(m_recipients.size()));
    for (auto& ri : m_recipients) {
        StringBuffer have;
        normaliseSerial(ri->m_issuerAndSerial.m_serialNumber.getString(), have);
        if (have.equalsIgnoreCaseSb(want) &&
            ri->m_issuerAndSerial.m_issuerCN.equals(issuerCn ? issuerCn : "")) {
            log.LogInfo("Found matching RecipientInfo");
            return ri.get();
        }
    }
    return nullptr;
}

// Goes through the recipients in message order and stops at the first one whose private key can be
// had from the system stores. On success keyDer and certDer hold the key and its certificate, and
// the caller has to wipe keyDer. keyNotExportable ends up true only if nothing was found and some
// lookup reported a refused key, which lets a caller tell that case from a missing key.
RecipientInfo* Pkcs7_EnvelopedData::FindPrivateKeyFromSystemCerts(SystemCerts& sysCerts,
                                                                  DataBuffer& keyDer,
                                                                  DataBuffer& certDer,
                                                                  bool& keyNotExportable,
                                                                  LogBase& log, bool verbose) {
    keyNotExportable = false;
    keyDer.secureClear();
    RecipientInfo* found = nullptr;
    {
        LogContextExitor ctx(log, "FindPrivateKeyFromSystemCerts");
        log.LogDataLong("NumRecipientInfos", static_cast<int32_t>(m_recipients.size()));
        for (auto& ri : m_recipients) {
            const StringBuffer& serial = ri->m_issuerAndSerial.m_serialNumber;
            const char* cn = ri->m_issuerAndSerial.m_issuerCN.getString();
            log.LogData("certSerialNumber", serial.getString());
            log.LogData("certIssuerCN", cn);
            bool refused = false;
            // A serial with a leading zero byte is tried without it first and then as it stands:
            // "00C1" is looked up as "C1" and, if that fails, as "00C1". The size test keeps a
            // plain "00" from becoming an empty search.
            if (serial.beginsWith("00") && serial.getSize() > 2 &&
                sysCerts.findCertAndPrivateKey(serial.getString() + 2, cn, keyDer, &certDer,
                                               refused, log, verbose)) {
                found = ri.get();
                break;
            }
            // Noted before the second lookup, which gets the same variable and could overwrite it.
            if (refused) keyNotExportable = true;
            if (sysCerts.findCertAndPrivateKey(serial.getString(), cn, keyDer, &certDer, refused,
                                               log, verbose)) {
                found = ri.get();
                break;
            }
            if (refused) keyNotExportable = true;
        }
    }
    // A refusal for an earlier recipient no longer matters once a later one gave a usable key.
    if (found) keyNotExportable = false;
    return found;
}

// Maps the message's algorithm OID to a cipher id and key size, then decrypts m_encryptedContent
// with the unwrapped key and the IV from the message. Padding and block length are checked in
// contentCipher, whose false is passed on.
bool Pkcs7_EnvelopedData::decryptContent(const DataBuffer& contentKey, DataBuffer& out,
                                         LogBase& log) {
    // This OID is RC4, whose algorithm record does not state a key size, so it is taken from the
    // unwrapped key: 16 bytes give 128 bits. It has to be set before the lookup below, which reads
    // it.
    if (m_contentEncryptionAlg.m_oid.equals("1.2.840.113549.3.4"))
        m_contentEncryptionAlg.m_keyLength = static_cast<int32_t>(contentKey.getSize() * 8);
    int32_t algId = 0, keyBits = 0;
    const bool known = symmetricAlgForOid(m_contentEncryptionAlg.m_oid,
                                          m_contentEncryptionAlg.m_keyLength, algId, keyBits);
    // The return for an unknown OID waits until the key size is logged, so that the log holds both
    // facts.
    if (!known) {
        log.LogError("Unrecognized OID for symmetric encryption algorithm.");
        log.LogData("oid", m_contentEncryptionAlg.m_oid.getString());
    }
    log.LogDataLong("symmetricKeySizeInBytes", static_cast<int32_t>(contentKey.getSize()));
    if (!known) return false;
    log.LogDataLong("numBytesToDecrypt", static_cast<int32_t>(m_encryptedContent.getSize()));
    return contentCipher(false, algId, keyBits, contentKey, m_contentEncryptionAlg.m_iv,
                         m_encryptedContent, out, log);
}

// The common end of UnEnvelope2 and UnEnvelope3: RSA unwraps the content key, and that key opens
// the content. info is just the log line that tells which of the two was the caller. The private
// key stays the caller's to wipe, while the content key is wiped here after use.
bool Pkcs7_EnvelopedData::openWithKey(RecipientInfo& ri, const DataBuffer& keyDer, const char* info,
                                      DataBuffer& out, LogBase& log) {
    ri.m_keyEncryptionAlg.logParams(log);
    // Only RSA key transport is handled. Another algorithm is refused before the private key is
    // used.
    if (!ri.m_keyEncryptionAlg.m_oid.equals("1.2.840.113549.1.1.1")) {
        log.LogError("Unsupported public key algorithm");
        return false;
    }
    log.LogInfo(info);
    DataBuffer contentKey;
    if (!rsaDecryptWithPrivateKeyDer(keyDer, ri.m_encryptedKey, contentKey, log, false))
        return false;
    log.LogInfo("Decrypting data using symmetric key...");
    const bool ok = decryptContent(contentKey, out, log);
    contentKey.secureClear();
    return ok;
}

// Opens the message with a key looked up in the system stores. certDer receives the certificate
// that matched, and keyNotExportable explains a failure caused by a key that could not be taken
// out.
bool Pkcs7_EnvelopedData::UnEnvelope3(SystemCerts& sysCerts, DataBuffer& out, DataBuffer& certDer,
                                      bool& keyNotExportable, LogBase& log, bool verbose) {
    LogContextExitor ctx(log, "UnEnvelope3");
    keyNotExportable = false;
    DataBuffer keyDer;
    RecipientInfo* ri =
        FindPrivateKeyFromSystemCerts(sysCerts, keyDer, certDer, keyNotExportable, log, verbose);
    if (!ri) {
        log.LogError("No certificate with private key found.");
        if (verbose) logRecipientInfos(log);
        return false;
    }
    const bool ok = openWithKey(*ri, keyDer, "Decrypting symmetric key...(1)", out, log);
    // keyDer is this method's own copy of the private key, so it is wiped here whether or not the
    // decryption worked.
    keyDer.secureClear();
    return ok;
}

// Opens the message with a private key the caller already has. The serial and issuer CN pick the
// recipient record, because each record holds the content key wrapped for a different certificate
// and the key fits just its own.
bool Pkcs7_EnvelopedData::UnEnvelope2(const char* serialHex, const char* issuerCn,
                                      const DataBuffer& privateKeyDer, DataBuffer& out,
                                      LogBase& log, bool verbose) {
    LogContextExitor ctx(log, "UnEnvelope2");
    RecipientInfo* ri = FindMatchingRecipientInfo(serialHex, issuerCn, log);
    if (!ri) {
        log.LogError("No matching RecipientInfo found.");
        return false;
    }
    return openWithKey(*ri, privateKeyDer, "Decrypting symmetric key...(3)", out, log);
}

// Opens whichever kind of message was loaded. Enveloped data is decrypted with a key from the
// system stores. Signed data is verified instead, and its content goes to out; certDerOut is then
// left as it was and keyNotExportable stays false. The lock is held for the whole operation, since
// the calls work on this object's members.
bool Pkcs7::unenvelope(SystemCerts& sysCerts, DataBuffer& out, DataBuffer& certDerOut,
                       bool& keyNotExportable, LogBase& log, bool verbose) {
    CritSecExitor lock(*this);
    keyNotExportable = false;
    if (m_enveloped)
        return m_enveloped->UnEnvelope3(sysCerts, out, certDerOut, keyNotExportable, log, verbose);
    if (m_signed)
        return m_signed->verifyOpaque(out, m_certs, m_signedAttrs, sysCerts, log, verbose);
    log.LogError("Cannot unenvelope (3) -- not a PKCS7 EnvelopedData object.");
    return false;
}

// Takes enveloped data only; unlike unenvelope it does not fall back to signed data, for which a
// private key has no use. The lock also covers decryptContent, which may change the stored key
// length.
bool Pkcs7::unenvelopeWithKey(const char* serialHex, const char* issuerCn,
                              const DataBuffer& privateKeyDer, DataBuffer& out, LogBase& log,
                              bool verbose) {
    CritSecExitor lock(*this);
    if (!m_enveloped) {
        log.LogError("Cannot unenvelope (2) -- not a PKCS7 EnvelopedData object.");
        return false;
    }
    return m_enveloped->UnEnvelope2(serialHex, issuerCn, privateKeyDer, out, log, verbose);
}

} // namespace tessaro
