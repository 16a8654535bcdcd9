/*
 * Makes a key pair, publishes its share and combines the private value with a peer's share.
 * generate and setPrivate both start by dropping the old key and recording the group, and both
 * store m_secret as their last step, so a non-null m_secret means that m_group and m_public belong
 * to a finished key. On the NIST curves both end in publishNistShare; X25519 keys are finished in
 * setPrivate, even random ones. sharedSecret needs one of the two to have succeeded first, and it
 * leaves the key in place, so it can be called again.
 */
#include "pki/ec/Ecdh.h"

#include "core/log/LogBase.h"
#include "core/os/TessaroRand.h"
#include "pki/ec/NettleCurve.h"

#include <cstring>
#include <nettle/bignum.h>
#include <nettle/curve25519.h>
#include <nettle/ecc.h>

namespace tessaro::ec {

namespace {

// X25519 maps to Curve::None, for which nettleCurve returns null, so its callers handle X25519
// before they come here.
Curve nistCurve(EcdhGroup g) {
    return g == EcdhGroup::P256 ? Curve::P256 : g == EcdhGroup::P384 ? Curve::P384 : Curve::None;
}

// The writes go through a volatile pointer because a compiler may drop plain stores to memory that
// is about to be freed.
void wipeLimbs(mp_limb_t* p, size_t n) {
    volatile mp_limb_t* v = p;
    for (size_t i = 0; i < n; ++i)
        v[i] = 0;
}

// Nettle's random callback over the system source; a failure is noted for
// the caller, which then throws the result away.
void ecdhRandom(void* ctx, size_t length, uint8_t* dst) {
    if (!TessaroRand::osRandomBytes(dst, int32_t(length))) {
        std::memset(dst, 0, length);
        *static_cast<bool*>(ctx) = true;
    }
}

} // namespace

// The private value: X25519 bytes, or a Nettle scalar on a NIST curve.
struct EcdhEphemeral::Secret {
    uint8_t x25519[CURVE25519_SIZE] = {};
    // Set right after ecc_scalar_init. It tells the destructor whether scalar owns limbs, since an
    // X25519 key never initialises it.
    bool hasScalar = false;
    ecc_scalar scalar{};

