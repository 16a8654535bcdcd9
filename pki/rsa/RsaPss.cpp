/*
 * Makes and checks RSA signatures over digests the caller has already computed: PSS through
 * Nettle, PKCS#1 v1.5 through SignSslSig. For PSS, the key's big integers are turned into bytes
 * and loaded into GMP numbers held by short-lived Nettle key wrappers, which free them on every
 * return path. Signatures leave here as big-endian bytes exactly as long as the modulus, so
 * leading zeros are put back where the number is shorter.
 */
#include "pki/rsa/RsaPss.h"

#include "core/log/LogBase.h"
#include "core/os/TessaroRand.h"
#include "core/text/DataBuffer.h"
#include "crypto/AlgorithmIds.h"
#include "pki/rsa/Pkcs1Padding.h"
#include "pki/rsa/RsaKey.h"

#include <cstring>
#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/rsa.h>

namespace tessaro {

namespace {

// Doubles as the test for a supported hash: 0 means PSS refuses the id. The callers also use the
// result as the salt length.
uint32_t pssDigestLength(int32_t hashId) {
    switch (hashId) {
    case hashid::kSha256:
        return 32;
    case hashid::kSha384:
        return 48;
    case hashid::kSha512:
        return 64;
    default:
        return 0;
    }
}

// An mp_int into a GMP number; secret values are wiped on their way.
bool toMpz(const mp_int* v, mpz_t out) {
    DataBuffer bytes;
    if (!mpToBytes(v, bytes)) return false;
    nettle_mpz_set_str_256_u(out, bytes.getSize(), bytes.getData());
    bytes.secureClear();
    return true;
}

// The volatile pointer keeps the compiler from dropping writes to memory that is about to be
// freed. The limb count stays as it was, so the number is fit only for clearing afterwards.
void wipeMpz(mpz_t v) {
    const size_t n = mpz_size(v);
    if (n != 0) {
        volatile mp_limb_t* l = mpz_limbs_modify(v, n);
        for (size_t i = 0; i < n; ++i)
            l[i] = 0;
    }
}

struct NettlePublic {
    rsa_public_key key;
    NettlePublic() { rsa_public_key_init(&key); }
    ~NettlePublic() { rsa_public_key_clear(&key); }
    bool load(const RsaKey& k) {
        // The prepare step also sets key.size, the modulus length in bytes, which both PSS
        // functions rely on.
        return toMpz(&k.n, key.n) && toMpz(&k.e, key.e) && rsa_public_key_prepare(&key) != 0;
    }
};

struct NettlePrivate {
    rsa_private_key key;
    NettlePrivate() { rsa_private_key_init(&key); }
    ~NettlePrivate() {
        wipeMpz(key.d);
        wipeMpz(key.p);
        wipeMpz(key.q);
        wipeMpz(key.a);
        wipeMpz(key.b);
        wipeMpz(key.c);
        rsa_private_key_clear(&key);
    }
    // Nettle's a, b and c are the CRT values: d mod p-1, d mod q-1 and the inverse of q mod p.
    bool load(const RsaKey& k) {
        return toMpz(&k.d, key.d) && toMpz(&k.p, key.p) && toMpz(&k.q, key.q) &&
               toMpz(&k.dP, key.a) && toMpz(&k.dQ, key.b) && toMpz(&k.qInv, key.c) &&
               rsa_private_key_prepare(&key) != 0;
    }
};

// Nettle's random callback returns nothing, so a failure travels through ctx, which must point to
// a bool. rsaPssSign reads it before releasing a signature.
void pssRandom(void* ctx, size_t length, uint8_t* dst) {
    if (!TessaroRand::osRandomBytes(dst, int32_t(length))) {
        std::memset(dst, 0, length);
        *static_cast<bool*>(ctx) = true;
    }
}

} // namespace

// The return value says whether the check could be made, `verified` whether the signature matches.
// A signature of the wrong length counts as the former: with a 2048-bit modulus, 255 bytes return
// false.
bool rsaPssVerify(RsaKey& key, int32_t hashId, const uint8_t* digest, uint32_t digestLength,
                  const uint8_t* sig, uint32_t sigLength, bool& verified, LogBase& log) {
    verified = false;
    const uint32_t hlen = pssDigestLength(hashId);
    if (hlen == 0 || digest == nullptr || digestLength != hlen) {
        log.LogError("RSA-PSS needs a SHA-256, SHA-384 or SHA-512 digest.");
        return false;
    }
    NettlePublic pub;
    if (!pub.load(key)) {
        log.LogError("Invalid RSA public key.");
        return false;
    }
    if (sig == nullptr || sigLength != pub.key.size) {
        log.LogError("RSA-PSS signature is not as long as the modulus.");
        return false;
    }
    mpz_t s;
    mpz_init(s);
    nettle_mpz_set_str_256_u(s, sigLength, sig);
    int ok = 0;
    switch (hashId) {
    case hashid::kSha256:
        // The salt must be as long as the digest; a signature made with another salt length does
        // not verify.
        ok = rsa_pss_sha256_verify_digest(&pub.key, hlen, digest, s);
        break;
    case hashid::kSha384:
        ok = rsa_pss_sha384_verify_digest(&pub.key, hlen, digest, s);
        break;
    default:
        ok = rsa_pss_sha512_verify_digest(&pub.key, hlen, digest, s);
        break;
    }
    mpz_clear(s);
    verified = ok != 0;
    if (!verified) log.LogError("RSA-PSS signature does not match the digest.");
    return true;
}

bool rsaPssSign(RsaKey& key, int32_t hashId, const uint8_t* digest, uint32_t digestLength,
                DataBuffer& out, LogBase& log) {
    out.clear();
    const uint32_t hlen = pssDigestLength(hashId);
    if (hlen == 0 || digest == nullptr || digestLength != hlen) {
        log.LogError("RSA-PSS needs a SHA-256, SHA-384 or SHA-512 digest.");
        return false;
    }
    NettlePublic pub;
    NettlePrivate priv;
    if (!key.isPrivate() || !pub.load(key) || !priv.load(key)) {
        log.LogError("Invalid RSA private key.");
        return false;
    }
    // Sized for the longest digest, SHA-512.
    uint8_t salt[64];
    if (!TessaroRand::osRandomBytes(salt, int32_t(hlen))) {
        log.LogError("Failed to get random bytes for the RSA-PSS salt.");
        return false;
    }
    bool failed = false;
    mpz_t s;
    mpz_init(s);
    int ok = 0;
    switch (hashId) {
    case hashid::kSha256:
        ok = rsa_pss_sha256_sign_digest_tr(&pub.key, &priv.key, &failed, pssRandom, hlen, salt,
                                           digest, s);
        break;
    case hashid::kSha384:
        ok = rsa_pss_sha384_sign_digest_tr(&pub.key, &priv.key, &failed, pssRandom, hlen, salt,
                                           digest, s);
        break;
    default:
        ok = rsa_pss_sha512_sign_digest_tr(&pub.key, &priv.key, &failed, pssRandom, hlen, salt,
                                           digest, s);
        break;
    }
    // The zero bytes make room for the whole modulus length, and the export fills it from the
    // right.
    if (ok != 0 && !failed && out.appendCharN(0, uint32_t(pub.key.size)))
        nettle_mpz_get_str_256(pub.key.size, out.getData(), s);
    else
        ok = 0;
    mpz_clear(s);
    if (ok == 0) log.LogError("RSA-PSS signing failed.");
    return ok != 0;
}

bool rsaSignPkcs1(RsaKey& key, int32_t hashId, const uint8_t* digest, uint32_t digestLength,
                  DataBuffer& out, LogBase& log) {
    out.clear();
    DataBuffer info;
    if (!buildDigestInfo(hashId, digest, digestLength, info)) {
        log.LogError("No DigestInfo for this hash.");
        return false;
    }
    if (!SignSslSig(info.getData(), info.getSize(), key, out, log)) return false;
    const uint32_t k = key.modulusByteLength();
    // SignSslSig may return fewer bytes when the number starts with zeros: 255 bytes under a
    // 256-byte modulus get one 00 in front.
    if (out.getSize() < k) {
        DataBuffer zeros;
        zeros.appendCharN(0, k - out.getSize());
        out.prepend(zeros.getData(), zeros.getSize());
    }
    // Also catches a padding step that did not take effect, as its result is not looked at above.
    return out.getSize() == k;
}

} // namespace tessaro
