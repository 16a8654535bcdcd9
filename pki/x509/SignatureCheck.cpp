/*
 * Looks up a signature algorithm OID in a fixed table to learn its digest, key family and
 * strength, and verifies signatures with what it finds. verifySignature resolves the OID and
 * passes a kind and hash id on to verifyWithKey, which can also be called directly with them.
 * There the key's OID is matched against the kind, the data is digested, and the key is parsed and
 * handed to the EC or RSA routine. Nothing is kept between calls.
 */
#include "pki/x509/SignatureCheck.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/DigestById.h"
#include "pki/ec/EcKey.h"
#include "pki/rsa/RsaKey.h"
#include "pki/rsa/RsaPss.h"

#include <cstring>

namespace tessaro::sigcheck {

namespace {

struct SigAlg {
    const char* oid;
    int32_t hashId;
    bool ecdsa;
    // Only reported through isWeakSignatureAlgorithm. verifySignature does not read it, so a
    // caller that refuses such algorithms has to ask separately.
    bool weak;
};

// RSA-PSS has no row, so verifySignature answers its OID with "Unsupported signature algorithm.";
// that scheme is reached through verifyWithKey alone. Two OIDs stand for SHA-1 with RSA and give
// the same result.
const SigAlg kSigAlgs[] = {
    {"1.2.840.113549.1.1.2", hashid::kMd2, false, true},
    {"1.2.840.113549.1.1.4", hashid::kMd5, false, true},
    {"1.2.840.113549.1.1.5", hashid::kSha1, false, true},
    {"1.3.14.3.2.29", hashid::kSha1, false, true},
    {"1.2.840.113549.1.1.11", hashid::kSha256, false, false},
    {"1.2.840.113549.1.1.12", hashid::kSha384, false, false},
    {"1.2.840.113549.1.1.13", hashid::kSha512, false, false},
    {"1.2.840.10045.4.1", hashid::kSha1, true, true},
    {"1.2.840.10045.4.3.2", hashid::kSha256, true, false},
    {"1.2.840.10045.4.3.3", hashid::kSha384, true, false},
    {"1.2.840.10045.4.3.4", hashid::kSha512, true, false},
};

const SigAlg* findSigAlg(const char* oid) {
    if (oid == nullptr) return nullptr;
    for (const auto& a : kSigAlgs)
        if (std::strcmp(oid, a.oid) == 0) return &a;
    return nullptr;
}

} // namespace

int32_t signatureHashId(const char* signatureOid, bool& ecdsa) {
    const SigAlg* a = findSigAlg(signatureOid);
    // Written for an unknown OID too, where it is false just as for RSA; the returned 0 is what
    // tells the two apart.
    ecdsa = a != nullptr && a->ecdsa;
    return a != nullptr ? a->hashId : 0;
}

bool isWeakSignatureAlgorithm(const char* signatureOid) {
    const SigAlg* a = findSigAlg(signatureOid);
    // False for an unknown OID as well, so this answer does not mean that the algorithm is
    // supported.
    return a != nullptr && a->weak;
}

bool verifySignature(const char* keyAlgorithmOid, const char* keyParameterOid,
                     const DataBuffer& keyBits, const char* signatureOid,
                     const DataBuffer& signedBytes, const DataBuffer& signature, LogBase& log) {
    const SigAlg* alg = findSigAlg(signatureOid);
    if (alg == nullptr) {
        log.LogError("Unsupported signature algorithm.");
        log.LogData("signatureAlgorithm", signatureOid != nullptr ? signatureOid : "");
        return false;
    }
    const bool verified = verifyWithKey(keyAlgorithmOid, keyParameterOid, keyBits,
                                        alg->ecdsa ? SigKind::Ecdsa : SigKind::RsaPkcs1,
                                        alg->hashId, signedBytes.getData(), signedBytes.getSize(),
                                        signature.getData(), signature.getSize(), log);
    log.LogDataLong("SignatureVerified", verified ? 1 : 0);
    return verified;
}

bool verifyWithKey(const char* keyAlgorithmOid, const char* keyParameterOid,
                   const DataBuffer& keyBits, SigKind kind, int32_t hashId,
                   const uint8_t* signedBytes, uint32_t signedLength, const uint8_t* sig,
                   uint32_t sigLength, LogBase& log) {
    const bool rsaKey =
        keyAlgorithmOid != nullptr && std::strcmp(keyAlgorithmOid, "1.2.840.113549.1.1.1") == 0;
    const bool ecKey =
        keyAlgorithmOid != nullptr && std::strcmp(keyAlgorithmOid, "1.2.840.10045.2.1") == 0;
    // Both RSA kinds need the same key OID. A null key OID leaves both flags false and is refused
    // for every kind. Checking here keeps an EC point from reaching the RSA parser, and the
    // reverse.
    if ((kind == SigKind::Ecdsa && !ecKey) || (kind != SigKind::Ecdsa && !rsaKey)) {
        log.LogError("The signature algorithm does not fit the signer's key.");
        return false;
    }
    DataBuffer digest;
    digestBytes(signedBytes, signedLength, hashId, digest);
    if (kind == SigKind::Ecdsa) {
        ec::EcPublicKey key;
        // The key bits of an EC key are just a point, so the curve has to come from the parameter
        // OID. RSA ignores that parameter.
        const ec::Curve curve = ec::curveFromOid(keyParameterOid);
        if (!ec::loadPublicPoint(curve, keyBits.getData(), keyBits.getSize(), key, log)) {
            log.LogError("Invalid EC public key.");
            return false;
        }
        return ec::ecdsaVerifyDer(key, digest.getData(), digest.getSize(), sig, sigLength, log);
    }
    RsaKey key;
    if (!rsaPublicKeyFromDer(keyBits, key, log)) {
        log.LogError("Invalid RSA DER public key.");
        return false;
    }
    // The RSA routines give two answers: the return value and this flag. Success needs both to be
    // true.
    bool verified = false;
    if (kind == SigKind::RsaPss) {
        if (!rsaPssVerify(key, hashId, digest.getData(), digest.getSize(), sig, sigLength, verified,
                          log))
            return false;
        return verified;
    }
    // The whole block must be the one made over this digest with the
    // algorithm named: nothing after the DigestInfo, no other digest.
    if (!rsaVerifyPkcs1(sig, sigLength, hashId, digest.getData(), digest.getSize(), verified, key,
                        log)) {
        log.LogError("Failed to unsign certificate signature.");
        return false;
    }
    return verified;
}

} // namespace tessaro::sigcheck
