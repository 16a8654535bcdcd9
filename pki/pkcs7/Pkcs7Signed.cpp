// PKCS#7 signed data: creating opaque and detached signatures, verifying them.

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/stream/DataSource.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/XString.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/DigestById.h"
#include "pki/CertPathCheck.h"
#include "pki/Certificate.h"
#include "pki/Pkcs7.h"
#include "pki/SystemCerts.h"
#include "pki/asn1/AsnItem.h"
#include "pki/pkcs7/Pkcs7Records.h"
#include "pki/rsa/Pkcs1Padding.h"
#include "pki/rsa/RsaKey.h"
#include "pki/x509/SignatureCheck.h"
#include "pki/x509/TessaroX509.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace tessaro {

namespace {

// Builds RSA-signed PKCS#7 messages and checks them, with one digest table translating between
// hash ids and OIDs for both directions. Creation digests the content, puts that digest into
// signed attributes, signs those attributes for each signer and wraps signer records and
// certificates into a ContentInfo. Verification digests the content again in one pass, compares
// the result with every signer's message digest, and then opens each signature with the signer's
// public key. The outcome of verification is stored in Pkcs7_SignedData as parallel lists of
// certificates, signing times and trust flags. The Pkcs7 accessors read those lists, so they have
// nothing to report until a verification has run.
struct DigestKind {
    int32_t hashId;
    const char* oid;
    const char* name; // as in the log messages
    // Label for the digest value in verbose verification logs.
    const char* hashTag;
};
// The digests that signed data can name here. An OID or id without a row is unknown to both
// lookups, so a new digest needs a row before it can be written or verified.
constexpr DigestKind kDigests[] = {
    {hashid::kSha1, "1.3.14.3.2.26", "SHA1", "sha1_hash"},
    {hashid::kMd5, "1.2.840.113549.2.5", "MD5", "md5_hash"},
    {hashid::kMd2, "1.2.840.113549.2.2", "MD2", "md2_hash"},
    {hashid::kSha256, "2.16.840.1.101.3.4.2.1", "SHA256", "sha256_hash"},
    {hashid::kSha384, "2.16.840.1.101.3.4.2.2", "SHA384", "sha384_hash"},
    {hashid::kSha512, "2.16.840.1.101.3.4.2.3", "SHA512", "sha512_hash"},
};

// Compares the dotted text exactly and returns a pointer into the static table. Each digest has
// one row, so callers may compare the returned pointers instead of the OIDs. Null means the digest
// is not supported.
const DigestKind* digestByOid(const char* oid) {
    for (const auto& d : kDigests)
        if (std::string(oid) == d.oid) return &d;
    return nullptr;
}

// The reverse lookup, with the same lifetime and null rule as digestByOid.
const DigestKind* digestById(int32_t hashId) {
    for (const auto& d : kDigests)
        if (d.hashId == hashId) return &d;
    return nullptr;
}

// An AlgorithmIdentifier whose parameters are an explicit NULL. The signer records and the
// message's digest algorithm list both use it, so the two encodings agree.
Asn1::Ptr digestAlgorithmAsn(int32_t hashId) {
    StringBuffer oid;
    if (!hashIdToOid(hashId, oid)) oid.setString("1.3.14.3.2.26");
    auto seq = Asn1::newSequence();
    seq->append(Asn1::newOid(oid.getString()));
    seq->append(Asn1::newNull());
    return seq;
}

// A node over the exact DER of another (re-parsed, so it can be appended
// elsewhere and is written back unchanged).
Asn1::Ptr copyNode(const Asn1& node, LogBase& log) {
    DataBuffer der;
    if (!node.encodeDer(der, log)) return nullptr;
    return Asn1::decodeDerShallow(der.getData(), der.getSize(), log);
}

// The issuer Name and serial INTEGER of a certificate, taken from its own
// DER so that verifiers comparing the bytes find the signer.
bool issuerAndSerialNodes(Certificate& cert, Asn1::Ptr& issuer, Asn1::Ptr& serial, LogBase& log) {
    const DataBuffer& der = cert.der();
    // Root and tbs are each expanded before their children are read.
    auto root = Asn1::decodeDerShallow(der.getData(), der.getSize(), log);
    if (!root || !root->expand(false, log)) return false;
    Asn1* tbs = root->getChild(0);
    if (!tbs || !tbs->expand(false, log)) return false;
    Asn1* first = tbs->getChild(0);
    // An explicit version, context class 2 with tag 0, shifts the later fields by one. With it,
    // the serial is child 1 and the issuer child 3; without it, they are children 0 and 2. The
    // signature algorithm lies between them.
    const int32_t base = (first && first->itemClass() == 2 && first->tag() == 0) ? 1 : 0;
    Asn1* s = tbs->getChild(base);
    Asn1* i = tbs->getChild(base + 2);
    // Tag 2 is INTEGER and tag 16 is SEQUENCE, the types a serial and a Name must have. This
    // refuses a certificate whose fields are not where the offsets expect them.
    if (!s || !i || s->tag() != 2 || i->tag() != 16) return false;
    // Copies are needed because the nodes found here belong to the certificate's tree, which is
    // destroyed on return.
    serial = copyNode(*s, log);
    issuer = copyNode(*i, log);
    return serial && issuer;
}

// Wraps one value as SEQUENCE { OID, SET { value } }. The SET is required by the attribute syntax
// even for a single value.
Asn1::Ptr attribute(const char* oid, Asn1::Ptr value) {
    auto seq = Asn1::newSequence();
    seq->append(Asn1::newOid(oid));
    auto set = Asn1::newSet();
    set->append(std::move(value));
    seq->append(std::move(set));
    return seq;
}

// A zero rc2Bits means that no parameter is written, so that entry is just its OID.
Asn1::Ptr capability(const char* oid, int32_t rc2Bits) {
    auto seq = Asn1::newSequence();
    seq->append(Asn1::newOid(oid));
    if (rc2Bits) seq->append(Asn1::newInteger(rc2Bits));
    return seq;
}

bool addCertificateToAsn(Certificate& cert, Asn1& node, LogBase& log) {
    // Appends the certificate as decoded from its own DER. An empty buffer is refused before
    // decoding.
    const DataBuffer& der = cert.der();
    if (der.getSize() == 0) return false;
    return node.append(Asn1::decodeDerShallow(der.getData(), der.getSize(), log));
}

} // namespace

