/*
 * Runs AES over whole 16-byte blocks in ECB, CBC and a little-endian counter mode, with the
 * processor's AES instructions where they exist and with lookup tables elsewhere. expandKey comes
 * first and prepares the schedule for one direction, stored twice: as words for the table code and
 * as bytes for the instructions. Each mode function then asks useHardware and takes one of the two
 * paths. Decryption on the instruction path may go through 256-bit registers first and finish in
 * 128-bit ones. The switches behind these choices are atomics shared by all engines in the
 * process.
 */
#include "crypto/cipher/AesEngine.h"

#include "crypto/CpuFeatures.h"
#include "crypto/modes/CipherModes.h"

#include <array>
#include <atomic>
#include <cstring>
#include <immintrin.h>

namespace tessaro {

namespace {

using cipher::loadBe32;
using cipher::storeBe32;

// ---- Tables, computed at compile time from the field arithmetic ----------

constexpr uint8_t xtime(uint8_t x) {
    // Doubles an element of the AES field. When the top bit falls out, 0x1b brings the result back
    // into 8 bits: 0x57 gives 0xae, and 0xae gives 0x5c ^ 0x1b = 0x47.
    return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

// Shift-and-add multiplication: `a` is doubled once per bit of `b` and added by XOR where the bit
// is set. For 0x57 times 0x13, bits 0, 1 and 4 are set, so the result is 0x57 ^ 0xae ^ 0x07 =
// 0xfe.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr std::array<uint8_t, 256> makeSbox() {
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) {
        // Multiplicative inverse as x^254 (square and multiply keeps the
        // compile-time evaluation short for every compiler), then the affine
        // map. 0 maps to 0.
        uint8_t inv = 1, base = uint8_t(x);
        // 254 has every bit but the lowest set, so the factors taken are x^2, x^4 and so on up to
        // x^128, whose exponents add up to 254.
        for (int e = 254; e; e >>= 1) {
            if (e & 1) inv = gmul(inv, base);
            base = gmul(base, base);
        }
        if (!x) inv = 0;
        uint8_t b = inv, r = inv;
        // XORs the inverse with itself rotated left by 1, 2, 3 and 4 bits. For x = 1 the inverse
        // is 1, the XOR gives 0x1f, and the constant below makes it 0x7c.
        for (int i = 0; i < 4; ++i) {
            b = uint8_t((b << 1) | (b >> 7));
            r ^= b;
        }
        s[x] = uint8_t(r ^ 0x63);
    }
    return s;
}

constexpr std::array<uint8_t, 256> kSbox = makeSbox();

// The S-box is a permutation, so writing through it fills each entry exactly once: kSbox[1] is
// 0x7c, hence entry 0x7c becomes 1.
constexpr std::array<uint8_t, 256> makeInvSbox() {
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x)
        s[kSbox[x]] = uint8_t(x);
    return s;
}

constexpr std::array<uint8_t, 256> kInvSbox = makeInvSbox();

constexpr uint32_t ror8(uint32_t v, int n) {
    // `n` counts bytes, not bits. Zero is handled apart because a shift by 32 on a 32-bit value is
    // undefined.
    return n ? (v >> (8 * n)) | (v << (32 - 8 * n)) : v;
}

using Table = std::array<std::array<uint32_t, 256>, 4>;

constexpr Table makeTe() {
    Table t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = kSbox[x];
        // One entry joins the S-box with the MixColumns factors 2, 1, 1, 3, so a round needs only
        // lookups and XORs. For x = 0 the S-box gives 0x63 and the word is 0xc66363a5; the other
        // three tables hold it rotated by one to three bytes, one table for each row, such as
        // 0xa5c66363 in kTe[1].
        uint32_t w = (uint32_t(gmul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) |
                     uint32_t(gmul(s, 3));
        for (int k = 0; k < 4; ++k)
            t[k][x] = ror8(w, k);
    }
    return t;
}

