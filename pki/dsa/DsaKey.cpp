#include "pki/dsa/DsaKey.h"

#include "core/log/LogBase.h"

namespace tessaro {

DsaKey::DsaKey() {
    const mp_err err = mp_init_multi(&g, &q, &p, &x, &y, nullptr);
    (void)err;
}

DsaKey::~DsaKey() {
    mp_clear_multi(&g, &q, &p, &x, &y, nullptr);
}

bool dsaVerify(const mp_int* r, const mp_int* s, const void* hash, uint32_t hashLength, DsaKey& key,
               bool& valid, LogBase& log) {
    valid = false;
    if (!hash || hashLength == 0) {
        log.LogError("null hash input in DSA verify");
        return false;
    }
    if (mp_iszero(r) || mp_iszero(s) || mp_isneg(r) || mp_isneg(s) || mp_cmp(r, &key.q) != MP_LT ||
        mp_cmp(s, &key.q) != MP_LT) {
        log.LogError("Invalid r/s in DSA signature validation");
        return false;
    }
    mp_int w, h, u1, u2, v1, v2, v;
    if (mp_init_multi(&w, &h, &u1, &u2, &v1, &v2, &v, nullptr) != MP_OKAY) return false;
    // A malformed key (q not prime, p not positive) makes a step fail; the
    // comparison at the end then decides, and a failed step cannot match.
    bool ok = mp_invmod(s, &key.q, &w) == MP_OKAY;
    ok = ok && mp_from_ubin(&h, static_cast<const uint8_t*>(hash), hashLength) == MP_OKAY;
    // A digest longer than q counts by its leftmost bits only, as FIPS 186-3
    // has it for the larger key sizes; a SHA-1 digest with a 160-bit q is
    // used whole.
    const int qBits = mp_count_bits(&key.q);
    const int hBits = static_cast<int>(hashLength) * 8;
    if (ok && hBits > qBits) ok = mp_div_2d(&h, hBits - qBits, &h, nullptr) == MP_OKAY;
    ok = ok && mp_mulmod(&h, &w, &key.q, &u1) == MP_OKAY;
    ok = ok && mp_mulmod(r, &w, &key.q, &u2) == MP_OKAY;
    ok = ok && mp_exptmod(&key.g, &u1, &key.p, &v1) == MP_OKAY;
    ok = ok && mp_exptmod(&key.y, &u2, &key.p, &v2) == MP_OKAY;
    ok = ok && mp_mulmod(&v1, &v2, &key.p, &v) == MP_OKAY;
    ok = ok && mp_mod(&v, &key.q, &v) == MP_OKAY;
    if (ok && mp_cmp(&v, r) == MP_EQ) valid = true;
    mp_clear_multi(&w, &h, &u1, &u2, &v1, &v2, &v, nullptr);
    return true;
}

} // namespace tessaro