// Clears the output first, so an unknown id returns false with an empty string and not with an
// earlier value.
bool hashIdToOid(int32_t hashId, StringBuffer& out) {
    out.clear();
    const DigestKind* d = digestById(hashId);
    if (!d) return false;
    out.setString(d->oid);
    return true;
}

// Builds the SEQUENCE { issuer, serial } that identifies the signer in its SignerInfo. Returns
// null when the certificate's fields cannot be located, which createPkcs7Signature treats as a
// failed signer.
Asn1::Ptr issuerAndSerialAsn(Certificate& cert, LogBase& log) {
    Asn1::Ptr issuer, serial;
    if (!issuerAndSerialNodes(cert, issuer, serial, log)) return nullptr;
    auto seq = Asn1::newSequence();
    seq->append(std::move(issuer));
    seq->append(std::move(serial));
    return seq;
}

// Collects what the signer actually signs. The content is covered only through the digest placed
// in here, so contentDigest must be the digest of the final content, computed before this call.
Asn1::Ptr buildSignedAttributes(const DataBuffer& contentDigest, int32_t hashId, Certificate& cert,
                                LogBase& log) {
    auto set = Asn1::newSet();
    // The content type attribute names plain data, the same OID that createPkcs7Signature writes
    // for the inner content. The two must stay in step.
    set->append(attribute("1.2.840.113549.1.9.3", Asn1::newOid("1.2.840.113549.1.7.1")));
    // Records the clock at the moment of signing. signingTimeFromAttributes looks for this same
    // OID when verifying.
    set->append(attribute("1.2.840.113549.1.9.5", Asn1::newUtcTimeNow()));
    // The message digest attribute ties the signature to the content: changed content gives
    // another digest, and a changed attribute breaks the signature.
    set->append(attribute("1.2.840.113549.1.9.4",
                          Asn1::newOctetString(contentDigest.getData(), contentDigest.getSize())));
    // The list tells correspondents which ciphers the signer accepts, in order of preference, so
    // reordering these lines changes the meaning. One OID appears three times, told apart by its
    // parameter of 128, 64 or 40 bits.
    auto caps = Asn1::newSequence();
    caps->append(capability("2.16.840.1.101.3.4.1.2", 0));
    caps->append(capability("1.2.840.113549.3.7", 0));
    caps->append(capability("1.2.840.113549.3.2", 128));
    caps->append(capability("1.2.840.113549.3.2", 64));
    caps->append(capability("1.3.14.3.2.7", 0));
    caps->append(capability("1.2.840.113549.3.2", 40));
    set->append(attribute("1.2.840.113549.1.9.15", std::move(caps)));
    Asn1::Ptr issuer, serial;
    // When the issuer and serial cannot be read, this attribute is left out and the set is still
    // returned.
    if (issuerAndSerialNodes(cert, issuer, serial, log)) {
        auto ms = Asn1::newSequence();
        ms->append(std::move(issuer));
        ms->append(std::move(serial));
        set->append(attribute("1.3.6.1.4.1.311.16.4", std::move(ms)));
    }
    // The nodes are fetched again because the moves above left both pointers empty.
    if (issuerAndSerialNodes(cert, issuer, serial, log)) {
        // Here the [0] tag takes the place of the SEQUENCE tag, so issuer and serial go directly
        // inside it with no sequence between.
        auto pref = Asn1::newContextConstructed(0);
        pref->append(std::move(issuer));
        pref->append(std::move(serial));
        set->append(attribute("1.2.840.113549.1.9.16.2.11", std::move(pref)));
    }
    (void)hashId;
    return set;
}