constexpr Table makeTd() {
    Table t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = kInvSbox[x];
        // The decryption counterpart: the inverse S-box joined with the InvMixColumns factors 14,
        // 9, 13, 11.
        uint32_t w = (uint32_t(gmul(s, 14)) << 24) | (uint32_t(gmul(s, 9)) << 16) |
                     (uint32_t(gmul(s, 13)) << 8) | uint32_t(gmul(s, 11));
        for (int k = 0; k < 4; ++k)
            t[k][x] = ror8(w, k);
    }
    return t;
}

constexpr Table kTe = makeTe();
constexpr Table kTd = makeTd();

// Successive doublings of 1 in the top byte; after 0x80 the field reduction gives 0x1B, then 0x36.
// Ten are enough: a 16-byte key uses all of them, a 24-byte key eight and a 32-byte key seven.
constexpr uint32_t kRcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000};

inline uint32_t subWord(uint32_t w) {
    return (uint32_t(kSbox[w >> 24]) << 24) | (uint32_t(kSbox[(w >> 16) & 0xff]) << 16) |
           (uint32_t(kSbox[(w >> 8) & 0xff]) << 8) | uint32_t(kSbox[w & 0xff]);
}

// ---- Portable block functions ---------------------------------------------

void encryptBlockPortable(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out) {
    const auto& T0 = kTe[0];
    const auto& T1 = kTe[1];
    const auto& T2 = kTe[2];
    const auto& T3 = kTe[3];
    uint32_t s0 = loadBe32(in) ^ rk[0];
    uint32_t s1 = loadBe32(in + 4) ^ rk[1];
    uint32_t s2 = loadBe32(in + 8) ^ rk[2];
    uint32_t s3 = loadBe32(in + 12) ^ rk[3];
    // The loop does all rounds but the last, which is 9, 11 or 13 of them.
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // Taking the four bytes from s0, s1, s2 and s3 in turn does ShiftRows during the lookup.
        // Each old word feeds all four new ones, so the results wait in t0 to t3 until the last is
        // computed.
        uint32_t t0 =
            T0[s0 >> 24] ^ T1[(s1 >> 16) & 0xff] ^ T2[(s2 >> 8) & 0xff] ^ T3[s3 & 0xff] ^ rk[0];
        uint32_t t1 =
            T0[s1 >> 24] ^ T1[(s2 >> 16) & 0xff] ^ T2[(s3 >> 8) & 0xff] ^ T3[s0 & 0xff] ^ rk[1];
        uint32_t t2 =
            T0[s2 >> 24] ^ T1[(s3 >> 16) & 0xff] ^ T2[(s0 >> 8) & 0xff] ^ T3[s1 & 0xff] ^ rk[2];
        uint32_t t3 =
            T0[s3 >> 24] ^ T1[(s0 >> 16) & 0xff] ^ T2[(s1 >> 8) & 0xff] ^ T3[s2 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The last round has no MixColumns, so it reads the plain S-box and not the tables.
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((uint32_t(kSbox[a >> 24]) << 24) | (uint32_t(kSbox[(b >> 16) & 0xff]) << 16) |
                (uint32_t(kSbox[(c >> 8) & 0xff]) << 8) | uint32_t(kSbox[d & 0xff])) ^
               k;
    };
    // The input was loaded in full at the top, so `out` may be the same block as `in`.
    storeBe32(out, last(s0, s1, s2, s3, rk[0]));
    storeBe32(out + 4, last(s1, s2, s3, s0, rk[1]));
    storeBe32(out + 8, last(s2, s3, s0, s1, rk[2]));
    storeBe32(out + 12, last(s3, s0, s1, s2, rk[3]));
}

