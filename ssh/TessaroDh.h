#pragma once

#include "ssh/BigWords.h"

#include <cstdint>

namespace tessaro {

// The Diffie-Hellman state of one SSH key exchange: the group (p, g), q =
// (p - 1) / 2 with the all-ones mask of its bit length, our secret x, our
// public value e and the shared secret K. x and K are wiped when replaced.
class TessaroDh {
public:
    TessaroDh();
    virtual ~TessaroDh();

    TessaroDh(const TessaroDh&) = delete;
    TessaroDh& operator=(const TessaroDh&) = delete;

    // 14 and 16 load the 2048-bit and 4096-bit MODP groups of RFC 3526;
    // anything else the 1024-bit Oakley group 2 of RFC 2409. Generator 2.
    void loadGroup(int32_t group);
    void setP(BigWords p);
    void setG(BigWords g);
    // Chooses x with 1 < x < q and computes e = g^x mod p. False for 0 or
    // more than 10000 bits.
    [[nodiscard]] bool createE(uint32_t bits);
    // K = f^x mod p. False unless 1 < f < p - 1.
    [[nodiscard]] bool computeK(const BigWords& f);
    void clear();

    // Whether 1 < v < p - 1.
    bool inOpenRange(const BigWords& v) const;

    BigWords g, p, q, mask, x, e, K;

private:
    void deriveQ();
};

} // namespace tessaro
