#pragma once

// The Twofish block transform (16 rounds) with its key schedule for 128-, 192-
// and 256-bit keys. The key-dependent S-boxes are folded with the MDS matrix
// into four 256-entry tables when the key is set.

#include <cstdint>

namespace tessaro {

class TwofishEngine {
public:
    TwofishEngine() = default;
    ~TwofishEngine();
    TwofishEngine(const TwofishEngine&) = delete;
    TwofishEngine& operator=(const TwofishEngine&) = delete;

    // keyBytes is 16, 24 or 32; false for any other size.
    bool setKey(const uint8_t* key, int keyBytes);
    void encryptBlock(const uint8_t in[16], uint8_t out[16]) const;
    void decryptBlock(const uint8_t in[16], uint8_t out[16]) const;
    void clear();

private:
    uint32_t g(uint32_t x) const {
        return m_sbox[0][x & 0xff] ^ m_sbox[1][(x >> 8) & 0xff] ^ m_sbox[2][(x >> 16) & 0xff] ^
               m_sbox[3][x >> 24];
    }

    uint32_t m_k[40] = {};
    uint32_t m_sbox[4][256] = {};
};

} // namespace tessaro