    ~Secret() {
        volatile uint8_t* v = x25519;
        for (size_t i = 0; i < sizeof x25519; ++i)
            v[i] = 0;
        if (hasScalar) {
            // The limbs are zeroed before ecc_scalar_clear, which gives their memory back.
            wipeLimbs(scalar.p, size_t(ecc_size(scalar.ecc)));
            ecc_scalar_clear(&scalar);
        }
    }
};

// Constructor and destructor are defaulted here and not in the header, because unique_ptr needs
// the full definition of Secret to delete it.
EcdhEphemeral::EcdhEphemeral() = default;

EcdhEphemeral::~EcdhEphemeral() = default;

void EcdhEphemeral::clear() {
    m_secret.reset();
    m_public.clear();
}

// Multiplies the curve's generator by the scalar and writes the result as an uncompressed point.
// The scalar must be set and m_public empty on entry, and m_group must already name the curve,
// since it gives the coordinate size.
void EcdhEphemeral::publishNistShare(std::unique_ptr<Secret> secret) {
    ecc_point pub;
    ecc_point_init(&pub, secret->scalar.ecc);
    ecc_point_mul_g(&pub, &secret->scalar);
    Mpz x, y;
    ecc_point_get(&pub, x.v, y.v);
    ecc_point_clear(&pub);
    const uint32_t n = coordinateBytes(nistCurve(m_group));
    m_public.appendByte(0x04);
    // Room for both coordinates is made first and then filled in place. The numbers are written at
    // fixed width, so one with leading zero bytes still takes n bytes: for P-256, X sits at 1 to
    // 32 and Y at 33 to 64.
    m_public.appendCharN(0, 2 * n);
    nettle_mpz_get_str_256(n, m_public.getData() + 1, x.v);
    nettle_mpz_get_str_256(n, m_public.getData() + 1 + n, y.v);
    m_secret = std::move(secret);
}

bool EcdhEphemeral::generate(EcdhGroup group, LogBase& log) {
    clear();
    m_group = group;
    if (group == EcdhGroup::X25519) {
        uint8_t priv[CURVE25519_SIZE];
        // setPrivate does the rest for X25519, and the local copy of the private bytes is wiped
        // whether or not it succeeds.
        const bool ok = TessaroRand::osRandomBytes(priv, sizeof priv) &&
                        setPrivate(group, priv, sizeof priv, log);
        volatile uint8_t* v = priv;
        for (size_t i = 0; i < sizeof priv; ++i)
            v[i] = 0;
        if (!ok) log.LogError("Failed to make an X25519 key.");
        return ok;
    }
    const ecc_curve* curve = nettleCurve(nistCurve(group));
    if (curve == nullptr) return false;
    auto secret = std::make_unique<Secret>();
    ecc_scalar_init(&secret->scalar, curve);
    secret->hasScalar = true;
    // Nettle's callback returns nothing, so a failed read reaches this method through the flag,
    // and the scalar is dropped before a share is made from it.
    bool failed = false;
    ecc_scalar_random(&secret->scalar, &failed, ecdhRandom);
    if (failed) {
        log.LogError("Failed to get random bytes for an elliptic-curve key.");
        return false;
    }
    publishNistShare(std::move(secret));
    return true;
}

bool EcdhEphemeral::setPrivate(EcdhGroup group, const uint8_t* priv, uint32_t length,
                               LogBase& log) {
    clear();
    m_group = group;
    if (priv == nullptr) return false;
    auto secret = std::make_unique<Secret>();
    if (group == EcdhGroup::X25519) {
        if (length != CURVE25519_SIZE) {
            log.LogError("An X25519 private key is 32 bytes.");
            return false;
        }
        // No range check is needed here: X25519 fixes the bits it requires when it multiplies, so
        // 32 bytes of whatever value will do.
        std::memcpy(secret->x25519, priv, CURVE25519_SIZE);
        m_public.appendCharN(0, CURVE25519_SIZE);
        curve25519_mul_g(m_public.getData(), secret->x25519);
        m_secret = std::move(secret);
        return true;
    }
    const ecc_curve* curve = nettleCurve(nistCurve(group));
    if (curve == nullptr) return false;
    ecc_scalar_init(&secret->scalar, curve);
    secret->hasScalar = true;
    Mpz z;
    nettle_mpz_set_str_256_u(z.v, length, priv);
    // Accepts 1 up to the group order minus 1. The number is a second copy of the private value,
    // so it is wiped before the result is looked at.
    const bool inRange = ecc_scalar_set(&secret->scalar, z.v) != 0;
    z.wipe();
    if (!inRange) {
        log.LogError("Elliptic-curve private key is out of range.");
        return false;
    }
    publishNistShare(std::move(secret));
    return true;
}

bool EcdhEphemeral::sharedSecret(const uint8_t* peer, uint32_t length, DataBuffer& out,
                                 LogBase& log) {
    // Emptied before the first check, so an early failure leaves no older secret in out. For that
    // reason peer must not point into out.
    out.secureClear();
    if (!m_secret) {
        log.LogError("No elliptic-curve key has been made.");
        return false;
    }
    if (m_group == EcdhGroup::X25519) {
        if (peer == nullptr || length != CURVE25519_SIZE) {
            log.LogError("The peer's X25519 share is not 32 bytes.");
            return false;
        }
        uint8_t shared[CURVE25519_SIZE];
        curve25519_mul(shared, m_secret->x25519, peer);
        // A small-order share gives zero: nothing secret would be agreed.
        uint8_t any = 0;
        // The bytes are ORed together with no early exit, so the time taken does not depend on
        // where a non-zero byte sits.
        for (uint8_t b : shared)
            any |= b;
        const bool ok = any != 0 && out.append(shared, sizeof shared);
        volatile uint8_t* v = shared;
        for (size_t i = 0; i < sizeof shared; ++i)
            v[i] = 0;
        if (any == 0) log.LogError("The peer's X25519 share gives an all-zero secret.");
        return ok;
    }
    const Curve curve = nistCurve(m_group);
    EcPublicKey theirs;
    // This checks the form, the length and the curve equation, and logs its own error, so the
    // reads of n bytes below stay inside the point.
    if (!loadPublicPoint(curve, peer, length, theirs, log)) return false;
    const ecc_curve* ecc = nettleCurve(curve);
    const uint32_t n = coordinateBytes(curve);
    Mpz x, y;
    nettle_mpz_set_str_256_u(x.v, n, theirs.point.getData() + 1);
    nettle_mpz_set_str_256_u(y.v, n, theirs.point.getData() + 1 + n);
    ecc_point p, r;
    ecc_point_init(&p, ecc);
    ecc_point_init(&r, ecc);
    bool ok = ecc_point_set(&p, x.v, y.v) != 0;
    if (ok) {
        ecc_point_mul(&r, &m_secret->scalar, &p);
        Mpz sx, sy;
        ecc_point_get(&r, sx.v, sy.v);
        // The x coordinate is written at full width with its leading zeros, so a P-384 secret is
        // 48 bytes however small the number is. A shortened one would not match the peer's.
        ok = out.appendCharN(0, n);
        if (ok) nettle_mpz_get_str_256(n, out.getData(), sx.v);
        sx.wipe();
        sy.wipe();
        // A Nettle point keeps x and y side by side, ecc_size limbs each. They are wiped while r
        // still owns them; ecc_point_clear below releases the memory.
        wipeLimbs(r.p, 2 * size_t(ecc_size(ecc)));
    }
    ecc_point_clear(&p);
    ecc_point_clear(&r);
    if (!ok) log.LogError("Failed to compute the elliptic-curve shared secret.");
    return ok;
}

} // namespace tessaro::ec