// Each signer signs its own attribute set over the one shared content digest. Signer errors do not
// stop the loop: they are logged and remembered, so one run reports every bad signer, and then the
// whole call fails. A message with only some of the requested signatures is not produced.
bool createPkcs7Signature(DataSource& source, bool detached, int32_t hashId, bool includeChain,
                          bool includeRoot, const std::vector<Certificate*>& signers,
                          SystemCerts& sysCerts, DataBuffer& out, LogBase& log, bool verbose) {
    StringBuffer hashName;
    (void)hashIdToName(hashId, hashName); // for the log only
    log.LogData("hashAlgorithm", hashName.getString());
    DataBuffer content, contentDigest;
    // The content bytes are kept only for an opaque signature, which has to embed them. A detached
    // one passes null and needs just the digest.
    if (!digestSource(source, hashId, detached ? nullptr : &content, contentDigest, nullptr, log)) {
        log.LogError("Failed to digest data for PKCS7 signature.");
        return false;
    }
    // Cleared only after the content was digested, so a digest failure leaves the caller's buffer
    // as it was, while a signer or certificate failure returns it empty.
    out.clear();
    LogContextExitor ctx(log, "createPkcs7Signature");
    log.LogDataLong("detachedSignature", detached ? 1 : 0);
    if (!detached) log.LogDataLong("dataContentSize", static_cast<int32_t>(content.getSize()));
    log.LogDataLong("numSigningCerts", static_cast<int32_t>(signers.size()));

    bool failed = false;
    auto signerInfos = Asn1::newSet();
    for (Certificate* cert : signers) {
        // Null entries are passed over without counting as failures, although the count logged
        // above includes them.
        if (!cert) continue;
        XString issuerDn, serial, subjectDn;
        cert->getSubjectDN(subjectDn, log);
        if (!cert->getIssuerDN(issuerDn, log) || issuerDn.getSizeUtf8() == 0) {
            log.LogError("Failed to get certificate's issuer DN");
            failed = true;
            continue;
        }
        if (!cert->getSerialNumber(serial, log) || serial.getSizeUtf8() == 0) {
            log.LogError("Failed to get certificate's serial number");
            failed = true;
            continue;
        }
        bool refused = false;
        // The key is fetched only when the certificate does not already have one.
        if (!cert->hasPrivateKey() && !cert->fetchPrivateKey(refused, log)) {
            log.LogError("Certificate does not have the associated private key.");
            log.LogData("CertDN", subjectDn.getUtf8());
            failed = true;
            continue;
        }
        auto ias = issuerAndSerialAsn(*cert, log);
        if (!ias) {
            log.LogError("Failed to create IssuerAndSerial ASN.1");
            failed = true;
            continue;
        }
        // The attributes are signed as a SET and carried as [0].
        auto attrs = buildSignedAttributes(contentDigest, hashId, *cert, log);
        DataBuffer attrsDer;
        if (!attrs->encodeDer(attrsDer, log)) {
            log.LogError("Failed to encode the authenticated attributes.");
            failed = true;
            continue;
        }
        // The wrapper gets copies because attrs still owns its children. Each attribute goes
        // through its own DER, so its encoding is the same in the carried form.
        auto tagged = Asn1::newContextConstructed(0);
        for (int32_t i = 0; i < attrs->numChildren(); ++i)
            tagged->append(copyNode(*attrs->getChild(i), log));

        DataBuffer attrsDigest, digestInfo;
        // The signature covers the digest of the attributes, not the content digest, which is
        // inside them. The DigestInfo built next also names the hash, and a verifier reads that
        // name back in decryptSignatureDigest.
        digestBytes(attrsDer.getData(), attrsDer.getSize(), hashId, attrsDigest);
        if (!buildDigestInfo(hashId, attrsDigest.getData(), attrsDigest.getSize(), digestInfo)) {
            log.LogError("Failed to sign digest of authenticated attributes.");
            failed = true;
            continue;
        }
        log.LogDataLong("numAsnBytesToSign", static_cast<int32_t>(digestInfo.getSize()));
        DataBuffer keyDer;
        RsaKey key;
        // A failure of either step ends here, and the raw key bytes are wiped before moving to the
        // next signer.
        if (!cert->copyPrivateKeyDer(keyDer) || !rsaPrivateKeyFromDer(keyDer, key, log)) {
            keyDer.secureClear();
            log.LogError("Invalid RSA DER private key.");
            failed = true;
            continue;
        }
        // However the key was had (given, exported or kept in its store), a
        // signature by another key verifies for no one.
        const bool own = cert->isOwnKey(keyDer, log);
        // Wiped only now because the ownership check above still reads the DER. Signing uses the
        // parsed key, so the buffer is no longer needed on either path.
        keyDer.secureClear();
        if (!own) {
            log.LogError("The private key is not the signing certificate's: its public half is "
                         "not the certificate's public key");
            log.LogData("CertDN", subjectDn.getUtf8());
            failed = true;
            continue;
        }
        DataBuffer sig;
        if (!SignSslSig(digestInfo.getData(), digestInfo.getSize(), key, sig, log)) {
            log.LogError("Failed to sign digest of authenticated attributes.");
            failed = true;
            continue;
        }
        log.LogDataLong("rsaSigLen", static_cast<int32_t>(sig.getSize()));
        // The order of the appends is the SignerInfo syntax: version, issuer and serial, digest
        // algorithm, signed attributes, signature algorithm, signature. Version 1 goes with naming
        // the signer by issuer and serial.
        auto si = Asn1::newSequence();
        si->append(Asn1::newInteger(1));
        si->append(std::move(ias));
        si->append(digestAlgorithmAsn(hashId));
        si->append(std::move(tagged));
        auto sigAlg = Asn1::newSequence();
        // Plain rsaEncryption, with the hash named in the digest algorithm field. On verification
        // this is the case that leaves namedHash at 0.
        sigAlg->append(Asn1::newOid("1.2.840.113549.1.1.1"));
        sigAlg->append(Asn1::newNull());
        si->append(std::move(sigAlg));
        si->append(Asn1::newOctetString(sig.getData(), sig.getSize()));
        signerInfos->append(std::move(si));
    }
    // Checked before anything is assembled. For example, with three signers of which the second
    // has no private key, the other two are signed but the call still returns false.
    if (failed) {
        log.LogError("Failed to create one or more SignerInfos...");
        return false;
    }

    auto sd = Asn1::newSequence();
    sd->append(Asn1::newInteger(1));
    // One entry is enough for any number of signers, since they all use the same hashId.
    auto algs = Asn1::newSet();
    algs->append(digestAlgorithmAsn(hashId));
    sd->append(std::move(algs));
    auto inner = Asn1::newSequence();
    inner->append(Asn1::newOid("1.2.840.113549.1.7.1"));
    // A detached message leaves out the [0] content and keeps only the content type OID. The
    // verifier must then be given the content separately.
    if (!detached) {
        auto wrap = Asn1::newContextConstructed(0);
        wrap->append(Asn1::newOctetString(content.getData(), content.getSize()));
        inner->append(std::move(wrap));
    }
    sd->append(std::move(inner));

    {
        LogContextExitor cctx(log, "AddingCertsToASN");
        auto certs = Asn1::newContextConstructed(0);
        // Subject names already embedded. It is shared by all signers, so an issuer common to two
        // chains is written once.
        std::set<std::string> added;
        int32_t numAdded = 0;
        // Returns nothing and reports through failed, which is tested after the loop. The name is
        // recorded only when the certificate was really added.
        auto addOne = [&](Certificate& c, const std::string& dn) {
            log.LogData("addingCert", dn.c_str());
            if (!addCertificateToAsn(c, *certs, log)) {
                log.LogError("Failed to add certificate to ASN");
                failed = true;
                return;
            }
            added.insert(dn);
            ++numAdded;
        };
        for (Certificate* cert : signers) {
            if (!cert) continue;
            XString dnX;
            cert->getSubjectDN(dnX, log);
            const std::string dn = dnX.getUtf8();
            // Also true when an earlier signer's chain already brought this subject in.
            if (added.count(dn)) continue;
            // Without the chain, the signer's own certificate is still embedded further down,
            // which lets a verifier find the public key in the message itself.
            if (!includeChain) {
                log.LogInfo("Not embedding certificate chain..");
            } else {
                std::vector<std::unique_ptr<Certificate>> chain;
                bool completed = false;
                // A chain that cannot be built fails the whole message instead of yielding one
                // with missing issuers.
                if (!sysCerts.BuildCertChain(cert, includeRoot, chain, completed, log, verbose)) {
                    log.LogError("Failed to build certificate chain");
                    failed = true;
                    continue;
                }
                log.LogDataLong("numCertsInChain", static_cast<int32_t>(chain.size()));
                for (auto& c : chain) {
                    XString serial, cdn;
                    c->getSerialNumber(serial, log);
                    log.LogData("AddingCertWithSerialNumber", serial.getUtf8());
                    c->getSubjectDN(cdn, log);
                    if (added.count(cdn.getUtf8())) {
                        log.LogInfo("Skipping this cert because it was already added...");
                        log.LogData("distinguishedName", cdn.getUtf8());
                        continue;
                    }
                    addOne(*c, cdn.getUtf8());
                }
            }
            XString serial;
            cert->getSerialNumber(serial, log);
            log.LogData("AddingFinalCertWithSerialNumber", serial.getUtf8());
            // The signer comes after its chain.
            addOne(*cert, dn);
        }
        log.LogDataLong("numCertsAdded", numAdded);
        // The certificates field is optional, so it is omitted rather than written as an empty
        // [0].
        if (numAdded > 0) sd->append(std::move(certs));
    }
    sd->append(std::move(signerInfos));
    // Catches failures from the certificate step; signer failures have already returned above.
    if (failed) return false;

    // The outer ContentInfo: the signed data OID, then the structure inside an explicit [0].
    auto ci = Asn1::newSequence();
    ci->append(Asn1::newOid("1.2.840.113549.1.7.2"));
    auto wrap = Asn1::newContextConstructed(0);
    wrap->append(std::move(sd));
    ci->append(std::move(wrap));
    return ci->encodeDer(out, log);
}

