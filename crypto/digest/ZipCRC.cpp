#include "crypto/digest/ZipCRC.h"

#include "crypto/ByteOrder.h"
#include "crypto/CpuFeatures.h"

#include <array>
#if TS_X86
#include <immintrin.h>
#endif

namespace tessaro {

namespace {

// The tables are built by the compiler, so no thread can ever see one half
// made. Entry i of the first table is the classic construction: the bits of i
// reversed into the top byte, eight shifts with the polynomial 0x04C11DB7,
// then all 32 bits reversed. The other seven tables extend it to eight bytes
// per step (slicing-by-8).
constexpr uint32_t reverseCrcBits(uint32_t v, int width) {
    uint32_t r = 0;
    for (int i = 0; i < width; ++i) {
        r = (r << 1) | (v & 1);
        v >>= 1;
    }
    return r;
}

constexpr std::array<std::array<uint32_t, 256>, 8> makeTables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = reverseCrcBits(i, 8) << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
        t[0][i] = reverseCrcBits(c, 32);
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return t;
}

constexpr auto kTables = makeTables();
static_assert(kTables[0][1] == 0x77073096u, "CRC-32 table");

inline uint32_t byteStep(uint32_t crc, uint8_t b) {
    return kTables[0][(crc ^ b) & 0xff] ^ (crc >> 8);
}

} // namespace

uint32_t ZipCRC::tableEntry(uint8_t i) {
    return kTables[0][i];
}

uint32_t ZipCRC::updatePortable(uint32_t crc, const uint8_t* p, uint32_t length) {
    while (length >= 8) {
        const uint32_t one = bytes::load32le(p) ^ crc;
        const uint32_t two = bytes::load32le(p + 4);
        crc = kTables[7][one & 0xff] ^ kTables[6][(one >> 8) & 0xff] ^
              kTables[5][(one >> 16) & 0xff] ^ kTables[4][one >> 24] ^ kTables[3][two & 0xff] ^
              kTables[2][(two >> 8) & 0xff] ^ kTables[1][(two >> 16) & 0xff] ^
              kTables[0][two >> 24];
        p += 8;
        length -= 8;
    }
    while (length-- > 0)
        crc = byteStep(crc, *p++);
    return crc;
}

#if TS_X86

// Folds a 128-bit lane forward over the distance the constants encode and adds
// the next lane.
static __attribute__((target("pclmul,sse4.1"))) inline __m128i foldLane(__m128i acc, __m128i k,
                                                                        __m128i next) {
    const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), hi), next);
}

// Folding with carry-less multiplication: four 128-bit lanes are folded
// forward 64 bytes at a time, then into one lane, and the last 128 bits are
// reduced to 32 with a Barrett step. The constants are powers of x modulo the
// bit-reflected polynomial.
__attribute__((target("pclmul,sse4.1"))) uint32_t
ZipCRC::updateClmul(uint32_t crc, const uint8_t* p, uint32_t length) {
    if (length < 64) return updatePortable(crc, p, length);
    const uint32_t bulk = length & ~15u;
    const uint8_t* const end = p + bulk;

    auto load = [](const uint8_t* q) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    };
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    p += 64;

    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    while (end - p >= 64) {
        const __m128i h1 = _mm_clmulepi64_si128(x1, k1k2, 0x11);
        const __m128i h2 = _mm_clmulepi64_si128(x2, k1k2, 0x11);
        const __m128i h3 = _mm_clmulepi64_si128(x3, k1k2, 0x11);
        const __m128i h4 = _mm_clmulepi64_si128(x4, k1k2, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k1k2, 0x00), h1), load(p));
        x2 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x2, k1k2, 0x00), h2), load(p + 16));
        x3 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x3, k1k2, 0x00), h3), load(p + 32));
        x4 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x4, k1k2, 0x00), h4), load(p + 48));
        p += 64;
    }

    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    x1 = foldLane(x1, k3k4, x2);
    x1 = foldLane(x1, k3k4, x3);
    x1 = foldLane(x1, k3k4, x4);
    while (end - p >= 16) {
        x1 = foldLane(x1, k3k4, load(p));
        p += 16;
    }

    // 128 bits to 64, appending 32 zero bits.
    __m128i t = _mm_clmulepi64_si128(k3k4, x1, 0x01);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    // 64 to 32 by the fifth constant.
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
    t = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00), t);
    // Barrett reduction with the reflected polynomial and its quotient.
    const __m128i poly = _mm_set_epi64x(0x1f7011641LL, 0x1db710641LL);
    t = x1;
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x00);
    x1 = _mm_xor_si128(x1, t);
    crc = uint32_t(_mm_extract_epi32(x1, 1));

    return updatePortable(crc, end, length - bulk);
}

#else

uint32_t ZipCRC::updateClmul(uint32_t crc, const uint8_t* p, uint32_t length) {
    return updatePortable(crc, p, length);
}

#endif

uint32_t ZipCRC::update(uint32_t crc, const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return crc;
    if (length >= 64 && cpu::usePclmul()) return updateClmul(crc, data, length);
    return updatePortable(crc, data, length);
}

ZipCRC::ZipCRC() = default;

ZipCRC::~ZipCRC() = default;

void ZipCRC::moreData(const void* data, uint32_t length) {
    m_crc = update(m_crc, static_cast<const uint8_t*>(data), length);
}

uint32_t crc32WithTextCheck(const void* data, uint32_t length, uint16_t* binaryFlag) {
    if (data == nullptr || length == 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint32_t crc = ~ZipCRC::update(0xffffffffu, p, length);
    if (binaryFlag != nullptr) {
        uint32_t textLike = 0;
        for (uint32_t i = 0; i < length; ++i)
            textLike += (p[i] >= 7 && p[i] <= 127) ? 1 : 0;
        const uint32_t others = length - textLike;
        *binaryFlag = (textLike / 4 < others) ? 1 : 0;
    }
    return crc;
}

} // namespace tessaro
