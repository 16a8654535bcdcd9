#pragma once

// Checks a signature made with an X.509 signature algorithm (RSA PKCS#1 v1.5
// or ECDSA, with the digest the algorithm names), or with a scheme named by
// its kind and hash (RSA-PSS too, as TLS names them), under a
// subjectPublicKeyInfo key (RSA or an EC key on a NIST prime curve).

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;

namespace sigcheck {

enum class SigKind { RsaPkcs1, RsaPss, Ecdsa };

// The hash id (crypto/AlgorithmIds.h) of a signature algorithm OID; 0 for
// one not supported. ecdsa tells which family the algorithm is.
int32_t signatureHashId(const char* signatureOid, bool& ecdsa);

// MD2, MD5 and SHA-1 signatures: refused on certificates below the root.
bool isWeakSignatureAlgorithm(const char* signatureOid);

// Verifies `signature` over `signedBytes`. The key is given as the
// algorithm OID, its parameter OID (the curve of an EC key) and its bits.
// False, with the reason logged, for a mismatch or anything unsupported.
bool verifySignature(const char* keyAlgorithmOid, const char* keyParameterOid,
                     const DataBuffer& keyBits, const char* signatureOid,
                     const DataBuffer& signedBytes, const DataBuffer& signature, LogBase& log);

// Verifies a signature of the kind over `signedBytes` digested with the
// hash id, under the key (as for verifySignature). An RSA kind needs an RSA
// key, ECDSA an EC key; RSA-PSS takes SHA-256, SHA-384 or SHA-512 with a
// salt of the digest's length.
bool verifyWithKey(const char* keyAlgorithmOid, const char* keyParameterOid,
                   const DataBuffer& keyBits, SigKind kind, int32_t hashId,
                   const uint8_t* signedBytes, uint32_t signedLength, const uint8_t* sig,
                   uint32_t sigLength, LogBase& log);

} // namespace sigcheck

} // namespace tessaro