// Has the same shape as encryption because it expects the schedule expandKey makes for decryption:
// keys in reverse order, the middle ones already passed through InvMixColumns. With an encryption
// schedule the result would be wrong.
void decryptBlockPortable(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out) {
    const auto& T0 = kTd[0];
    const auto& T1 = kTd[1];
    const auto& T2 = kTd[2];
    const auto& T3 = kTd[3];
    uint32_t s0 = loadBe32(in) ^ rk[0];
    uint32_t s1 = loadBe32(in + 4) ^ rk[1];
    uint32_t s2 = loadBe32(in + 8) ^ rk[2];
    uint32_t s3 = loadBe32(in + 12) ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // The columns are walked the other way, s0, s3, s2, s1, which undoes ShiftRows.
        uint32_t t0 =
            T0[s0 >> 24] ^ T1[(s3 >> 16) & 0xff] ^ T2[(s2 >> 8) & 0xff] ^ T3[s1 & 0xff] ^ rk[0];
        uint32_t t1 =
            T0[s1 >> 24] ^ T1[(s0 >> 16) & 0xff] ^ T2[(s3 >> 8) & 0xff] ^ T3[s2 & 0xff] ^ rk[1];
        uint32_t t2 =
            T0[s2 >> 24] ^ T1[(s1 >> 16) & 0xff] ^ T2[(s0 >> 8) & 0xff] ^ T3[s3 & 0xff] ^ rk[2];
        uint32_t t3 =
            T0[s3 >> 24] ^ T1[(s2 >> 16) & 0xff] ^ T2[(s1 >> 8) & 0xff] ^ T3[s0 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((uint32_t(kInvSbox[a >> 24]) << 24) | (uint32_t(kInvSbox[(b >> 16) & 0xff]) << 16) |
                (uint32_t(kInvSbox[(c >> 8) & 0xff]) << 8) | uint32_t(kInvSbox[d & 0xff])) ^
               k;
    };
    storeBe32(out, last(s0, s3, s2, s1, rk[0]));
    storeBe32(out + 4, last(s1, s0, s3, s2, rk[1]));
    storeBe32(out + 8, last(s2, s1, s0, s3, rk[2]));
    storeBe32(out + 12, last(s3, s2, s1, s0, rk[3]));
}

// ---- Instruction path -------------------------------------------------------

#define TS_AES_TARGET __attribute__((target("aes,sse4.1")))

// The round keys are read with aligned loads here and in the other instruction functions, so `k`
// has to lie on a 16-byte boundary. That is a requirement on where m_rkBytes sits in the engine.
TS_AES_TARGET inline __m128i encryptBlockNi(const __m128i* k, int rounds, __m128i x) {
    x = _mm_xor_si128(x, _mm_load_si128(k));
    for (int r = 1; r < rounds; ++r)
        x = _mm_aesenc_si128(x, _mm_load_si128(k + r));
    return _mm_aesenclast_si128(x, _mm_load_si128(k + rounds));
}

TS_AES_TARGET void encryptEcbNi(const uint8_t* rkb, int rounds, const uint8_t* in, uint8_t* out,
                                size_t n) {
    const __m128i* k = reinterpret_cast<const __m128i*>(rkb);
    size_t i = 0;
    // Four blocks share each round key load and overlap in the AES unit. All four are loaded
    // before the first store, so in == out works. Seven blocks make one group of four and three
    // single ones.
    for (; i + 4 <= n; i += 4) {
        __m128i k0 = _mm_load_si128(k);
        __m128i a = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(in + 16 * i)), k0);
        __m128i b = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(in + 16 * i + 16)), k0);
        __m128i c = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(in + 16 * i + 32)), k0);
        __m128i d = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(in + 16 * i + 48)), k0);
        for (int r = 1; r < rounds; ++r) {
            __m128i kr = _mm_load_si128(k + r);
            a = _mm_aesenc_si128(a, kr);
            b = _mm_aesenc_si128(b, kr);
            c = _mm_aesenc_si128(c, kr);
            d = _mm_aesenc_si128(d, kr);
        }
        __m128i kl = _mm_load_si128(k + rounds);
        _mm_storeu_si128((__m128i*)(out + 16 * i), _mm_aesenclast_si128(a, kl));
        _mm_storeu_si128((__m128i*)(out + 16 * i + 16), _mm_aesenclast_si128(b, kl));
        _mm_storeu_si128((__m128i*)(out + 16 * i + 32), _mm_aesenclast_si128(c, kl));
        _mm_storeu_si128((__m128i*)(out + 16 * i + 48), _mm_aesenclast_si128(d, kl));
    }
    for (; i < n; ++i) {
        __m128i x = _mm_loadu_si128((const __m128i*)(in + 16 * i));
        _mm_storeu_si128((__m128i*)(out + 16 * i), encryptBlockNi(k, rounds, x));
    }
}