// ---- Verification ---------------------------------------------------------------

bool SignerInfo::decryptSignatureDigest(const DataBuffer& publicKeyDer, StringBuffer& digestOid,
                                        DataBuffer& digest, LogBase& log) const {
    // rsaEncryption, or an RSA PKCS#1 v1.5 algorithm that also names its
    // digest (sha256WithRSAEncryption and its kind, which signers may put
    // here): then the signer's digest algorithm and the DigestInfo inside
    // must be that digest.
    int32_t namedHash = 0;
    // Plain rsaEncryption skips this block and leaves namedHash at 0, which also turns off the
    // second comparison further down. With sha256WithRSAEncryption, namedHash becomes the SHA-256
    // id, and the signer's digest OID must then be 2.16.840.1.101.3.4.2.1.
    if (!m_digestEncryptionAlgOid.equalsUtf8("1.2.840.113549.1.1.1")) {
        bool ecdsa = false;
        namedHash = sigcheck::signatureHashId(m_digestEncryptionAlgOid.getUtf8(), ecdsa);
        // ECDSA is refused because the value is opened with an RSA public key below. An OID with
        // no known hash is refused as well.
        if (namedHash == 0 || ecdsa) {
            log.LogError("Digest encryption algorithm not supported.");
            log.LogData("digestEncAlgOid", m_digestEncryptionAlgOid.getUtf8());
            return false;
        }
        const DigestKind* signerDigest = digestByOid(m_digestAlgOid.getUtf8());
        if (signerDigest == nullptr || signerDigest->hashId != namedHash) {
            log.LogError("The signature algorithm names a digest other than the signer's digest "
                         "algorithm.");
            log.LogData("digestEncAlgOid", m_digestEncryptionAlgOid.getUtf8());
            log.LogData("digestAlgOid", m_digestAlgOid.getUtf8());
            return false;
        }
    }
    RsaKey key;
    if (!rsaPublicKeyFromDer(publicKeyDer, key, log)) {
        log.LogError("Invalid RSA DER public key.");
        return false;
    }
    DataBuffer block;
    // Opening the signature yields the bytes that were signed, expected to be a DigestInfo. A
    // wrong key or a damaged signature fails here or in the decoding that follows.
    if (!UnsignRsa(m_encryptedDigest.getData(), m_encryptedDigest.getSize(), key, block, log)) {
        log.LogError("Failed to decrypt (unsign) digest.");
        return false;
    }
    auto root = Asn1::decodeDer(block.getData(), block.getSize(), log);
    if (!root) {
        log.LogError("Failed to decode digest ASN.1.");
        return false;
    }
    // The block must be exactly one DER DigestInfo: nothing after it and
    // nothing a lax reading would skip.
    DataBuffer again;
    // An encoding that fails leaves `again` unequal to the block: refused below.
    (void)root->encodeDer(again, log);
    // Expected shape: SEQUENCE { SEQUENCE { OID, ... }, OCTET STRING }. Missing children come back
    // as null and are caught by the condition below.
    Asn1* alg = root->getChild(0);
    Asn1* oid = alg ? alg->getChild(0) : nullptr;
    Asn1* value = root->getChild(1);
    digestOid.clear();
    digest.clear();
    // Tag 16 is SEQUENCE and tag 4 OCTET STRING. Re-encoding must reproduce the block byte for
    // byte, so trailing bytes or non-DER lengths fail the comparison. The OID text is read in the
    // middle of this condition, which is why the failure branch clears digestOid again.
    if (root->tag() != 16 || root->numChildren() != 2 || !again.equals(block) || !oid ||
        !oid->getOidText(digestOid) || !value || value->tag() != 4 || value->content().empty()) {
        log.LogError("Invalid digest ASN.1");
        log.LogDataHex("ASN1_data", block.getData(), block.getSize());
        digestOid.clear();
        return false;
    }
    const DigestKind* inside = digestByOid(digestOid.getString());
    // Applies only when the signature algorithm named a hash. For plain rsaEncryption an unknown
    // OID passes through here and verifySignature rejects it.
    if (namedHash != 0 && (inside == nullptr || inside->hashId != namedHash)) {
        log.LogError("The signature's DigestInfo names a digest other than its algorithm's.");
        log.LogData("digestOid", digestOid.getString());
        digestOid.clear();
        return false;
    }
    // Filled only after every check has passed, so a refused DigestInfo leaves digest empty.
    digest.append(value->content().data(), static_cast<uint32_t>(value->content().size()));
    return true;
}

