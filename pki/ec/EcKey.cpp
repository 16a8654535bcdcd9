/*
 * Turns elliptic-curve keys and signatures from their byte forms into Nettle numbers and points,
 * and reports the outcome of the check as a bool. A key enters through loadPublicPoint, which
 * keeps the curve and the raw point bytes, and ecdsaVerify decodes those bytes again on each call.
 * ecdsaVerifyDer is a front end that splits a DER signature into r and s and hands them to
 * ecdsaVerify. Ed25519 stands apart: it uses neither Curve nor EcPublicKey.
 */
#include "pki/ec/EcKey.h"

#include "core/log/LogBase.h"
#include "pki/asn1/DerItem.h"
#include "pki/ec/NettleCurve.h"

#include <cstring>
#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/dsa.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>
#include <nettle/eddsa.h>

namespace tessaro::ec {

namespace {

// A non-negative DER INTEGER in its shortest form.
bool ecReadUnsigned(const uint8_t*& p, const uint8_t* end, const uint8_t*& value,
                    uint32_t& length) {
    DerItem item;
    // The reader moves p past the item, so two calls in a row read r and then s.
    if (!readDerItem(p, end, 0x02, item, true) || item.length == 0) return false;
    value = item.content;
    length = item.length;
    // A set top bit means a negative number in DER, so 80 is refused while 00 80 stands for 128.
    if (value[0] & 0x80) return false;
    // A leading zero is allowed just where it keeps the sign positive: 00 80 passes, 00 7F is
    // refused because 7F alone says the same.
    if (length > 1 && value[0] == 0 && !(value[1] & 0x80)) return false;
    return true;
}

} // namespace

Curve curveFromOid(const char* oid) {
    if (oid == nullptr) return Curve::None;
    if (std::strcmp(oid, "1.2.840.10045.3.1.7") == 0) return Curve::P256;
    if (std::strcmp(oid, "1.3.132.0.34") == 0) return Curve::P384;
    if (std::strcmp(oid, "1.3.132.0.35") == 0) return Curve::P521;
    return Curve::None;
}

const char* curveName(Curve c) {
    switch (c) {
    case Curve::P256:
        return "P-256";
    case Curve::P384:
        return "P-384";
    case Curve::P521:
        return "P-521";
    default:
        return "";
    }
}

// The field size in bits rounded up to whole bytes, so P-521 gives 66 (521 / 8 = 65.125).
uint32_t coordinateBytes(Curve c) {
    switch (c) {
    case Curve::P256:
        return 32;
    case Curve::P384:
        return 48;
    case Curve::P521:
        return 66;
    default:
        return 0;
    }
}

bool loadPublicPoint(Curve c, const uint8_t* data, uint32_t length, EcPublicKey& out,
                     LogBase& log) {
    // The key is emptied first, so after a failure it holds Curve::None and no old point.
    out.curve = Curve::None;
    out.point.clear();
    const ecc_curve* curve = nettleCurve(c);
    const uint32_t n = coordinateBytes(c);
    // This test has to come before the length test: for Curve::None n is 0, and a lone 04 byte
    // would pass as a point.
    if (curve == nullptr) {
        log.LogError("Unsupported elliptic curve.");
        return false;
    }
    // One form byte and two coordinates: 65 bytes for P-256, 97 for P-384, 133 for P-521.
    if (data == nullptr || length != 1 + 2 * n || data[0] != 0x04) {
        log.LogError("Elliptic-curve point is not in the uncompressed form.");
        return false;
    }
    Mpz x, y;
    nettle_mpz_set_str_256_u(x.v, n, data + 1);
    nettle_mpz_set_str_256_u(y.v, n, data + 1 + n);
    ecc_point pt;
    ecc_point_init(&pt, curve);
    // Nettle refuses coordinates outside the field and points off the curve.
    const bool onCurve = ecc_point_set(&pt, x.v, y.v) != 0;
    ecc_point_clear(&pt);
    if (!onCurve) {
        log.LogError("Elliptic-curve point is not on the curve.");
        return false;
    }
    out.curve = c;
    out.point.append(data, length);
    return true;
}

bool ecdsaVerify(const EcPublicKey& key, const uint8_t* digest, uint32_t digestLength,
                 const uint8_t* r, uint32_t rLength, const uint8_t* s, uint32_t sLength) {
    const ecc_curve* curve = nettleCurve(key.curve);
    const uint32_t n = coordinateBytes(key.curve);
    // r and s may be one byte longer than a coordinate, because a DER integer with its top bit set
    // carries a leading zero: a P-256 value can come in as 33 bytes. The early return stands
    // before the first Nettle object is initialised, so it leaves nothing to release.
    if (curve == nullptr || key.point.getSize() != 1 + 2 * n || digest == nullptr ||
        digestLength == 0 || r == nullptr || s == nullptr || rLength == 0 || sLength == 0 ||
        rLength > n + 1 || sLength > n + 1)
        return false;
    const uint8_t* q = key.point.getData();
    Mpz x, y;
    nettle_mpz_set_str_256_u(x.v, n, q + 1);
    nettle_mpz_set_str_256_u(y.v, n, q + 1 + n);
    ecc_point pt;
    ecc_point_init(&pt, curve);
    // The fields of EcPublicKey are public, so a point may not have come through loadPublicPoint;
    // the curve test is repeated here.
    bool ok = ecc_point_set(&pt, x.v, y.v) != 0;
    if (ok) {
        dsa_signature sig;
        dsa_signature_init(&sig);
        nettle_mpz_set_str_256_u(sig.r, rLength, r);
        nettle_mpz_set_str_256_u(sig.s, sLength, s);
        // r and s outside 1..q-1 are refused by Nettle.
        ok = ecdsa_verify(&pt, digestLength, digest, &sig) != 0;
        dsa_signature_clear(&sig);
    }
    ecc_point_clear(&pt);
    return ok;
}

bool ecdsaVerifyDer(const EcPublicKey& key, const uint8_t* digest, uint32_t digestLength,
                    const uint8_t* sig, uint32_t sigLength, LogBase& log) {
    const uint8_t* p = sig;
    const uint8_t* end = sig + sigLength;
    DerItem seq;
    const uint8_t *r = nullptr, *s = nullptr;
    uint32_t rLength = 0, sLength = 0;
    // p must land exactly on end, which refuses bytes after the sequence. It also makes end the
    // end of the sequence's content, so the reads of r and s below can use it as their limit.
    bool wellFormed = sig != nullptr && readDerItem(p, end, 0x30, seq, true) && p == end;
    if (wellFormed) {
        p = seq.content;
        wellFormed =
            ecReadUnsigned(p, end, r, rLength) && ecReadUnsigned(p, end, s, sLength) && p == end;
    }
    if (!wellFormed) {
        log.LogError("ECDSA signature is not a DER sequence of two integers.");
        return false;
    }
    return ecdsaVerify(key, digest, digestLength, r, rLength, s, sLength);
}

bool ed25519Verify(const uint8_t* publicKey, uint32_t keyLength, const uint8_t* message,
                   uint32_t messageLength, const uint8_t* sig, uint32_t sigLength) {
    // A null message is accepted when its length is 0, since an empty message can be signed too.
    if (publicKey == nullptr || sig == nullptr || keyLength != ED25519_KEY_SIZE ||
        sigLength != ED25519_SIGNATURE_SIZE || (message == nullptr && messageLength != 0))
        return false;
    return ed25519_sha512_verify(publicKey, messageLength, message, sig) != 0;
}

} // namespace tessaro::ec