// The compiler would otherwise regroup the XORs with the chain value and put
// both on the path from one block to the next.
inline void keepAsComputed(__m128i& x) {
    // Emits no instruction. The constraint tells the compiler that x may have changed here, so it
    // cannot merge the XOR before this point with the one after it.
    __asm__("" : "+x"(x));
}

// Counter mode, eight blocks in flight: the AES unit takes a new round every
// cycle or two but needs several cycles for one, so fewer blocks leave it idle.
TS_AES_TARGET void xorCounterLe64Ni(const uint8_t* rkb, int rounds, uint8_t* buf, size_t n,
                                    uint64_t& counter) {
    const __m128i* k = reinterpret_cast<const __m128i*>(rkb);
    uint64_t c = counter;
    size_t i = 0;
    // The counter is raised before use, so the first block encrypts counter + 1. Starting from 0
    // with ten blocks, this loop takes values 1 to 8, the single-block loop 9 and 10, and 10 is
    // handed back for the next call to go on from.
    for (; i + 8 <= n; i += 8) {
        const __m128i k0 = _mm_load_si128(k);
        // Each counter block has the value in its low eight bytes, least significant first, and
        // zeros in the upper eight.
        __m128i x[8];
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b)
            x[b] = _mm_xor_si128(_mm_set_epi64x(0, static_cast<long long>(++c)), k0);
        for (int r = 1; r < rounds; ++r) {
            const __m128i kr = _mm_load_si128(k + r);
#pragma GCC unroll 8
            for (int b = 0; b < 8; ++b)
                x[b] = _mm_aesenc_si128(x[b], kr);
        }
        const __m128i kl = _mm_load_si128(k + rounds);
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) {
            __m128i* at = reinterpret_cast<__m128i*>(buf + 16 * (i + b));
            _mm_storeu_si128(at,
                             _mm_xor_si128(_mm_loadu_si128(at), _mm_aesenclast_si128(x[b], kl)));
        }
    }
    for (; i < n; ++i) {
        __m128i* at = reinterpret_cast<__m128i*>(buf + 16 * i);
        const __m128i ks =
            encryptBlockNi(k, rounds, _mm_set_epi64x(0, static_cast<long long>(++c)));
        _mm_storeu_si128(at, _mm_xor_si128(_mm_loadu_si128(at), ks));
    }
    // Written back once at the end; the loops count in a local copy.
    counter = c;
}

