/*
 * Computes SHA-256, SHA-384 and SHA-512 behind one class, which keeps a 32-bit state for the first
 * and a 64-bit state for the other two. update() counts bytes, compresses whole blocks and buffers
 * the remainder; final() pads, writes the digest and initialises the object again. compress256()
 * and compress512() choose among portable and processor-specific routines at run time, and these
 * must agree bit for bit. The free functions at the end wrap this sequence for memory, DataBuffer
 * and DataSource input.
 */
#include "crypto/digest/Sha2.h"

#include "core/text/DataBuffer.h"
#include "crypto/ByteOrder.h"
#include "crypto/CpuFeatures.h"
#include "crypto/digest/DigestSourceLoop.h"

#include <cstring>
#if TS_X86
#include <immintrin.h>
#endif

namespace tessaro {

using bytes::load32be;
using bytes::load64be;
using bytes::rotr32;
using bytes::rotr64;
using bytes::store32be;
using bytes::store64be;

namespace {

// The 16-byte alignment is required: compress256ShaNi() reads four constants at a time with an
// aligned load.
alignas(16) const uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// One constant per round for the 64-bit variants. The table asks for no 16-byte alignment, so the
// vector code reads it with unaligned loads.
const uint64_t kK512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

const uint32_t kInit256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
// SHA-384 runs the same rounds as SHA-512 and differs in these starting values and in the shorter
// output.
const uint64_t kInit384[8] = {0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
                              0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                              0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
const uint64_t kInit512[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                              0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                              0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

} // namespace

// The schedule lives in a 16-word ring and the eight working variables rotate
// by renaming (the round macro's arguments), so nothing is copied per round.
// The additions are ordered so that only S1(e) and one addition lie on the
// path from e to the next e; everything else is ready before S1 is. Majority
// is b ^ ((a ^ b) & (b ^ c)), and b ^ c is the previous round's a ^ b (kept in
// bc).
#define TS_SHA2_ROUND(a, b, c, d, e, f, g, h, k, w, S0, S1)                                        \
    do {                                                                                           \
        h += (k) + (w) + (g ^ (e & (f ^ g)));                                                      \
        h += S1(e);                                                                                \
        d += h;                                                                                    \
        const auto ab = a ^ b;                                                                     \
        h += S0(a) + (b ^ (ab & bc));                                                              \
        bc = ab;                                                                                   \
    } while (0)

// The names differ only in case: the capital S functions mix the working variables in the rounds,
// the small s ones expand the schedule. The small ones end in a plain shift where the capital ones
// have a third rotation.
#define TS_S256_0(x) (rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22))
#define TS_S256_1(x) (rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25))
#define TS_s256_0(x) (rotr32(x, 7) ^ rotr32(x, 18) ^ ((x) >> 3))
#define TS_s256_1(x) (rotr32(x, 17) ^ rotr32(x, 19) ^ ((x) >> 10))

void Sha2::compress256Portable(uint32_t state[8], const uint8_t* p, uint32_t count) {
    for (; count > 0; --count, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load32be(p + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        // Primes the value the round macro expects from a preceding round. The macro refers to bc
        // by name, so the variable must exist under that name wherever the macro is used.
        uint32_t bc = b ^ c;

        // Sixteen rounds per turn: the ring index of every round is a constant,
        // so the schedule stays in registers; the first turn reads the block.
#define TS_W256(k)                                                                                 \
    (j == 0 ? w[k]                                                                                 \
            : (w[k] +=                                                                             \
               TS_s256_1(w[((k) + 14) & 15]) + w[((k) + 9) & 15] + TS_s256_0(w[((k) + 1) & 15])))
// Takes j and w from the surrounding code. The schedule argument is expanded once per round, as it
// must be, since it adds into the ring.
#define TS_R256(a, b, c, d, e, f, g, h, k)                                                         \
    TS_SHA2_ROUND(a, b, c, d, e, f, g, h, kK256[j + (k)], TS_W256(k), TS_S256_0, TS_S256_1)
        // In the first turn the ring still holds the block. Afterwards each word is updated in
        // place: round 17 (j = 16, k = 1) adds s1 of w[15], w[10] and s0 of w[2] to w[1], which
        // until then held word 1.
        for (int j = 0; j < 64; j += 16) {
            TS_R256(a, b, c, d, e, f, g, h, 0);
            // The previous round left its new a in h and its new e in d, so the argument list
            // moves along by one place. After eight rounds the names are back where they began,
            // which lets the turn repeat and the sums below use a to h directly.
            TS_R256(h, a, b, c, d, e, f, g, 1);
            TS_R256(g, h, a, b, c, d, e, f, 2);
            TS_R256(f, g, h, a, b, c, d, e, 3);
            TS_R256(e, f, g, h, a, b, c, d, 4);
            TS_R256(d, e, f, g, h, a, b, c, 5);
            TS_R256(c, d, e, f, g, h, a, b, 6);
            TS_R256(b, c, d, e, f, g, h, a, 7);
            TS_R256(a, b, c, d, e, f, g, h, 8);
            TS_R256(h, a, b, c, d, e, f, g, 9);
            TS_R256(g, h, a, b, c, d, e, f, 10);
            TS_R256(f, g, h, a, b, c, d, e, 11);
            TS_R256(e, f, g, h, a, b, c, d, 12);
            TS_R256(d, e, f, g, h, a, b, c, 13);
            TS_R256(c, d, e, f, g, h, a, b, 14);
            TS_R256(b, c, d, e, f, g, h, a, 15);
        }
#undef TS_R256
#undef TS_W256

        // The block's result is added to the state it started from; the sums feed the next block.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// The 64-bit counterparts of the functions above, with their own rotation distances; again the
// small s pair ends in a shift.
#define TS_S512_0(x) (rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39))
#define TS_S512_1(x) (rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41))
#define TS_s512_0(x) (rotr64(x, 1) ^ rotr64(x, 8) ^ ((x) >> 7))
#define TS_s512_1(x) (rotr64(x, 19) ^ rotr64(x, 61) ^ ((x) >> 6))

namespace {

// The SHA-512 rounds, compiled twice: for the baseline processor and with
// BMI2, whose three-operand rotate saves a copy in each of the many 64-bit
// rotations.
__attribute__((always_inline)) inline void compress512Body(uint64_t state[8], const uint8_t* p,
                                                           uint32_t count) {
    for (; count > 0; --count, p += 128) {
        uint64_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load64be(p + 8 * i);
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        uint64_t bc = b ^ c;

#define TS_W512(k)                                                                                 \
    (j == 0 ? w[k]                                                                                 \
            : (w[k] +=                                                                             \
               TS_s512_1(w[((k) + 14) & 15]) + w[((k) + 9) & 15] + TS_s512_0(w[((k) + 1) & 15])))
#define TS_R512(a, b, c, d, e, f, g, h, k)                                                         \
    TS_SHA2_ROUND(a, b, c, d, e, f, g, h, kK512[j + (k)], TS_W512(k), TS_S512_0, TS_S512_1)
        // Five turns of sixteen rounds, against four for SHA-256. The ring works the same way on
        // 64-bit words.
        for (int j = 0; j < 80; j += 16) {
            TS_R512(a, b, c, d, e, f, g, h, 0);
            TS_R512(h, a, b, c, d, e, f, g, 1);
            TS_R512(g, h, a, b, c, d, e, f, 2);
            TS_R512(f, g, h, a, b, c, d, e, 3);
            TS_R512(e, f, g, h, a, b, c, d, 4);
            TS_R512(d, e, f, g, h, a, b, c, 5);
            TS_R512(c, d, e, f, g, h, a, b, 6);
            TS_R512(b, c, d, e, f, g, h, a, 7);
            TS_R512(a, b, c, d, e, f, g, h, 8);
            TS_R512(h, a, b, c, d, e, f, g, 9);
            TS_R512(g, h, a, b, c, d, e, f, 10);
            TS_R512(f, g, h, a, b, c, d, e, 11);
            TS_R512(e, f, g, h, a, b, c, d, 12);
            TS_R512(d, e, f, g, h, a, b, c, 13);
            TS_R512(c, d, e, f, g, h, a, b, 14);
            TS_R512(b, c, d, e, f, g, h, a, 15);
        }
#undef TS_R512
#undef TS_W512

        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// The body built for the baseline processor, which compress512() falls back on when neither
// extension is available.
void compress512Generic(uint64_t state[8], const uint8_t* p, uint32_t count) {
    compress512Body(state, p, count);
}

#if TS_X86

// The body is forced inline, so it is compiled under this function's target and can use BMI2
// instructions. The caller must have made sure that the processor has them.
__attribute__((target("bmi2"))) void compress512Bmi2(uint64_t state[8], const uint8_t* p,
                                                     uint32_t count) {
    compress512Body(state, p, count);
}

// With AVX-512VL the message schedule is computed two words at a time in
// vector registers (a native 64-bit rotate and a three-way XOR make each sigma
// four instructions), with the round constants already added. Each group of
// sixteen rounds computes the schedule of the next group in between its
// rounds, so the vector units work alongside the scalar ones.
__attribute__((target("avx512f,avx512vl,bmi2"))) inline __m128i scheduleStep(__m128i* w, int k,
                                                                             uint64_t* wk) {
    // k must be at least 8, and vectors k-8 to k-1 must be ready. For k = 8, which makes words 16
    // and 17, this picks words 1 and 2 out of w[0] and w[1], the next line words 9 and 10, and w2
    // is words 14 and 15.
    const __m128i w15 = _mm_alignr_epi8(w[k - 7], w[k - 8], 8); // words i-15, i-14
    const __m128i w7 = _mm_alignr_epi8(w[k - 3], w[k - 4], 8);  // words i-7, i-6
    const __m128i w2 = w[k - 1];                                // words i-2, i-1
    // The immediate 0x96 is the truth table of a three-way XOR: a result bit is set when an odd
    // number of the three inputs have it set.
    const __m128i s0 = _mm_ternarylogic_epi64(_mm_ror_epi64(w15, 1), _mm_ror_epi64(w15, 8),
                                              _mm_srli_epi64(w15, 7), 0x96);
    const __m128i s1 = _mm_ternarylogic_epi64(_mm_ror_epi64(w2, 19), _mm_ror_epi64(w2, 61),
                                              _mm_srli_epi64(w2, 6), 0x96);
    // Two words can be made at once because the nearest word either of them depends on lies two
    // places back, so the second does not need the first.
    w[k] = _mm_add_epi64(_mm_add_epi64(w[k - 8], s0), _mm_add_epi64(w7, s1));
    // Stores the sum with the constants and not the bare words, so a round adds a single value
    // from wk. The plain words stay in w, because later schedule steps need them without
    // constants. The aligned store relies on the caller's alignas(16).
    _mm_store_si128(
        reinterpret_cast<__m128i*>(wk + 2 * k),
        _mm_add_epi64(w[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK512 + 2 * k))));
    return w[k];
}

__attribute__((target("avx512f,avx512vl,bmi2"))) void
compress512Avx512(uint64_t state[8], const uint8_t* p, uint32_t count) {
    // Reverses the bytes inside each 64-bit half and leaves the halves in place, so the earlier
    // word stays in the low lane and lands at the lower index of wk.
    const __m128i byteSwap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    alignas(16) uint64_t wk[80];
    for (; count > 0; --count, p += 128) {
        // w[k] holds the schedule words 2k and 2k+1.
        __m128i w[40];
        // Words 0 to 15 come straight from the block and must be in wk before the first turn; the
        // later ones are produced during the rounds.
        for (int k = 0; k < 8; ++k) {
            w[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)),
                                    byteSwap);
            _mm_store_si128(reinterpret_cast<__m128i*>(wk + 2 * k),
                            _mm_add_epi64(w[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                    kK512 + 2 * k))));
        }

        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
// The round with majority as (a & (b | c)) | (b & c): b | c and b & c are
// ready before a is, so majority costs two steps after a and meets S0(a) at
// the last addition instead of adding a step to the path from a to a.
#define TS_RWK(a, b, c, d, e, f, g, h, i)                                                          \
    do {                                                                                           \
        const uint64_t hk = h + wk[i];                                                             \
        const uint64_t ch = g ^ (e & (f ^ g));                                                     \
        const uint64_t s1 = TS_S512_1(e);                                                          \
        const uint64_t t1 = (hk + ch) + s1;                                                        \
        d += t1;                                                                                   \
        const uint64_t maj = (a & (b | c)) | (b & c);                                              \
        h = (t1 + maj) + TS_S512_0(a);                                                             \
    } while (0)
// During the turn starting at j this makes words j+16 to j+31: j = 0 fills vectors 8 to 15, j = 48
// fills 32 to 39. The last turn has no successor, and without the test its index would begin at
// 40, past the end of w.
#define TS_NEXT(n)                                                                                 \
    if (j < 64) scheduleStep(w, j / 2 + 8 + (n), wk)
        // Unrolled whole, so that the schedule positions and the test of j are
        // constants and the schedule words can stay in registers.
#pragma GCC unroll 5
        for (int j = 0; j < 80; j += 16) {
            TS_RWK(a, b, c, d, e, f, g, h, j + 0);
            TS_RWK(h, a, b, c, d, e, f, g, j + 1);
            // The schedule steps must keep the order 0 to 7, as each one reads the vector the step
            // before it wrote. Where they stand among the rounds does not affect the result, since
            // these rounds read words that were finished a turn earlier.
            TS_NEXT(0);
            TS_RWK(g, h, a, b, c, d, e, f, j + 2);
            TS_RWK(f, g, h, a, b, c, d, e, j + 3);
            TS_NEXT(1);
            TS_RWK(e, f, g, h, a, b, c, d, j + 4);
            TS_RWK(d, e, f, g, h, a, b, c, j + 5);
            TS_NEXT(2);
            TS_RWK(c, d, e, f, g, h, a, b, j + 6);
            TS_RWK(b, c, d, e, f, g, h, a, j + 7);
            TS_NEXT(3);
            TS_RWK(a, b, c, d, e, f, g, h, j + 8);
            TS_RWK(h, a, b, c, d, e, f, g, j + 9);
            TS_NEXT(4);
            TS_RWK(g, h, a, b, c, d, e, f, j + 10);
            TS_RWK(f, g, h, a, b, c, d, e, j + 11);
            TS_NEXT(5);
            TS_RWK(e, f, g, h, a, b, c, d, j + 12);
            TS_RWK(d, e, f, g, h, a, b, c, j + 13);
            TS_NEXT(6);
            TS_RWK(c, d, e, f, g, h, a, b, j + 14);
            TS_RWK(b, c, d, e, f, g, h, a, j + 15);
            // The eighth step completes the sixteen words that the next turn starts to read.
            TS_NEXT(7);
        }
#undef TS_NEXT
#undef TS_RWK
        // Sixteen rounds per turn bring the names back into place, so a to h match state[0] to
        // state[7].
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#else

// Off x86 the two names remain available and run the plain body, so the callers need no
// conditional code.
void compress512Bmi2(uint64_t state[8], const uint8_t* p, uint32_t count) {
    compress512Body(state, p, count);
}

void compress512Avx512(uint64_t state[8], const uint8_t* p, uint32_t count) {
    compress512Body(state, p, count);
}

#endif

} // namespace

void Sha2::compress512Portable(uint64_t state[8], const uint8_t* p, uint32_t count) {
    compress512Generic(state, p, count);
}

// The qualified call reaches the namespace function; an unqualified name would find this member
// itself and recurse. There is no processor check here, so on x86 the caller must know that BMI2
// is present.
void Sha2::compress512Bmi2(uint64_t state[8], const uint8_t* p, uint32_t count) {
    ::tessaro::compress512Bmi2(state, p, count);
}

// Qualified for the same reason as above, and likewise unchecked: on x86 the processor needs
// AVX-512F, AVX-512VL and BMI2.
void Sha2::compress512Avx512(uint64_t state[8], const uint8_t* p, uint32_t count) {
    ::tessaro::compress512Avx512(state, p, count);
}

// Tries the vector schedule first, then BMI2, then the baseline build. A count of zero leaves the
// state unchanged, because the block loop does not run.
void Sha2::compress512(uint64_t state[8], const uint8_t* p, uint32_t count) {
    if (cpu::useAvx512Vl())
        ::tessaro::compress512Avx512(state, p, count);
    else if (cpu::useBmi2())
        compress512Bmi2(state, p, count);
    else
        compress512Generic(state, p, count);
}

#if TS_X86

__attribute__((target("sha,sse4.1,ssse3"))) void
Sha2::compress256ShaNi(uint32_t state[8], const uint8_t* p, uint32_t count) {
    // Swaps the bytes within each 32-bit word and keeps the word order. This differs from the
    // SHA-1 mask, which reverses the lanes too, because the SHA-256 instructions take the earliest
    // word in the lowest lane.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The instructions want the state as ABEF and CDGH.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xb1);
    __m128i cdgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1b);
    // From low lane to high, tmp is b, a, d, c and cdgh is h, g, f, e. This joins the halves into
    // f, e, b, a, and the blend after it makes h, g, d, c. The order matters, since the blend
    // overwrites e and f.
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xf0);

    for (; count > 0; --count, p += 64) {
        const __m128i abefSave = abef;
        const __m128i cdghSave = cdgh;
        __m128i w[4];
#pragma GCC unroll 16
        // Sixteen groups of four rounds make up the 64 rounds.
        for (int g = 0; g < 16; ++g) {
            __m128i msg;
            if (g < 4) {
                msg = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), byteSwap);
            } else {
                // Word t is built in three parts: this step adds s0 of word t-15 to word t-16, the
                // next adds word t-7, taken across two neighbouring vectors, and the last adds s1
                // of word t-2. The last instruction also handles the upper two words, whose t-2
                // terms are words made in this same step.
                msg = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                msg = _mm_add_epi32(msg, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                msg = _mm_sha256msg2_epu32(msg, w[(g + 3) & 3]);
            }
            w[g & 3] = msg;
            __m128i wk =
                _mm_add_epi32(msg, _mm_load_si128(reinterpret_cast<const __m128i*>(kK256 + 4 * g)));
            // One instruction does two rounds using the low two words of wk and returns the new
            // ABEF; the old ABEF then serves as CDGH. The two variables thus swap roles here, and
            // the second instruction swaps them back.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            // Moves the upper two sums down to where the instruction reads them for the third and
            // fourth round.
            wk = _mm_shuffle_epi32(wk, 0x0e);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        }
        // The saved values are added while still in the instruction's layout, so the state is
        // rearranged once per call and not once per block.
        abef = _mm_add_epi32(abef, abefSave);
        cdgh = _mm_add_epi32(cdgh, cdghSave);
    }

    // Undoes the rearrangement: the shuffles give a, b, e, f and g, h, c, d from the low lane up,
    // and the blend and the byte shift sort these into a to d and e to h.
    tmp = _mm_shuffle_epi32(abef, 0x1b);
    cdgh = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(tmp, cdgh, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(cdgh, tmp, 8));
}

#else

void Sha2::compress256ShaNi(uint32_t state[8], const uint8_t* p, uint32_t count) {
    compress256Portable(state, p, count);
}

#endif

void Sha2::compress256(uint32_t state[8], const uint8_t* blocks, uint32_t count) {
    if (count == 0) return;
    if (cpu::useShaNi())
        compress256ShaNi(state, blocks, count);
    else
        compress256Portable(state, blocks, count);
}

// A new object is ready for update() straight away.
Sha2::Sha2(Type type) : m_type(type) {
    initialize();
}

std::unique_ptr<Sha2> Sha2::newSha256() {
    return std::make_unique<Sha2>(kSha256);
}
std::unique_ptr<Sha2> Sha2::newSha384() {
    return std::make_unique<Sha2>(kSha384);
}
std::unique_ptr<Sha2> Sha2::newSha512() {
    return std::make_unique<Sha2>(kSha512);
}

uint32_t Sha2::digestLength() const {
    switch (m_type) {
    case kSha256:
        return 32;
    case kSha384:
        return 48;
    default:
        return 64;
    }
}

// Both states are loaded whatever the type, though only the one that belongs to m_type is used
// afterwards. The type itself is kept, so the object can be reused for the same digest.
void Sha2::initialize() {
    std::memcpy(m_state256, kInit256, sizeof m_state256);
    std::memcpy(m_state512, m_type == kSha384 ? kInit384 : kInit512, sizeof m_state512);
    m_count256 = 0;
    m_count512[0] = m_count512[1] = 0;
    m_buffered = 0;
    std::memset(m_block, 0, sizeof m_block);
}

// Absorbs bytes; a null pointer or a zero length changes nothing. On return less than one block is
// buffered, which final() relies on.
void Sha2::update(const void* data, uint32_t length) {
    if (data == nullptr || length == 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    const uint32_t bs = blockSize();
    const bool is256 = m_type == kSha256;
    if (is256) {
        m_count256 += length;
    } else {
        m_count512[0] += length;
        // The 128-bit byte count carries when the low half wraps, which shows as a sum smaller
        // than the amount added: 2^64 - 1 plus 2 leaves 1, and 1 is less than 2.
        if (m_count512[0] < length) ++m_count512[1];
    }
    auto compress = [&](const uint8_t* blocks, uint32_t n) {
        if (is256)
            compress256(m_state256, blocks, n);
        else
            compress512(m_state512, blocks, n);
    };

    if (m_buffered != 0) {
        // For SHA-512 with 120 bytes buffered and 300 arriving, 8 complete the block, two blocks
        // (256 bytes) are compressed from the input directly and 36 bytes stay buffered.
        const uint32_t take = length < bs - m_buffered ? length : bs - m_buffered;
        std::memcpy(m_block + m_buffered, in, take);
        m_buffered += take;
        in += take;
        length -= take;
        if (m_buffered < bs) return;
        compress(m_block, 1);
        m_buffered = 0;
    }
    const uint32_t blocks = length / bs;
    if (blocks != 0) compress(in, blocks);
    in += blocks * bs;
    length -= blocks * bs;
    std::memcpy(m_block, in, length);
    m_buffered = length;
}

// Pads, compresses and writes digestLength() bytes, which the caller must have room for. A null
// area does nothing and leaves the running digest as it was.
void Sha2::final(uint8_t* digest) {
    if (digest == nullptr) return;
    const uint32_t bs = blockSize();
    // The length field takes 8 bytes for SHA-256 and 16 for the 64-bit variants, so message and
    // marker may fill at most 56 or 112 bytes of the final block.
    const uint32_t lenBytes = m_type == kSha256 ? 8 : 16;
    const bool is256 = m_type == kSha256;

    m_block[m_buffered++] = 0x80;
    // With 111 bytes buffered in SHA-512 the marker makes 112 and the length still fits. With 112
    // it makes 113, so this block is zero-filled and compressed, and the length goes into another
    // one.
    if (m_buffered > bs - lenBytes) {
        std::memset(m_block + m_buffered, 0, bs - m_buffered);
        if (is256)
            compress256(m_state256, m_block, 1);
        else
            compress512(m_state512, m_block, 1);
        m_buffered = 0;
    }
    std::memset(m_block + m_buffered, 0, bs - lenBytes - m_buffered);
    if (is256) {
        store64be(m_block + 56, m_count256 << 3);
        compress256(m_state256, m_block, 1);
        for (int i = 0; i < 8; ++i)
            store32be(digest + 4 * i, m_state256[i]);
    } else {
        // 128-bit bit count: the byte count shifted left by three.
        const uint64_t bitsHigh = (m_count512[1] << 3) | (m_count512[0] >> 61);
        // The three bits shifted out of the low half are carried into the high half. The high half
        // is written first, as the length is big-endian.
        store64be(m_block + 112, bitsHigh);
        store64be(m_block + 120, m_count512[0] << 3);
        compress512(m_state512, m_block, 1);
        // SHA-384 outputs the first six of the eight state words, 48 bytes.
        const int words = m_type == kSha384 ? 6 : 8;
        for (int i = 0; i < words; ++i)
            store64be(digest + 8 * i, m_state512[i]);
    }
    // Makes the object ready for the next message and clears the block buffer. The digest has
    // already been written, so nothing is lost.
    initialize();
}

namespace {

// The record lives on the stack: a one-shot digest allocates nothing.
void sha2Bytes(Sha2::Type type, const void* data, uint32_t length, DataBuffer& out) {
    // A null pointer or zero length makes update() do nothing, and the digest of the empty message
    // is appended.
    Sha2 sha(type);
    sha.update(data, length);
    // Sized for the longest digest; only the first n bytes are filled and appended.
    uint8_t digest[64];
    const uint32_t n = sha.digestLength();
    sha.final(digest);
    out.append(digest, n);
}

} // namespace

void sha256Bytes(const void* data, uint32_t length, DataBuffer& out) {
    sha2Bytes(Sha2::kSha256, data, length, out);
}
void sha384Bytes(const void* data, uint32_t length, DataBuffer& out) {
    sha2Bytes(Sha2::kSha384, data, length, out);
}
void sha512Bytes(const void* data, uint32_t length, DataBuffer& out) {
    sha2Bytes(Sha2::kSha512, data, length, out);
}
// The digest is appended once the input has been consumed, so in and out may be the same buffer
// here and in the two functions below.
void sha256Data(const DataBuffer& in, DataBuffer& out) {
    sha2Bytes(Sha2::kSha256, in.getData(), in.getSize(), out);
}
void sha384Data(const DataBuffer& in, DataBuffer& out) {
    sha2Bytes(Sha2::kSha384, in.getData(), in.getSize(), out);
}
void sha512Data(const DataBuffer& in, DataBuffer& out) {
    sha2Bytes(Sha2::kSha512, in.getData(), in.getSize(), out);
}

namespace {

// Feeds the source to sha piece by piece and owns the object for the duration. The digest is
// appended to what out already holds, without clearing it first, and if the loop fails nothing is
// appended here.
bool sha2Source(std::unique_ptr<Sha2> sha, const char* abortMessage, DataSource& source,
                DataBuffer& out, ProgressMonitor* monitor, LogBase& log, DataBuffer* copy) {
    if (!digestloop::run(source, monitor, log, copy, abortMessage,
                         [&sha](const uint8_t* p, uint32_t n) { sha->update(p, n); }))
        return false;
    uint8_t digest[64];
    const uint32_t n = sha->digestLength();
    sha->final(digest);
    out.append(digest, n);
    return true;
}

} // namespace

// The three source functions differ in the digest object they create and in the message handed to
// the loop.
bool sha256Source(DataSource& source, DataBuffer& out, ProgressMonitor* monitor, LogBase& log,
                  DataBuffer* copy) {
    return sha2Source(Sha2::newSha256(), "SHA-256 aborted by application", source, out, monitor,
                      log, copy);
}
bool sha384Source(DataSource& source, DataBuffer& out, ProgressMonitor* monitor, LogBase& log,
                  DataBuffer* copy) {
    return sha2Source(Sha2::newSha384(), "SHA-384 aborted by application", source, out, monitor,
                      log, copy);
}
bool sha512Source(DataSource& source, DataBuffer& out, ProgressMonitor* monitor, LogBase& log,
                  DataBuffer* copy) {
    return sha2Source(Sha2::newSha512(), "SHA-512 aborted by application", source, out, monitor,
                      log, copy);
}

} // namespace tessaro