// Searches the certificates carried in the message first and asks the system stores only if none
// matches. The caller owns the result; null means that no certificate was found or that the stored
// one did not parse.
std::unique_ptr<TessaroX509> findSignerCertificate(const char* issuerCn, const char* serialHex,
                                                   ExtPtrArray& certs, SystemCerts& sysCerts,
                                                   LogBase& log, bool verbose) {
    // Most candidates are expected not to match, so their parse and match messages are kept out of
    // the caller's log.
    LogNull quiet;
    for (int32_t i = 0; i < certs.getSize(); ++i) {
        // Entries that are not buffers or are empty are skipped.
        auto* der = dynamic_cast<DataBuffer*>(certs.elementAt(i));
        if (!der || der->getSize() == 0) continue;
        auto x = std::make_unique<TessaroX509>();
        if (x->loadDer(*der, quiet, false) &&
            x->matchesIssuerCnAndSerial(issuerCn, serialHex, quiet)) {
            if (verbose) log.LogInfo("Found matching certificate in PKCS7");
            return x;
        }
    }
    DataBuffer der;
    // Takes the serial first and the issuer second, the reverse of matchesIssuerCnAndSerial. Both
    // are plain strings, so the compiler will not notice a swap.
    if (!sysCerts.findCertDer(serialHex, issuerCn, der, log, verbose)) return nullptr;
    auto x = std::make_unique<TessaroX509>();
    if (!x->loadDer(der, log, verbose)) {
        log.LogError("Failed to load certificate DER...");
        return nullptr;
    }
    return x;
}