TS_AES_TARGET void encryptCbcNi(const uint8_t* rkb, int rounds, const uint8_t* in, uint8_t* out,
                                size_t n, uint8_t* chain) {
    const __m128i* k = reinterpret_cast<const __m128i*>(rkb);
    __m128i iv = _mm_loadu_si128((const __m128i*)chain);
    // CBC encryption is serial; keep the round keys in registers. The block
    // meets the first round key before the chain value arrives, so only one
    // XOR lies between one block's result and the next block's rounds.
    if (rounds == 10) {
        // Eleven round keys fit in the sixteen SSE registers of x86-64 with room for the data. The
        // longer schedules have 13 or 15 keys, so the other branch loads them as it goes.
        __m128i k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6],
                k7 = k[7], k8 = k[8], k9 = k[9], k10 = k[10];
        for (size_t i = 0; i < n; ++i) {
            __m128i x = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(in + 16 * i)), k0);
            keepAsComputed(x);
            // XOR can be done in either order, so adding the chain value after the first round key
            // gives the same block as plain CBC.
            x = _mm_xor_si128(x, iv);
            x = _mm_aesenc_si128(x, k1);
            x = _mm_aesenc_si128(x, k2);
            x = _mm_aesenc_si128(x, k3);
            x = _mm_aesenc_si128(x, k4);
            x = _mm_aesenc_si128(x, k5);
            x = _mm_aesenc_si128(x, k6);
            x = _mm_aesenc_si128(x, k7);
            x = _mm_aesenc_si128(x, k8);
            x = _mm_aesenc_si128(x, k9);
            iv = _mm_aesenclast_si128(x, k10);
            _mm_storeu_si128((__m128i*)(out + 16 * i), iv);
        }
    } else {
        const __m128i k0 = _mm_load_si128(k);
        for (size_t i = 0; i < n; ++i) {
            __m128i x = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(in + 16 * i)), k0);
            keepAsComputed(x);
            x = _mm_xor_si128(x, iv);
            for (int r = 1; r < rounds; ++r)
                x = _mm_aesenc_si128(x, _mm_load_si128(k + r));
            iv = _mm_aesenclast_si128(x, _mm_load_si128(k + rounds));
            _mm_storeu_si128((__m128i*)(out + 16 * i), iv);
        }
    }
    // The last cipher text block becomes the chain value for the next call. With n = 0 the old
    // value is written back unchanged.
    _mm_storeu_si128((__m128i*)chain, iv);
}

// The aesdec instruction works on the equivalent inverse cipher, so the keys must come from
// expandKey with `decrypt` set.
TS_AES_TARGET inline __m128i decryptBlockNi(const __m128i* k, int rounds, __m128i x) {
    x = _mm_xor_si128(x, _mm_load_si128(k));
    for (int r = 1; r < rounds; ++r)
        x = _mm_aesdec_si128(x, _mm_load_si128(k + r));
    return _mm_aesdeclast_si128(x, _mm_load_si128(k + rounds));
}

// Decrypts eight blocks at a time; each block's result is XORed with the
// ciphertext before it (CBC) or with nothing (ECB, prev == nullptr).
TS_AES_TARGET void decryptManyNi(const uint8_t* rkb, int rounds, const uint8_t* in, uint8_t* out,
                                 size_t n, uint8_t* chain) {
    const __m128i* k = reinterpret_cast<const __m128i*>(rkb);
    const bool cbc = chain != nullptr;
    __m128i iv = cbc ? _mm_loadu_si128((const __m128i*)chain) : _mm_setzero_si128();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The cipher text is kept in c because CBC needs each block again after decryption, to XOR
        // into its successor.
        __m128i c[8], x[8];
        __m128i k0 = _mm_load_si128(k);
        for (int j = 0; j < 8; ++j) {
            c[j] = _mm_loadu_si128((const __m128i*)(in + 16 * (i + j)));
            x[j] = _mm_xor_si128(c[j], k0);
        }
        for (int r = 1; r < rounds; ++r) {
            __m128i kr = _mm_load_si128(k + r);
            for (int j = 0; j < 8; ++j)
                x[j] = _mm_aesdec_si128(x[j], kr);
        }
        __m128i kl = _mm_load_si128(k + rounds);
        for (int j = 0; j < 8; ++j)
            x[j] = _mm_aesdeclast_si128(x[j], kl);
        if (cbc) {
            // Only the first block of a group reaches back to the group before it; the other seven
            // use their neighbour in c.
            x[0] = _mm_xor_si128(x[0], iv);
            for (int j = 1; j < 8; ++j)
                x[j] = _mm_xor_si128(x[j], c[j - 1]);
            iv = c[7];
        }
        // Stores come after every load of this group, so in == out is safe.
        for (int j = 0; j < 8; ++j)
            _mm_storeu_si128((__m128i*)(out + 16 * (i + j)), x[j]);
    }
    // Handles the up to seven blocks that do not fill a group. `c` is held in a register, so it is
    // still there as the next chain value when an in-place store has overwritten it.
    for (; i < n; ++i) {
        __m128i c = _mm_loadu_si128((const __m128i*)(in + 16 * i));
        __m128i x = decryptBlockNi(k, rounds, c);
        if (cbc) {
            x = _mm_xor_si128(x, iv);
            iv = c;
        }
        _mm_storeu_si128((__m128i*)(out + 16 * i), x);
    }
    if (cbc) _mm_storeu_si128((__m128i*)chain, iv);
}

