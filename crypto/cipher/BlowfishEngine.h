#pragma once

// The Blowfish block transform (16 rounds, P-array and S-boxes from the digits
// of pi) on two 32-bit halves. How the halves are read from and written to the
// bytes of a block is the caller's choice: Blowfish2 uses big-endian halves,
// the older Blowfish object little-endian ones.

#include <cstdint>

namespace tessaro {

class BlowfishEngine {
public:
    BlowfishEngine();
    ~BlowfishEngine();
    BlowfishEngine(const BlowfishEngine&) = delete;
    BlowfishEngine& operator=(const BlowfishEngine&) = delete;

    // Resets P and S to pi and mixes in keyLen bytes of the key (cycling over
    // them). keyLen is 1 to 72.
    void setKey(const uint8_t* key, int keyLen);
    void encrypt(uint32_t& l, uint32_t& r) const;
    void decrypt(uint32_t& l, uint32_t& r) const;
    void clear();

private:
    uint32_t f(uint32_t x) const {
        return ((m_s[0][x >> 24] + m_s[1][(x >> 16) & 0xff]) ^ m_s[2][(x >> 8) & 0xff]) +
               m_s[3][x & 0xff];
    }

    uint32_t m_p[18];
    uint32_t m_s[4][256];
};

} // namespace tessaro