// Reads the time by converting the attributes to XML and searching the text. The output stays
// empty when the attribute is absent, has no utctime element after it, or the DER cannot be
// converted; none of these is an error for the caller.
void signingTimeFromAttributes(const DataBuffer& attrsDer, StringBuffer& out) {
    out.clear();
    LogNull quiet;
    StringBuffer xml;
    if (!derToXml(attrsDer, xml, nullptr, quiet, false)) return;
    const char* s = xml.getString();
    const char* p = std::strstr(s, "<oid>1.2.840.113549.1.9.5</oid>");
    if (!p) return;
    p = std::strstr(p, "<utctime>");
    if (!p) return;
    // Steps over the 9 characters of "<utctime>", so the text up to the next '<' is the time
    // itself.
    p += 9;
    const char* e = std::strchr(p, '<');
    if (e) out.appendN(p, static_cast<int32_t>(e - p));
}

// Verifies against the content embedded in the message. The content is copied to out before any
// check, so out is filled even when this returns false, and the return value must decide whether
// it is used.
bool Pkcs7_SignedData::verifyOpaque(DataBuffer& out, ExtPtrArray& certs, ExtPtrArray& signedAttrs,
                                    SystemCerts& sysCerts, LogBase& log, bool verbose) {
    out.copyFrom(m_content);
    MemoryDataSource src;
    src.setData(m_content.getData(), m_content.getSize(), false);
    return verifySignature(src, certs, signedAttrs, sysCerts, log, verbose);
}