#undef TS_AES_TARGET

// With VAES one instruction runs a round on two blocks in a 256-bit
// register: 16 blocks at a time in eight registers. CBC needs, beside each
// block, the ciphertext block before it: the register of blocks 2j, 2j+1
// shifted by one block, with the last block of the register before it (or
// the IV) in front. Returns how many blocks were done (a multiple of 16); the
// rest is left to the 128-bit path.
__attribute__((target("vaes,avx2"))) size_t decryptWideVaes(const uint8_t* rkb, int rounds,
                                                            const uint8_t* in, uint8_t* out,
                                                            size_t n, uint8_t* chain) {
    const __m128i* k = reinterpret_cast<const __m128i*>(rkb);
    const bool cbc = chain != nullptr;
    // Only the upper half of `last` is ever read, and the broadcast puts the IV there, as if it
    // were the cipher text block just before the first.
    __m256i last = cbc ? _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)chain))
                       : _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i x[8];
        const __m256i k0 = _mm256_broadcastsi128_si256(_mm_load_si128(k));
        for (int j = 0; j < 8; ++j)
            x[j] =
                _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)(in + 16 * (i + 2 * j))), k0);
        for (int r = 1; r < rounds; ++r) {
            const __m256i kr = _mm256_broadcastsi128_si256(_mm_load_si128(k + r));
            for (int j = 0; j < 8; ++j)
                x[j] = _mm256_aesdec_epi128(x[j], kr);
        }
        const __m256i kl = _mm256_broadcastsi128_si256(_mm_load_si128(k + rounds));
        for (int j = 0; j < 8; ++j)
            x[j] = _mm256_aesdeclast_epi128(x[j], kl);
        if (cbc) {
            for (int j = 0; j < 8; ++j) {
                // `in` can be read a second time here because nothing of this group has been
                // stored yet.
                const __m256i c = _mm256_loadu_si256((const __m256i*)(in + 16 * (i + 2 * j)));
                // Selector 0x21 takes the upper half of `last` and then the lower half of `c`.
                // With blocks 2 and 3 in `c` and 0 and 1 in `last`, the result is blocks 1 and 2,
                // the predecessors of 2 and 3.
                x[j] = _mm256_xor_si256(x[j], _mm256_permute2x128_si256(last, c, 0x21));
                last = c;
            }
        }
        // Stores come after every load of this group, and the group's last
        // ciphertext block is held in a register, so in == out is safe.
        for (int j = 0; j < 8; ++j)
            _mm256_storeu_si256((__m256i*)(out + 16 * (i + 2 * j)), x[j]);
    }
    // The upper half of `last` is the final cipher text block done here, which the 128-bit path
    // needs as its IV for the rest.
    if (cbc && i > 0) _mm_storeu_si128((__m128i*)chain, _mm256_extracti128_si256(last, 1));
    return i;
}

bool detectHardware() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

// VAES with AVX2 (the 256-bit registers saved by the operating system).
bool detectWide() {
    return detectHardware() && cpu::hasVaesAvx2();
}

std::atomic<bool> g_allowWide{true};

bool useWide() {
    // The processor is asked once, on first use, while the switch is read on each call and so can
    // change at any time. Relaxed order is enough because the flag guards no other data.
    static const bool available = detectWide();
    return available && g_allowWide.load(std::memory_order_relaxed);
}

