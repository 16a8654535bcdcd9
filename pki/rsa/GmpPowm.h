#pragma once

#include <tommath.h>

namespace tessaro {

// Modular exponentiation of LibTomMath numbers computed by GMP's
// side-channel-silent exponentiation, which runs several times faster than
// LibTomMath's portable one. The numbers cross over as limb arrays that are
// wiped afterwards, together with GMP's working memory, so a secret base or
// exponent leaves no copy behind.
//
// out = base^exp mod mod. With a secret exponent the work depends only on
// the size of mod, not on the exponent's length or value; otherwise it
// follows the exponent's length (a public exponent is short). An even
// modulus, which GMP's method cannot take, goes to LibTomMath's
// exponentiation instead. False when mod is zero or an input is negative.
// out may be one of the inputs.
[[nodiscard]] bool powmWiped(const mp_int* base, const mp_int* exp, const mp_int* mod, mp_int* out,
                             bool secretExponent);

} // namespace tessaro
