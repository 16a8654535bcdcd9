/*
 * Computes SHA-1 over data that arrives in pieces of varying size. initialize() sets the chaining
 * values, update() compresses whole 64-byte blocks and keeps the remainder in m_block, and
 * finish() pads and compresses what is left, after which final() or finalToBuffer() writes out the
 * chaining values. The block work goes through compressBlocks(), which picks the SHA-instruction
 * routine or the portable one; both must produce the same state. Finishing does not reset the
 * object, so initialize() is needed before another message.
 */
#include "crypto/digest/Sha1.h"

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
using bytes::rotl32;
using bytes::store32be;
using bytes::store32le;

void Sha1::compressBlocksPortable(uint32_t state[5], const uint8_t* p, uint32_t count) {
    for (; count > 0; --count, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load32be(p + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

        // The schedule is kept as a 16-word ring so that it stays in registers.
#define TS_SHA1_W(i)                                                                               \
    (w[(i)&15] = rotl32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// t is taken from the five old values before they shift along. The argument wi is expanded exactly
// once, which matters because TS_SHA1_W stores into the ring as it computes.
#define TS_SHA1_ROUND(f, k, wi)                                                                    \
    do {                                                                                           \
        const uint32_t t = rotl32(a, 5) + (f) + e + (k) + (wi);                                    \
        e = d;                                                                                     \
        d = c;                                                                                     \
        c = rotl32(b, 30);                                                                         \
        b = a;                                                                                     \
        a = t;                                                                                     \
    } while (0)

#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i)
            TS_SHA1_ROUND(d ^ (b & (c ^ d)), 0x5a827999u, w[i]);
#pragma GCC unroll 4
        // From round 16 on, a new word replaces the one sixteen rounds older: round 16 combines
        // w[13], w[8], w[2] and w[0] and stores into w[0]. The rounds must therefore run in order.
        for (int i = 16; i < 20; ++i)
            TS_SHA1_ROUND(d ^ (b & (c ^ d)), 0x5a827999u, TS_SHA1_W(i));
#pragma GCC unroll 20
        for (int i = 20; i < 40; ++i)
            TS_SHA1_ROUND(b ^ c ^ d, 0x6ed9eba1u, TS_SHA1_W(i));
#pragma GCC unroll 20
        for (int i = 40; i < 60; ++i)
            TS_SHA1_ROUND((b & c) | (d & (b | c)), 0x8f1bbcdcu, TS_SHA1_W(i));
#pragma GCC unroll 20
        for (int i = 60; i < 80; ++i)
            TS_SHA1_ROUND(b ^ c ^ d, 0xca62c1d6u, TS_SHA1_W(i));
#undef TS_SHA1_ROUND
#undef TS_SHA1_W

        // The working values are added to the state the block started from, and the sums are the
        // input of the next block.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#if TS_X86

namespace {

// One group of four rounds; the round function is an immediate operand, hence
// the switch.
__attribute__((target("sha,sse4.1"))) inline __m128i sha1Rounds4(__m128i abcd, __m128i e,
                                                                 int group) {
    // Groups 0 to 19 map to selectors 0 to 3, five groups or twenty rounds each: group 7, rounds
    // 28 to 31, gives 1.
    switch (group / 5) {
    case 0:
        return _mm_sha1rnds4_epu32(abcd, e, 0);
    case 1:
        return _mm_sha1rnds4_epu32(abcd, e, 1);
    case 2:
        return _mm_sha1rnds4_epu32(abcd, e, 2);
    default:
        return _mm_sha1rnds4_epu32(abcd, e, 3);
    }
}

} // namespace

__attribute__((target("sha,sse4.1,ssse3"))) void
Sha1::compressBlocksShaNi(uint32_t state[5], const uint8_t* p, uint32_t count) {
    // Reverses the whole sixteen bytes, which reads the words as big-endian and also puts the
    // earliest word in the highest lane, where the SHA instructions look for it.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
    // e travels in the top lane with zeros below, so adding it to a message vector changes the
    // word of the first round alone.
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);

    for (; count > 0; --count, p += 64) {
        const __m128i abcdSave = abcd;
        const __m128i eSave = e0;
        __m128i w[4];
        __m128i prevAbcd = abcd;
        __m128i e = e0;
#pragma GCC unroll 20
        for (int g = 0; g < 20; ++g) {
            __m128i msg;
            if (g < 4) {
                msg = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), byteSwap);
            } else {
                // The four vectors hold the latest sixteen schedule words, the oldest four at g &
                // 3. The result replaces those, so the three steps must read them first.
                msg = _mm_sha1msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                msg = _mm_xor_si128(msg, w[(g + 2) & 3]);
                msg = _mm_sha1msg2_epu32(msg, w[(g + 3) & 3]);
            }
            w[g & 3] = msg;
            // After the first group e need not be carried: it is the a of four rounds earlier
            // rotated left by 30, which the instruction takes from prevAbcd and adds to the
            // message words.
            e = g == 0 ? _mm_add_epi32(e0, msg) : _mm_sha1nexte_epu32(prevAbcd, msg);
            prevAbcd = abcd;
            abcd = sha1Rounds4(abcd, e, g);
        }
        // The same derivation yields e after the last round, here added to the e the block started
        // with.
        e0 = _mm_sha1nexte_epu32(prevAbcd, eSave);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }

    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

#else

void Sha1::compressBlocksShaNi(uint32_t state[5], const uint8_t* p, uint32_t count) {
    compressBlocksPortable(state, p, count);
}

#endif

void Sha1::compressBlocks(uint32_t state[5], const uint8_t* blocks, uint32_t count) {
    if (count == 0) return;
    if (cpu::useShaNi())
        compressBlocksShaNi(state, blocks, count);
    else
        compressBlocksPortable(state, blocks, count);
}

Sha1::Sha1() = default;

Sha1::~Sha1() = default;

void Sha1::initialize() {
    m_byteCount = 0;
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    m_state[4] = 0xc3d2e1f0;
    m_buffered = 0;
    std::memset(m_block, 0, sizeof m_block);
}

void Sha1::update(const void* data, uint32_t length) {
    if (data == nullptr || length == 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    m_byteCount += length;

    if (m_buffered != 0) {
        // With 50 bytes buffered and 100 arriving, 14 complete the block, one further block is
        // compressed straight from the input and 22 bytes stay buffered.
        const uint32_t take = length < 64 - m_buffered ? length : 64 - m_buffered;
        std::memcpy(m_block + m_buffered, in, take);
        m_buffered += take;
        in += take;
        length -= take;
        if (m_buffered < 64) return;
        compressBlocks(m_state, m_block, 1);
        m_buffered = 0;
    }
    const uint32_t blocks = length / 64;
    compressBlocks(m_state, in, blocks);
    in += blocks * 64;
    length -= blocks * 64;
    std::memcpy(m_block, in, length);
    m_buffered = length;
}

void Sha1::finish() {
    const uint64_t bits = m_byteCount * 8;
    // update() leaves at most 63 bytes buffered, so there is room for the marker byte.
    m_block[m_buffered++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes buffered the marker makes 56 and one block
    // suffices; with 56 it makes 57, so this block is zero-filled and the length goes into a
    // second one.
    if (m_buffered > 56) {
        std::memset(m_block + m_buffered, 0, 64 - m_buffered);
        compressBlocks(m_state, m_block, 1);
        m_buffered = 0;
    }
    std::memset(m_block + m_buffered, 0, 56 - m_buffered);
    bytes::store64be(m_block + 56, bits);
    compressBlocks(m_state, m_block, 1);
    m_buffered = 0;
}

void Sha1::final(uint8_t* digest) {
    if (digest == nullptr) return;
    finish();
    for (int i = 0; i < 5; ++i)
        store32be(digest + 4 * i, m_state[i]);
}

void Sha1::copyFrom(const Sha1& other) {
    m_byteCount = other.m_byteCount;
    std::memcpy(m_state, other.m_state, sizeof m_state);
    m_buffered = other.m_buffered;
    std::memcpy(m_block, other.m_block, sizeof m_block);
}

void Sha1::finalToBuffer(DataBuffer& out, bool fold) {
    finish();
    uint8_t result[20];
    if (fold) {
        store32le(result, m_state[0] ^ m_state[2] ^ m_state[4]);
        store32le(result + 4, m_state[1] ^ m_state[3]);
        out.append(result, 8);
        return;
    }
    for (int i = 0; i < 5; ++i)
        store32be(result + 4 * i, m_state[i]);
    out.append(result, sizeof result);
}

void Sha1::digestBytes(const void* data, uint32_t length, DataBuffer& out) {
    initialize();
    update(data, length);
    finalToBuffer(out, false);
}

// The digest is appended after the input has been absorbed, so in and out may be the same buffer.
void Sha1::digestData(const DataBuffer& in, DataBuffer& out) {
    digestBytes(in.getData(), in.getSize(), out);
}

bool Sha1::digestSource(DataSource& source, ProgressMonitor* monitor, LogBase& log, DataBuffer& out,
                        DataBuffer* copy) {
    out.clear();
    initialize();
    if (!digestloop::run(source, monitor, log, copy, "Digest SHA1 aborted by application",
                         [this](const uint8_t* p, uint32_t n) { update(p, n); }))
        return false;
    finalToBuffer(out, false);
    return true;
}

} // namespace tessaro