// Works in two passes over the signers. The first compares content digests and fails the call on
// any mismatch; the second opens the signatures and skips signers it cannot verify. The result is
// true when at least one signer verified, and the member lists tell which ones and whether they
// are trusted.
bool Pkcs7_SignedData::verifySignature(DataSource& source, ExtPtrArray& certs,
                                       ExtPtrArray& signedAttrs, SystemCerts& sysCerts,
                                       LogBase& log, bool verbose) {
    // Results of an earlier run are dropped before anything can fail, so a failed call never
    // leaves old signers visible to the accessors.
    m_signerCerts.clear();
    m_signingTimes.clear();
    m_signerTrusted.clear();
    m_everySignerVerified = false;
    LogContextExitor ctx(log, "verifySignature");
    log.LogDataLong("NumSigners", static_cast<int32_t>(m_signerInfos.size()));
    log.LogDataLong("NumDigestAlgorithms", static_cast<int32_t>(m_digestAlgs.size()));

    // Every listed digest once, in one pass over the content.
    struct Running {
        const DigestKind* kind;
        std::unique_ptr<DigestById> digest;
        std::vector<uint8_t> result;
    };
    std::vector<Running> running;
    for (auto& alg : m_digestAlgs) {
        const DigestKind* k = digestByOid(alg->m_oid.getString());
        // An unknown listed algorithm is ignored here. It matters only if a signer uses it, and
        // the first pass then rejects that signer.
        if (!k) continue;
        bool have = false;
        for (auto& r : running)
            have = have || r.kind == k;
        // A digest listed twice is computed once; comparing table pointers is enough to spot it.
        if (have) continue;
        std::string msg = std::string("Computing ") + k->name + " message digest.";
        log.LogInfo(msg.c_str());
        running.push_back({k, std::make_unique<DigestById>(k->hashId), {}});
    }
    std::vector<unsigned char> buf(4096);
    int64_t total = 0;
    while (!source.endOfStream()) {
        uint32_t n = 0;
        // A failed read ends the loop just as the end of the data does, and the digests then cover
        // the bytes read so far.
        if (!source.readChunk(buf.data(), 4096, &n, log) || n == 0) break;
        total += n;
        for (auto& r : running)
            r.digest->update(buf.data(), n);
    }
    log.LogDataInt64("NumBytesDigested", total);
    // Finalized once and stored, because several signers may compare against the same value.
    for (auto& r : running) {
        r.result.resize(r.digest->digestLength());
        r.digest->final(r.result.data());
        if (verbose)
            log.LogDataHex(r.kind->hashTag, r.result.data(),
                           static_cast<uint32_t>(r.result.size()));
    }
    // The computed digest of an algorithm, or null when it was not listed.
    auto computed = [&](const DigestKind* k) -> const std::vector<uint8_t>* {
        for (auto& r : running)
            if (r.kind == k) return &r.result;
        return nullptr;
    };
    // A null first argument, meaning an algorithm missing from the message's list, counts as a
    // mismatch.
    auto sameBytes = [](const std::vector<uint8_t>* a, const DataBuffer& b) {
        return a && b.equalsBytes(a->data(), static_cast<uint32_t>(a->size()));
    };

    log.LogDataLong("numSigners", static_cast<int32_t>(m_signerInfos.size()));
    // Must come before the final count: with no signers, zero verified would equal zero expected
    // and m_everySignerVerified would become true.
    if (m_signerInfos.empty()) {
        log.LogError("Unable to verify hash!");
        return false;
    }
    // Every signer must agree with the content before any signature is opened. With two signers, a
    // wrong message digest in the second fails the whole call even if the first is good.
    for (auto& si : m_signerInfos) {
        log.LogData("signerDigestAlgOid", si->m_digestAlgOid.getUtf8());
        log.LogDataLong("messageDigestSize", static_cast<int32_t>(si->m_messageDigest.getSize()));
        if (si->m_messageDigest.getSize() == 0) {
            log.LogError("SignerInfo message digest is empty!");
            return false;
        }
        const DigestKind* k = digestByOid(si->m_digestAlgOid.getUtf8());
        if (!k) {
            log.LogError("Unrecognized digest algorithm OID in SignerInfo.");
            log.LogData("oid", si->m_digestAlgOid.getUtf8());
            return false;
        }
        const auto* c = computed(k);
        if (!sameBytes(c, si->m_messageDigest)) {
            std::string msg = std::string(k->name) + " message digest does not match.";
            log.LogError(msg.c_str());
            if (c && k->hashId == hashid::kSha1)
                log.LogDataHex("computedHash", c->data(), static_cast<uint32_t>(c->size()));
            return false;
        }
    }

    // From here a signer with a problem is skipped with continue and simply not counted, so the
    // others still get their chance.
    int32_t numVerified = 0;
    for (size_t i = 0; i < m_signerInfos.size(); ++i) {
        SignerInfo& si = *m_signerInfos[i];
        char name[32];
        std::snprintf(name, sizeof name, "Signer_%d", static_cast<int>(i));
        LogContextExitor sctx(log, name);
        if (si.m_issuerCN.getSizeUtf8() == 0) {
            log.LogInfo("Issuer CN is emtpy.");
            continue;
        }
        if (si.m_serialNumber.getSizeUtf8() == 0) {
            log.LogInfo("Serial number is emtpy.");
            continue;
        }
        log.LogData("issuerCN", si.m_issuerCN.getUtf8());
        log.LogData("serialNum", si.m_serialNumber.getUtf8());
        auto cert = findSignerCertificate(si.m_issuerCN.getUtf8(), si.m_serialNumber.getUtf8(),
                                          certs, sysCerts, log, verbose);
        if (!cert) {
            log.LogInfo("Cannot find matching certificate.");
            continue;
        }
        DataBuffer pub;
        if (!cert->getPublicKeyBits(pub, log) || pub.getSize() == 0) {
            log.LogInfo("Failed to get public key.");
            continue;
        }
        // Recovers which digest the signer signed and under which algorithm. That algorithm, taken
        // from inside the signature, selects the hash for the comparison below.
        StringBuffer digestOid;
        DataBuffer signedDigest;
        if (!si.decryptSignatureDigest(pub, digestOid, signedDigest, log)) {
            log.LogInfo("Failed to decrypt digest.");
            continue;
        }
        log.LogData("digestOid", digestOid.getString());
        const DigestKind* k = digestByOid(digestOid.getString());
        if (!k) {
            log.LogError("Unrecognized digest OID");
            log.LogData("digestOID", digestOid.getString());
            continue;
        }
        StringBuffer signingTime;
        bool verified = false;
        // Attributes are matched to signers by position, so signedAttrs must have its entries in
        // the order of m_signerInfos. The bytes are hashed as they stand and must therefore be in
        // the SET form that was signed, not the [0] form carried in the message.
        auto* attrs = dynamic_cast<DataBuffer*>(signedAttrs.elementAt(static_cast<int32_t>(i)));
        if (attrs && attrs->getSize() > 0) {
            // Read before the signature is checked, but stored only if the signer verifies.
            signingTimeFromAttributes(*attrs, signingTime);
            DataBuffer aaDigest;
            digestBytes(attrs->getData(), attrs->getSize(), k->hashId, aaDigest);
            if (aaDigest.equals(signedDigest)) {
                log.LogInfo("Digest of authenticated attributes DER matches.");
                verified = true;
            } else {
                log.LogError(
                    "Authenticated attributes DER digest does not match the decrypted digest.");
                log.LogDataHex("aaDigest", aaDigest.getData(), aaDigest.getSize());
                log.LogDataLong("aaDigestSize", static_cast<int32_t>(aaDigest.getSize()));
                log.LogDataHex("decryptedDigest", signedDigest.getData(), signedDigest.getSize());
                log.LogDataLong("decryptedDigestSize",
                                static_cast<int32_t>(signedDigest.getSize()));
            }
        } else {
            // Without signed attributes the signature covers the content digest directly. If the
            // algorithm was not listed in the message, computed returns null and the signer does
            // not verify.
            verified = sameBytes(computed(k), signedDigest);
        }
        if (!verified) continue;
        // A valid signature is not yet a trusted one: the signer's
        // certificate must be valid now and chain to a root of a ROOT store,
        // with the certificates the message carries as intermediates.
        bool trusted = false;
        {
            LogContextExitor tctx(log, "signerTrust");
            auto c = Certificate::createFromDer(cert->derBuffer(), false, log);
            std::vector<std::unique_ptr<Certificate>> carried;
            LogNull quiet;
            // Carried certificates that do not parse are left out quietly; they can only matter as
            // intermediates for the path.
            for (int32_t j = 0; j < certs.getSize(); ++j)
                if (auto* der = dynamic_cast<DataBuffer*>(certs.elementAt(j)))
                    if (auto k = Certificate::createFromDer(*der, false, quiet))
                        carried.push_back(std::move(k));
            CertPathPolicy policy;
            policy.purpose = CertPurpose::EmailProtection;
            // A certificate that could not be created, or any path error, gives an untrusted
            // signer but does not undo the verified signature.
            trusted = c && verifyCertChain(*c, carried, policy, sysCerts, log, verbose) ==
                               CertPathError::None;
            log.LogDataLong("chainsToTrustedRoot", trusted ? 1 : 0);
        }
        // The three lists grow together and only for verified signers, so their index is not the
        // signer's position in the message. If Signer_0 fails and Signer_1 verifies, index 0
        // describes Signer_1.
        ++numVerified;
        m_signerCerts.push_back(std::move(cert));
        m_signingTimes.push_back(std::make_unique<StringBuffer>(signingTime));
        m_signerTrusted.push_back(trusted);
    }
    // Set before the return so that callers can tell a partly verified message apart: with one of
    // two signers verified, this is false while the function returns true.
    m_everySignerVerified = numVerified == static_cast<int32_t>(m_signerInfos.size());
    if (numVerified > 0) {
        log.LogInfo("Signature verified.");
        return true;
    }
    log.LogError("Failed to verify signature.");
    return false;
}