// Blocks up to which one call takes the 256-bit path (1 MiB). Above it the
// data is unlikely to sit in the caches, memory sets the pace, and the wide
// instructions only lower the clock: measured slower there than 128 bits.
constexpr size_t kWideLimit = 65536;

// Decryption of n blocks (CBC when chain is given, else ECB) on the
// instruction paths: the widest first, the 128-bit path for the rest.
void decryptHardware(const uint8_t* rkb, int rounds, const uint8_t* in, uint8_t* out, size_t n,
                     uint8_t* chain) {
    size_t done = 0;
    // Below 16 blocks the wide path would do nothing, as it works in groups of 16. Of 100 blocks
    // it does 96 and leaves 4.
    if (n >= 16 && n <= kWideLimit && useWide())
        done = decryptWideVaes(rkb, rounds, in, out, n, chain);
    // In CBC this call relies on `chain` having been moved on by the wide path; both calls must
    // share it and run in this order.
    if (done < n) decryptManyNi(rkb, rounds, in + 16 * done, out + 16 * done, n - done, chain);
}

std::atomic<bool> g_allowHardware{true};

bool useHardware() {
    static const bool available = detectHardware();
    return available && g_allowHardware.load(std::memory_order_relaxed);
}

} // namespace

AesEngine::~AesEngine() {
    clear();
}

// Wipes both copies of the schedule. expandKey has to run again before the engine is used.
void AesEngine::clear() {
    cipher::wipe(m_rk, sizeof m_rk);
    cipher::wipe(m_rkBytes, sizeof m_rkBytes);
    m_rounds = 0;
}

// Tells what the processor can do, whatever allowHardware was set to; usingHardware takes the
// switch into account as well.
bool AesEngine::hardwareAvailable() {
    static const bool available = detectHardware();
    return available;
}

void AesEngine::allowHardware(bool allow) {
    g_allowHardware.store(allow);
}

// Affects decryption only, since no encryption path uses the 256-bit registers. It applies to
// every engine from its next call on.
void AesEngine::allowWide(bool allow) {
    g_allowWide.store(allow);
}

bool AesEngine::usingHardware() {
    return useHardware();
}

bool AesEngine::expandKey(const uint8_t* key, int keyBytes, bool decrypt) {
    int nk;
    switch (keyBytes) {
    case 16:
        nk = 4;
        m_rounds = 10;
        break;
    case 24:
        nk = 6;
        m_rounds = 12;
        break;
    case 32:
        nk = 8;
        m_rounds = 14;
        break;
    default:
        // Nothing has been written yet, so a refused length leaves an earlier schedule in place.
        return false;
    }
    // Four words for each round and four for the initial key addition: 44, 52 or 60.
    const int total = 4 * (m_rounds + 1);
    uint32_t* rk = m_rk;
    for (int i = 0; i < nk; ++i)
        rk[i] = loadBe32(key + 4 * i);
    for (int i = nk; i < total; ++i) {
        uint32_t t = rk[i - 1];
        // The first word of each key-sized group is rotated, substituted and XORed with a round
        // constant; with a 16-byte key that happens at i = 4, 8 and so on to 40. Only 32-byte
        // keys, where nk is 8, get the further substitution halfway through a group, at i = 12,
        // 20, 28 and so on.
        if (i % nk == 0)
            t = subWord(cipher::rotl32(t, 8)) ^ kRcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = subWord(t);
        rk[i] = rk[i - nk] ^ t;
    }
    m_decrypt = decrypt;
    if (decrypt) {
        // Equivalent inverse cipher: round keys in reverse order, and
        // InvMixColumns applied to all but the first and last.
        for (int i = 0, j = total - 4; i < j; i += 4, j -= 4)
            for (int k = 0; k < 4; ++k) {
                // Whole round keys trade places while the four words inside each keep their order.
                // With 44 words the groups at 0 and 40 swap, then 4 and 36, up to 16 and 24; the
                // one at 20 is the middle and stays.
                uint32_t t = rk[i + k];
                rk[i + k] = rk[j + k];
                rk[j + k] = t;
            }
        for (int r = 1; r < m_rounds; ++r) {
            // The kTd tables contain the inverse S-box, so passing each byte through kSbox first
            // cancels it and leaves InvMixColumns alone.
            uint32_t* w = rk + 4 * r;
            for (int k = 0; k < 4; ++k)
                w[k] = kTd[0][kSbox[w[k] >> 24]] ^ kTd[1][kSbox[(w[k] >> 16) & 0xff]] ^
                       kTd[2][kSbox[(w[k] >> 8) & 0xff]] ^ kTd[3][kSbox[w[k] & 0xff]];
        }
    }
    // The instructions want the keys as bytes in cipher order, hence big-endian. Both forms are
    // filled whatever the processor, so allowHardware can be switched without expanding the key
    // again.
    for (int i = 0; i < total; ++i)
        storeBe32(m_rkBytes + 4 * i, rk[i]);
    return true;
}

