#pragma once

#include <cstdint>
#include <tommath.h>

namespace tessaro {

class LogBase;

// A DSA public key (p, q, g, y) for signature checks; x is unused here.
class DsaKey {
public:
    DsaKey();
    ~DsaKey();

    DsaKey(const DsaKey&) = delete;
    DsaKey& operator=(const DsaKey&) = delete;

    int32_t m_header1 = 0;
    int32_t m_header2 = 0;
    mp_int g, q, p, x, y;
};

// FIPS 186 verification of (r, s) over a hash (a digest wider than q is cut
// to q's width). The result says whether the
// check could be made; `valid` whether the signature holds.
[[nodiscard]] bool dsaVerify(const mp_int* r, const mp_int* s, const void* hash,
                             uint32_t hashLength, DsaKey& key, bool& valid, LogBase& log);

} // namespace tessaro
