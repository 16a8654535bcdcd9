/*
 * Implements the DES key schedule and the 16-round block transform with lookup tables. At compile
 * time makeSp folds the S-boxes and the P permutation into kSp, so a round costs eight lookups.
 * setKey turns 8 key bytes into m_subkeys, the only state; encryptBlock and decryptBlock both go
 * to crypt, which reads that schedule forwards or backwards. The key has to be set before a block
 * is transformed, since crypt does not check for it.
 */
#include "crypto/cipher/DesEngine.h"

#include "crypto/ByteOrder.h"
#include "crypto/modes/CipherModes.h"

#include <array>

namespace tessaro {

namespace {

// Bit numbering of the standard: bit 1 is the most significant.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// The first 28 entries fill the C half and the last 28 the D half. Bits 8, 16 and so on up to 64
// do not occur, which is how the parity bits drop out.
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kDesSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Output bit i (1-based from the top of an n-bit result) is input bit
// table[i] counted from the top of an inBits-bit value.
constexpr uint64_t permute(uint64_t in, const uint8_t* table, int n, int inBits) {
    uint64_t out = 0;
    // Entry 16 of a 32-bit input, for example, is read by shifting right 32 - 16 = 16 places.
    // Entries must lie in 1 to inBits.
    for (int i = 0; i < n; ++i)
        out = (out << 1) | ((in >> (inBits - table[i])) & 1);
    return out;
}

// The S-boxes with the P permutation folded in: one lookup per S-box gives its
// contribution to the round function's output.
constexpr std::array<std::array<uint32_t, 64>, 8> makeSp() {
    std::array<std::array<uint32_t, 64>, 8> sp{};
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 64; ++b) {
            // The outer two of the six bits choose the row and the inner four the column: b = 33
            // (100001) gives row 3, column 0, so entry 48.
            int row = ((b >> 4) & 2) | (b & 1);
            int col = (b >> 1) & 15;
            // S-box 0 supplies the top four bits and S-box 7 the lowest four. The eight results
            // never share a bit, so crypt can combine them with XOR.
            uint32_t s = uint32_t(kDesSbox[i][row * 16 + col]) << (28 - 4 * i);
            sp[i][b] = uint32_t(permute(s, kP, 32, 32));
        }
    return sp;
}

constexpr auto kSp = makeSp();

} // namespace

DesEngine::~DesEngine() {
    clear();
}

void DesEngine::clear() {
    cipher::wipe(m_subkeys, sizeof m_subkeys);
}

void DesEngine::setKey(const uint8_t key[8]) {
    uint64_t cd = permute(bytes::load64be(key), kPc1, 56, 64);
    uint32_t c = uint32_t(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = uint32_t(cd) & 0x0FFFFFFF;
    for (int r = 0; r < 16; ++r) {
        for (int s = 0; s < kShifts[r]; ++s) {
            // A rotation within 28 bits: the bit leaving at position 27 returns at position 0, and
            // the mask drops the copy shifted above it.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        uint64_t k = permute((uint64_t(c) << 28) | d, kPc2, 48, 56);
        // i = 0 shifts by 42 and takes the top six of the 48 bits; i = 7 shifts by 0 and takes the
        // lowest six.
        for (int i = 0; i < 8; ++i)
            m_subkeys[r][i] = uint8_t((k >> (42 - 6 * i)) & 63);
    }
    cd = 0;
}

namespace {

// The initial permutation and its inverse as five swaps of bit groups
// between the halves; the result equals the table permutation bit for bit.
inline void initialPermutation(uint32_t& l, uint32_t& r) {
    uint32_t t;
    // t marks the bits in which the two groups differ; XORing it into both sides swaps them. With
    // l = 0xF0 and r = 0, t is 0x0F, which leaves l = 0 and r = 0x0F.
    t = ((l >> 4) ^ r) & 0x0f0f0f0f, r ^= t, l ^= t << 4;
    t = ((l >> 16) ^ r) & 0x0000ffff, r ^= t, l ^= t << 16;
    t = ((r >> 2) ^ l) & 0x33333333, l ^= t, r ^= t << 2;
    t = ((r >> 8) ^ l) & 0x00ff00ff, l ^= t, r ^= t << 8;
    t = ((l >> 1) ^ r) & 0x55555555, r ^= t, l ^= t << 1;
}

// Each swap undoes itself, so the same five in reverse order invert initialPermutation. A change
// to one function needs the mirrored change in the other.
inline void finalPermutation(uint32_t& l, uint32_t& r) {
    uint32_t t;
    t = ((l >> 1) ^ r) & 0x55555555, r ^= t, l ^= t << 1;
    t = ((r >> 8) ^ l) & 0x00ff00ff, l ^= t, r ^= t << 8;
    t = ((r >> 2) ^ l) & 0x33333333, l ^= t, r ^= t << 2;
    t = ((l >> 16) ^ r) & 0x0000ffff, r ^= t, l ^= t << 16;
    t = ((l >> 4) ^ r) & 0x0f0f0f0f, r ^= t, l ^= t << 4;
}

} // namespace

void DesEngine::crypt(const uint8_t in[8], uint8_t out[8], bool decrypt) const {
    // Both halves are read before anything is written, so in and out may be the same block;
    // TessaroDes relies on this for its second and third pass.
    uint32_t l = bytes::load32be(in), r = bytes::load32be(in + 4);
    initialPermutation(l, r);
    for (int round = 0; round < 16; ++round) {
        // Decryption is the same network with the subkeys taken from 15 down to 0.
        const uint8_t* k = m_subkeys[decrypt ? 15 - round : round];
        uint32_t f = 0;
        // The expansion's group i is R's bits 4i to 4i+5 (1-based, wrapping),
        // i.e. the top six bits of R rotated left by 4i-1.
        for (int i = 0; i < 8; ++i)
            f ^= kSp[i][(cipher::rotl32(r, (4 * i + 31) & 31) >> 26) ^ k[i]];
        // The old right half moves left unchanged, which lets a round be undone without inverting
        // f.
        uint32_t t = l ^ f;
        l = r;
        r = t;
    }
    // The halves are swapped after the last round.
    finalPermutation(r, l);
    bytes::store32be(out, r);
    bytes::store32be(out + 4, l);
}

void DesEngine::encryptBlock(const uint8_t in[8], uint8_t out[8]) const {
    crypt(in, out, false);
}

void DesEngine::decryptBlock(const uint8_t in[8], uint8_t out[8]) const {
    crypt(in, out, true);
}

} // namespace tessaro
