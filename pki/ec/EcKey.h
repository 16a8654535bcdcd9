#pragma once

// Elliptic-curve public keys on the NIST prime curves, ECDSA signature
// checks and Ed25519 signature checks. The curve arithmetic is Nettle's
// (hogweed); this file only moves bytes between the wire forms (X.509, CMS,
// TLS, SSH) and its calls.

#include "core/text/DataBuffer.h"

#include <cstdint>

namespace tessaro {

class LogBase;

namespace ec {

enum class Curve { None, P256, P384, P521 };

// From the namedCurve OID of a key's parameters (1.2.840.10045.3.1.7,
// 1.3.132.0.34, 1.3.132.0.35); None for any other.
Curve curveFromOid(const char* oid);
// "P-256", "P-384", "P-521"; "" for None.
const char* curveName(Curve c);
// Bytes of one coordinate (32, 48, 66); 0 for None.
uint32_t coordinateBytes(Curve c);

// A public key: its curve and its point in the uncompressed form
// (04 || X || Y), checked to lie on the curve when it was loaded.
struct EcPublicKey {
    Curve curve = Curve::None;
    DataBuffer point;
};

// Takes an uncompressed point (the subjectPublicKey of a certificate, an
// ECDH share, an SSH ecdsa key blob's Q); false, logged, for another
// encoding, a wrong length or a point off the curve.
[[nodiscard]] bool loadPublicPoint(Curve c, const uint8_t* data, uint32_t length, EcPublicKey& out,
                                   LogBase& log);

// ECDSA over a digest already made (any length: the curve takes its leading
// bits), with r and s as unsigned big-endian numbers (SSH's form).
[[nodiscard]] bool ecdsaVerify(const EcPublicKey& key, const uint8_t* digest, uint32_t digestLength,
                               const uint8_t* r, uint32_t rLength, const uint8_t* s,
                               uint32_t sLength);

// The same with the signature as DER SEQUENCE { INTEGER r, INTEGER s } (the
// form of X.509, CMS and TLS); a malformed signature is logged and false.
[[nodiscard]] bool ecdsaVerifyDer(const EcPublicKey& key, const uint8_t* digest,
                                  uint32_t digestLength, const uint8_t* sig, uint32_t sigLength,
                                  LogBase& log);

// Ed25519 (RFC 8032) over a whole message, with a 32-byte public key and a
// 64-byte signature (SSH's ssh-ed25519); any other length is false.
[[nodiscard]] bool ed25519Verify(const uint8_t* publicKey, uint32_t keyLength,
                                 const uint8_t* message, uint32_t messageLength, const uint8_t* sig,
                                 uint32_t sigLength);

} // namespace ec

} // namespace tessaro
