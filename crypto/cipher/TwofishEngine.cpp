/*
 * Computes the Twofish block transform from tables, some built at compile time and some per key.
 * makeQ and makeMdsCols derive the fixed permutations and matrix columns; setKey uses them to fill
 * 40 subkeys and four S-box tables that already include the matrix step. encryptBlock and
 * decryptBlock then need only lookups, additions, XORs and rotations, and run the same rounds in
 * opposite directions. setKey has to succeed before either is used.
 */
#include "crypto/cipher/TwofishEngine.h"

#include "crypto/ByteOrder.h"
#include "crypto/modes/CipherModes.h"

#include <array>

namespace tessaro {

namespace {

using bytes::load32le;
using bytes::store32le;

// The 4-bit tables from which the fixed permutations q0 and q1 are built.
constexpr uint8_t kQt[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}}};

constexpr uint8_t ror4(uint8_t x) {
    // Rotates a 4-bit value right by one; the mask drops what x << 3 pushes above bit 3, so 9
    // (1001) becomes 12 (1100).
    return uint8_t(((x >> 1) | (x << 3)) & 15);
}

constexpr std::array<std::array<uint8_t, 256>, 2> makeQ() {
    std::array<std::array<uint8_t, 256>, 2> q{};
    for (int n = 0; n < 2; ++n)
        for (int x = 0; x < 256; ++x) {
            // For n = 0 and x = 0, a1 and b1 are 0, the tables give a2 = 8 and b2 = 14, mixing
            // gives a3 = 6 and b3 = 15, and the last tables give a4 = 9 and b4 = 10, so q[0][0] is
            // 0xA9.
            uint8_t a0 = uint8_t(x >> 4), b0 = uint8_t(x & 15);
            uint8_t a1 = a0 ^ b0, b1 = uint8_t(a0 ^ ror4(b0) ^ ((8 * a0) & 15));
            uint8_t a2 = kQt[n][0][a1], b2 = kQt[n][1][b1];
            uint8_t a3 = a2 ^ b2, b3 = uint8_t(a2 ^ ror4(b2) ^ ((8 * a2) & 15));
            uint8_t a4 = kQt[n][2][a3], b4 = kQt[n][3][b3];
            q[n][x] = uint8_t((b4 << 4) | a4);
        }
    return q;
}

constexpr auto kQ = makeQ();

constexpr uint8_t gfMul(uint8_t a, uint8_t b, uint16_t poly) {
    // Shift-and-add product in GF(2^8): x is a times the current power of two, reduced by poly
    // when bit 8 is set so that it fits a byte again. With poly 0x169, 0x80 times 2 shifts to
    // 0x100 and reduces to 0x69.
    uint16_t x = a, r = 0;
    while (b) {
        if (b & 1) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= poly;
        b >>= 1;
    }
    return uint8_t(r);
}

constexpr uint8_t kMds[4][4] = {{0x01, 0xEF, 0x5B, 0x5B},
                                {0x5B, 0xEF, 0xEF, 0x01},
                                {0xEF, 0x5B, 0x01, 0xEF},
                                {0xEF, 0x01, 0xEF, 0x5B}};

constexpr uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                               {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                               {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                               {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// MDS column j times byte y, as a word with row 0 in the low byte.
constexpr std::array<std::array<uint32_t, 256>, 4> makeMdsCols() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int j = 0; j < 4; ++j)
        for (int y = 0; y < 256; ++y) {
            // Column 0 for y = 1 is 01, 5B, EF, EF from row 0 down, which packs to 0xEFEF5B01.
            uint32_t w = 0;
            for (int i = 0; i < 4; ++i)
                w |= uint32_t(gfMul(kMds[i][j], uint8_t(y), 0x169)) << (8 * i);
            t[j][y] = w;
        }
    return t;
}

constexpr auto kMdsCol = makeMdsCols();

// Which q is applied at each stage for each byte position; stage 0 is applied
// first (only with four key words), stage 3 last.
constexpr int kQOrder[4][4] = {
    {1, 0, 0, 1}, // with L[3]
    {1, 1, 0, 0}, // with L[2]
    {0, 1, 0, 1}, // with L[1]
    {0, 0, 1, 1}, // with L[0]
};

// The byte-wise part of h: byte position j of the input through the q chain
// keyed by the k words of l.
uint8_t hByte(int j, uint8_t y, const uint32_t* l, int k) {
    // k is 2, 3 or 4. Words of l at index k and above are not read, which matters because setKey
    // leaves them unset.
    if (k == 4) y = kQ[kQOrder[0][j]][y] ^ uint8_t(l[3] >> (8 * j));
    if (k >= 3) y = kQ[kQOrder[1][j]][y] ^ uint8_t(l[2] >> (8 * j));
    y = kQ[kQOrder[2][j]][y] ^ uint8_t(l[1] >> (8 * j));
    y = kQ[kQOrder[3][j]][y] ^ uint8_t(l[0] >> (8 * j));
    return kQ[j == 0 || j == 2 ? 1 : 0][y];
}

uint32_t h(uint32_t x, const uint32_t* l, int k) {
    uint32_t z = 0;
    for (int j = 0; j < 4; ++j)
        z ^= kMdsCol[j][hByte(j, uint8_t(x >> (8 * j)), l, k)];
    return z;
}

} // namespace

