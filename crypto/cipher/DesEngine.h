#pragma once

// One DES key schedule and the DES block transform (FIPS 46-3). Triple DES is
// three of these in encrypt-decrypt-encrypt order (TessaroDes).

#include <cstdint>

namespace tessaro {

class DesEngine {
public:
    DesEngine() = default;
    ~DesEngine();
    DesEngine(const DesEngine&) = delete;
    DesEngine& operator=(const DesEngine&) = delete;

    // Builds the 16 round subkeys from 8 key bytes; the parity bits play no part.
    void setKey(const uint8_t key[8]);
    void encryptBlock(const uint8_t in[8], uint8_t out[8]) const;
    void decryptBlock(const uint8_t in[8], uint8_t out[8]) const;
    void clear();

private:
    void crypt(const uint8_t in[8], uint8_t out[8], bool decrypt) const;

    // Each round subkey as eight 6-bit groups, one per S-box.
    uint8_t m_subkeys[16][8] = {};
};

} // namespace tessaro
