#pragma once

// Checks a signature made with an X.509 signature algorithm (RSA PKCS#1 v1.5
// or ECDSA, with the digest the algorithm names) under a subjectPublicKeyInfo
// key (RSA or an EC key on a NIST prime curve).

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;

namespace sigcheck {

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

} // namespace sigcheck

} // namespace tessaro
