#pragma once

// RSASSA-PSS (RFC 8017) as TLS uses it: SHA-256, SHA-384 or SHA-512 with
// MGF1 over the same hash and a salt as long as the digest. The padding and
// the arithmetic are Nettle's; the key comes from an RsaKey.

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;
class RsaKey;

// The check of a signature over a digest already made with the hash id
// (SHA-256, SHA-384 or SHA-512). False, logged, when the check cannot be
// made (another hash, a bad key, a signature not of the modulus length);
// `verified` tells whether the signature is good.
[[nodiscard]] bool rsaPssVerify(RsaKey& key, int32_t hashId, const uint8_t* digest,
                                uint32_t digestLength, const uint8_t* sig, uint32_t sigLength,
                                bool& verified, LogBase& log);

// Signs a digest with the private key and a fresh random salt; out becomes
// the signature at the modulus length.
[[nodiscard]] bool rsaPssSign(RsaKey& key, int32_t hashId, const uint8_t* digest,
                              uint32_t digestLength, DataBuffer& out, LogBase& log);

// PKCS#1 v1.5 signature over the DigestInfo of a digest made with the hash
// id; out becomes the signature at the modulus length.
[[nodiscard]] bool rsaSignPkcs1(RsaKey& key, int32_t hashId, const uint8_t* digest,
                                uint32_t digestLength, DataBuffer& out, LogBase& log);

} // namespace tessaro
