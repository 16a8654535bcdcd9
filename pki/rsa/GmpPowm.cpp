#include "pki/rsa/GmpPowm.h"

#include <algorithm>
#include <cstring>
#include <gmp.h>
#include <vector>

namespace tessaro {

namespace {

static_assert(GMP_NUMB_BITS == 64 && sizeof(mp_limb_t) * 8 == 64, "64-bit limbs without nails");
static_assert(MP_DIGIT_BIT < 64, "a digit fits one limb");

size_t limbsForBits(size_t bits) {
    return (bits + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS;
}

// LibTomMath keeps MP_DIGIT_BIT bits per digit, GMP 64 per limb (both least
// significant first): the bits are repacked. out has room for every bit of v.
void digitsToLimbs(const mp_int* v, mp_limb_t* out, size_t count) {
    std::fill(out, out + count, mp_limb_t{0});
    for (int i = 0; i < v->used; ++i) {
        const size_t bit = static_cast<size_t>(i) * MP_DIGIT_BIT;
        const size_t limb = bit / GMP_NUMB_BITS;
        const unsigned shift = bit % GMP_NUMB_BITS;
        const mp_limb_t d = v->dp[i];
        if (limb < count) out[limb] |= d << shift;
        if (shift + MP_DIGIT_BIT > GMP_NUMB_BITS && limb + 1 < count)
            out[limb + 1] |= d >> (GMP_NUMB_BITS - shift);
    }
}

bool limbsToDigits(const mp_limb_t* in, size_t count, mp_int* v) {
    mp_zero(v);
    const size_t digits = (count * GMP_NUMB_BITS + MP_DIGIT_BIT - 1) / MP_DIGIT_BIT;
    if (digits == 0) return true;
    if (mp_grow(v, static_cast<int>(digits)) != MP_OKAY) return false;
    for (size_t j = 0; j < digits; ++j) {
        const size_t bit = j * MP_DIGIT_BIT;
        const size_t limb = bit / GMP_NUMB_BITS;
        const unsigned shift = bit % GMP_NUMB_BITS;
        mp_limb_t d = in[limb] >> shift;
        if (shift + MP_DIGIT_BIT > GMP_NUMB_BITS && limb + 1 < count)
            d |= in[limb + 1] << (GMP_NUMB_BITS - shift);
        v->dp[j] = static_cast<mp_digit>(d) & MP_MASK;
    }
    v->used = static_cast<int>(digits);
    v->sign = MP_ZPOS;
    mp_clamp(v);
    return true;
}

// Limbs that are zeroed before they go back to the allocator.
class WipedLimbs {
public:
    explicit WipedLimbs(size_t n) : m_limbs(n) {}
    ~WipedLimbs() {
        std::memset(m_limbs.data(), 0, m_limbs.size() * sizeof(mp_limb_t));
        // Keeps the compiler from dropping the wipe of memory about to be freed.
        __asm__ __volatile__("" : : "r"(m_limbs.data()) : "memory");
    }
    WipedLimbs(const WipedLimbs&) = delete;
    WipedLimbs& operator=(const WipedLimbs&) = delete;

    mp_limb_t* at(size_t offset) { return m_limbs.data() + offset; }

private:
    std::vector<mp_limb_t> m_limbs;
};

} // namespace

bool powmWiped(const mp_int* base, const mp_int* exp, const mp_int* mod, mp_int* out,
               bool secretExponent) {
    if (mp_iszero(mod) || mp_isneg(base) || mp_isneg(exp) || mp_isneg(mod)) return false;
    // GMP's method wants an odd modulus above 1 and an exponent above 0;
    // other cases (none of them an RSA key) take LibTomMath's way.
    if (mp_iseven(mod) || mp_iszero(exp) || mp_cmp_d(mod, 1) == MP_EQ)
        return mp_exptmod(base, exp, mod, out) == MP_OKAY;

    const size_t modBits = static_cast<size_t>(mp_count_bits(mod));
    const size_t expBits = static_cast<size_t>(mp_count_bits(exp));
    // A secret exponent is processed over the modulus's full width, so that
    // its own length shows nowhere.
    const size_t bits = secretExponent ? std::max(modBits, expBits) : expBits;
    const size_t n = limbsForBits(modBits);
    const size_t en = limbsForBits(bits);
    const size_t bn = std::max<size_t>(limbsForBits(static_cast<size_t>(mp_count_bits(base))), 1);
    const auto scratch = static_cast<size_t>(mpn_sec_powm_itch(
        static_cast<mp_size_t>(bn), static_cast<mp_bitcnt_t>(bits), static_cast<mp_size_t>(n)));

    WipedLimbs work(bn + en + 2 * n + scratch);
    mp_limb_t* b = work.at(0);
    mp_limb_t* e = work.at(bn);
    mp_limb_t* m = work.at(bn + en);
    mp_limb_t* r = work.at(bn + en + n);
    digitsToLimbs(base, b, bn);
    digitsToLimbs(exp, e, en);
    digitsToLimbs(mod, m, n);
    mpn_sec_powm(r, b, static_cast<mp_size_t>(bn), e, static_cast<mp_bitcnt_t>(bits), m,
                 static_cast<mp_size_t>(n), work.at(bn + en + 2 * n));
    return limbsToDigits(r, n, out);
}

} // namespace tessaro