// Holds the object's lock for the whole verification, since the result lists are rebuilt during
// it. Fails at once when the loaded message is not signed data, leaving out untouched.
bool Pkcs7::verifyOpaque(DataBuffer& out, SystemCerts& sysCerts, LogBase& log, bool verbose) {
    CritSecExitor lock(*this);
    if (!m_signed) {
        log.LogError("Cannot verify opaque signature -- not a PKCS7 SignedData object.");
        return false;
    }
    return m_signed->verifyOpaque(out, m_certs, m_signedAttrs, sysCerts, log, verbose);
}

// Same as the opaque case, except that the caller supplies the content, which is read from the
// source's current state to its end.
bool Pkcs7::verifyDetached(DataSource& content, SystemCerts& sysCerts, LogBase& log, bool verbose) {
    CritSecExitor lock(*this);
    if (!m_signed) {
        log.LogError("Cannot verify detached signature -- not a PKCS7 SignedData object.");
        return false;
    }
    return m_signed->verifySignature(content, m_certs, m_signedAttrs, sysCerts, log, verbose);
}

// Counts the signers verified by the last run, not all signers named in the message.
int32_t Pkcs7::numSignerCerts() const {
    return m_signed ? static_cast<int32_t>(m_signed->m_signerCerts.size()) : 0;
}

// The pointer stays owned by the signed data object. The next verification clears the list and
// invalidates it, so callers must not keep or delete it.
TessaroX509* Pkcs7::getSignerCert(int32_t index) const {
    if (!m_signed || index < 0 || index >= numSignerCerts()) return nullptr;
    return m_signed->m_signerCerts[index].get();
}

// True with an empty string means the signer verified but gave no readable signing time; false
// means the index is out of range or there is no signed data.
bool Pkcs7::getSigningTime(int32_t index, StringBuffer& out) const {
    out.clear();
    if (!m_signed || index < 0 || index >= static_cast<int32_t>(m_signed->m_signingTimes.size()))
        return false;
    out.appendSb(*m_signed->m_signingTimes[index]);
    return true;
}

// Stricter than a successful verification: every signer in the message must have verified and each
// must chain to a trusted root. The test for an empty list keeps the loop from returning true with
// nothing checked.
bool Pkcs7::allSignaturesTrusted() const {
    if (!m_signed || !m_signed->m_everySignerVerified || m_signed->m_signerTrusted.empty())
        return false;
    for (bool t : m_signed->m_signerTrusted)
        if (!t) return false;
    return true;
}

// Uses the same index as getSignerCert. An index out of range gives false, just like an untrusted
// signer.
bool Pkcs7::isSignerTrusted(int32_t index) const {
    if (!m_signed || index < 0 || index >= static_cast<int32_t>(m_signed->m_signerTrusted.size()))
        return false;
    return m_signed->m_signerTrusted[index];
}

} // namespace tessaro
