#pragma once

// What the elliptic-curve files share of Nettle: the curve of a Curve value
// and a GMP number released on every path.

#include "pki/ec/EcKey.h"

#include <gmp.h>
#include <nettle/ecc-curve.h>

namespace tessaro::ec {

inline const ecc_curve* nettleCurve(Curve c) {
    switch (c) {
    case Curve::P256:
        return nettle_get_secp_256r1();
    case Curve::P384:
        return nettle_get_secp_384r1();
    case Curve::P521:
        return nettle_get_secp_521r1();
    default:
        return nullptr;
    }
}

struct Mpz {
    mpz_t v;
    Mpz() { mpz_init(v); }
    ~Mpz() { mpz_clear(v); }
    Mpz(const Mpz&) = delete;
    Mpz& operator=(const Mpz&) = delete;
    // Zeroes the limbs before they go back to the allocator (for secrets).
    void wipe() {
        const size_t n = mpz_size(v);
        if (n != 0) {
            mp_limb_t* l = mpz_limbs_modify(v, mpz_size(v));
            for (size_t i = 0; i < n; ++i)
                reinterpret_cast<volatile mp_limb_t*>(l)[i] = 0;
        }
        mpz_set_ui(v, 0);
    }
};

} // namespace tessaro::ec