TwofishEngine::~TwofishEngine() {
    clear();
}

void TwofishEngine::clear() {
    cipher::wipe(m_k, sizeof m_k);
    cipher::wipe(m_sbox, sizeof m_sbox);
}

bool TwofishEngine::setKey(const uint8_t* key, int keyBytes) {
    // Checked before anything is written, so a rejected size leaves the previous schedule in
    // place.
    if (keyBytes != 16 && keyBytes != 24 && keyBytes != 32) return false;
    const int k = keyBytes / 8;
    uint32_t me[4], mo[4], s[4];
    for (int i = 0; i < k; ++i) {
        me[i] = load32le(key + 8 * i);
        mo[i] = load32le(key + 8 * i + 4);
        uint32_t w = 0;
        for (int r = 0; r < 4; ++r) {
            uint8_t acc = 0;
            for (int c = 0; c < 8; ++c)
                acc ^= gfMul(kRs[r][c], key[8 * i + c], 0x14D);
            w |= uint32_t(acc) << (8 * r);
        }
        // The S-box words go in reverse order: with a 16-byte key, bytes 0 to 7 make s[1] and
        // bytes 8 to 15 make s[0].
        s[k - 1 - i] = w;
    }
    for (int i = 0; i < 20; ++i) {
        // For i = 1 the inputs are 0x02020202 and 0x03030303, giving m_k[2] and m_k[3]. The sums
        // rely on unsigned wraparound. m_k[0] to m_k[7] whiten the block; the other 32 words serve
        // the rounds.
        uint32_t a = h(uint32_t(2 * i) * 0x01010101u, me, k);
        uint32_t b = cipher::rotl32(h(uint32_t(2 * i + 1) * 0x01010101u, mo, k), 8);
        m_k[2 * i] = a + b;
        m_k[2 * i + 1] = cipher::rotl32(a + 2 * b, 9);
    }
    // Storing the per-byte result for s makes g(x) equal to h(x, s, k) at the cost of four
    // lookups.
    for (int j = 0; j < 4; ++j)
        for (int x = 0; x < 256; ++x)
            m_sbox[j][x] = kMdsCol[j][hByte(j, uint8_t(x), s, k)];
    cipher::wipe(me, sizeof me);
    cipher::wipe(mo, sizeof mo);
    cipher::wipe(s, sizeof s);
    return true;
}

void TwofishEngine::encryptBlock(const uint8_t in[16], uint8_t out[16]) const {
    // The whole input is loaded before out is written, so in and out may be the same block.
    uint32_t x0 = load32le(in) ^ m_k[0], x1 = load32le(in + 4) ^ m_k[1];
    uint32_t x2 = load32le(in + 8) ^ m_k[2], x3 = load32le(in + 12) ^ m_k[3];
    // Each pass does two rounds, so the halves trade roles by name and need no swap; the last pass
    // uses m_k[36] to m_k[39].
    for (int r = 0; r < 8; ++r) {
        const uint32_t* k = m_k + 8 + 4 * r;
        uint32_t t0 = g(x0), t1 = g(cipher::rotl32(x1, 8));
        x2 = cipher::rotr32(x2 ^ (t0 + t1 + k[0]), 1);
        x3 = cipher::rotl32(x3, 1) ^ (t0 + 2 * t1 + k[1]);
        t0 = g(x2);
        t1 = g(cipher::rotl32(x3, 8));
        x0 = cipher::rotr32(x0 ^ (t0 + t1 + k[2]), 1);
        x1 = cipher::rotl32(x1, 1) ^ (t0 + 2 * t1 + k[3]);
    }
    store32le(out, x2 ^ m_k[4]);
    store32le(out + 4, x3 ^ m_k[5]);
    store32le(out + 8, x0 ^ m_k[6]);
    store32le(out + 12, x1 ^ m_k[7]);
}

void TwofishEngine::decryptBlock(const uint8_t in[16], uint8_t out[16]) const {
    uint32_t x2 = load32le(in) ^ m_k[4], x3 = load32le(in + 4) ^ m_k[5];
    uint32_t x0 = load32le(in + 8) ^ m_k[6], x1 = load32le(in + 12) ^ m_k[7];
    for (int r = 7; r >= 0; --r) {
        const uint32_t* k = m_k + 8 + 4 * r;
        uint32_t t0 = g(x2), t1 = g(cipher::rotl32(x3, 8));
        // x0 and x1 are restored first because x2 and x3, the inputs to g, still hold the values
        // encryption used. The rotations are inverted too: left before the XOR for x0, right after
        // it for x1.
        x0 = cipher::rotl32(x0, 1) ^ (t0 + t1 + k[2]);
        x1 = cipher::rotr32(x1 ^ (t0 + 2 * t1 + k[3]), 1);
        t0 = g(x0);
        t1 = g(cipher::rotl32(x1, 8));
        x2 = cipher::rotl32(x2, 1) ^ (t0 + t1 + k[0]);
        x3 = cipher::rotr32(x3 ^ (t0 + 2 * t1 + k[1]), 1);
    }
    store32le(out, x0 ^ m_k[0]);
    store32le(out + 4, x1 ^ m_k[1]);
    store32le(out + 8, x2 ^ m_k[2]);
    store32le(out + 12, x3 ^ m_k[3]);
}

} // namespace tessaro