void AesEngine::encryptEcb(const uint8_t* in, uint8_t* out, size_t nblocks) const {
    // Needs a schedule expanded with `decrypt` false, on either path.
    if (useHardware()) return encryptEcbNi(m_rkBytes, m_rounds, in, out, nblocks);
    for (size_t i = 0; i < nblocks; ++i)
        encryptBlockPortable(m_rk, m_rounds, in + 16 * i, out + 16 * i);
}

void AesEngine::xorCounterLe64(uint8_t* buf, size_t nblocks, uint64_t& counter) const {
    if (useHardware()) return xorCounterLe64Ni(m_rkBytes, m_rounds, buf, nblocks, counter);
    // Bytes 8 to 15 of `block` stay zero throughout, matching the block built by the instruction
    // path.
    uint8_t block[16] = {}, ks[16];
    for (size_t i = 0; i < nblocks; ++i) {
        const uint64_t c = ++counter;
        // Least significant byte first: a counter of 0x0102 gives the bytes 02, 01 and then zeros.
        for (int b = 0; b < 8; ++b)
            block[b] = static_cast<uint8_t>(c >> (8 * b));
        encryptBlockPortable(m_rk, m_rounds, block, ks);
        for (int b = 0; b < 16; ++b)
            buf[16 * i + b] ^= ks[b];
    }
}

void AesEngine::decryptEcb(const uint8_t* in, uint8_t* out, size_t nblocks) const {
    // The null chain selects ECB. Here the schedule must have been expanded with `decrypt` true.
    if (useHardware()) return decryptHardware(m_rkBytes, m_rounds, in, out, nblocks, nullptr);
    for (size_t i = 0; i < nblocks; ++i)
        decryptBlockPortable(m_rk, m_rounds, in + 16 * i, out + 16 * i);
}

void AesEngine::encryptCbc(const uint8_t* in, uint8_t* out, size_t nblocks,
                           uint8_t chain[16]) const {
    // Each block depends on the cipher text before it, so encryption cannot be spread over several
    // blocks as CBC decryption is.
    if (useHardware()) return encryptCbcNi(m_rkBytes, m_rounds, in, out, nblocks, chain);
    cipher::cbcEncryptRun<16>(in, out, nblocks, chain, [this](const uint8_t* i, uint8_t* o) {
        encryptBlockPortable(m_rk, m_rounds, i, o);
    });
}

void AesEngine::decryptCbc(const uint8_t* in, uint8_t* out, size_t nblocks,
                           uint8_t chain[16]) const {
    if (useHardware()) return decryptHardware(m_rkBytes, m_rounds, in, out, nblocks, chain);
    // The shared CBC routine does the chaining and calls back for each single block; the 16 is the
    // block size in bytes.
    cipher::cbcDecryptRun<16>(in, out, nblocks, chain, [this](const uint8_t* i, uint8_t* o) {
        decryptBlockPortable(m_rk, m_rounds, i, o);
    });
}

} // namespace tessaro
