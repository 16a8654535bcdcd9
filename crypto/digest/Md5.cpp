/*
 * Computes MD5 in the same arrangement as MD4: compressBlocks supplies the four-round compression
 * and the md4family templates keep the chaining words, bit count and partial block. Data goes
 * through update into that state, and the digest exists only once final has padded the message.
 * The one-shot methods restart the object's own state through initialize, so a digest in progress
 * on it is lost. copyState gives an intermediate digest without ending the running one.
 */
#include "crypto/digest/Md5.h"

#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/ByteOrder.h"
#include "crypto/digest/DigestSourceLoop.h"
#include "crypto/digest/Md4Family.h"

#include <cstring>

namespace tessaro {

using bytes::load32le;
using bytes::rotl32;
using bytes::store32le;

namespace {

// The round functions; F and G are written so that the additions can start
// before the whole function is known, which shortens the dependency chain.
inline uint32_t md5F(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
inline uint32_t md5G(uint32_t x, uint32_t y, uint32_t z) {
    // Selects by z: x where the bit is 1, y where it is 0. The two terms never share a set bit.
    return (x & z) | (y & ~z);
}
inline uint32_t md5H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t md5I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// Pastes f onto md5 to name the round function and updates only the argument a. Both a and b
// appear more than once in the expansion, so they must be plain variables. Unlike an MD4 step, b
// is added after the rotation.
#define TS_MD5_STEP(f, a, b, c, d, x, s, ac)                                                       \
    do {                                                                                           \
        a += md5##f(b, c, d) + (x) + uint32_t(ac);                                                 \
        a = rotl32(a, s) + b;                                                                      \
    } while (0)

} // namespace

void Md5::compressBlocks(uint32_t state[4], const uint8_t* p, uint32_t count) {
    // The chaining words stay in locals across the blocks and are written back once, so a count of
    // zero leaves state unchanged. The shared update can pass zero: with 60 bytes buffered and 10
    // new ones, 4 complete the block and the other 6 hold no whole block.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; count > 0; --count, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = load32le(p + 4 * i);
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // The written word moves a, d, c, b from step to step, so the names are back in place
        // after four steps and no values need shifting. Round one takes the words in order.
        TS_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
        TS_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
        TS_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
        TS_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
        TS_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
        TS_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
        TS_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
        TS_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
        TS_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
        TS_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
        TS_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
        TS_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
        TS_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
        TS_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
        TS_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
        TS_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

        // Round two starts at word 1 and advances by 5 modulo 16: 1, 6, 11, 0.
        TS_MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
        TS_MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
        TS_MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
        TS_MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
        TS_MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
        TS_MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
        TS_MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
        TS_MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
        TS_MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
        TS_MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
        TS_MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
        TS_MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
        TS_MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
        TS_MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
        TS_MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
        TS_MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

        // Round three starts at word 5 and advances by 3: 5, 8, 11, 14, 1.
        TS_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
        TS_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
        TS_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
        TS_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
        TS_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
        TS_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
        TS_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
        TS_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
        TS_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
        TS_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
        TS_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
        TS_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
        TS_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
        TS_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
        TS_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
        TS_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

        // Round four starts at word 0 and advances by 7: 0, 7, 14, 5, 12.
        TS_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
        TS_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
        TS_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
        TS_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
        TS_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
        TS_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
        TS_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
        TS_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
        TS_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
        TS_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
        TS_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
        TS_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
        TS_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
        TS_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
        TS_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
        TS_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef TS_MD5_STEP

Md5::Md5() {
    initialize();
}

Md5::~Md5() = default;

void Md5::initialize() {
    md4family::initialize(m_state, m_count, m_buffer);
}

void Md5::update(const void* data, uint32_t length) {
    md4family::update(m_state, m_count, m_buffer, data, length, compressBlocks);
}

// The shared code saves the bit count before feeding the padding through update, because update
// advances the count. Three message bytes get 53 bytes of padding and 8 of length, 64 in all; 60
// bytes get 60 and 8, ending on 128.
void Md5::final(uint8_t* digest) {
    md4family::final(m_state, m_count, m_buffer, digest, compressBlocks);
}

// Copies the buffer as well, since it holds the bytes of an unfinished block that the chaining
// words do not yet cover.
void Md5::copyState(const Md5& other) {
    std::memcpy(m_state, other.m_state, sizeof m_state);
    std::memcpy(m_count, other.m_count, sizeof m_count);
    std::memcpy(m_buffer, other.m_buffer, sizeof m_buffer);
}

void Md5::digestBytes(const void* data, uint32_t length, uint8_t* digest) {
    initialize();
    update(data, length);
    final(digest);
}

void Md5::digestString(const StringBuffer& text, uint8_t* digest) {
    digestBytes(text.getString(), uint32_t(text.getSize()), digest);
}

void Md5::digestData(const DataBuffer& data, uint8_t* digest) {
    digestBytes(data.getData(), data.getSize(), digest);
}

bool Md5::digestSource(DataSource& source, ProgressMonitor* monitor, LogBase& log, uint8_t* digest,
                       DataBuffer* copy) {
    initialize();
    if (!digestloop::run(source, monitor, log, copy, "Digest MD5 aborted by application",
                         [this](const uint8_t* p, uint32_t n) { update(p, n); }))
        return false;
    // Finishing into a local lets digest be null: the source is still read, copy is still filled
    // when given, and the call succeeds.
    uint8_t result[kDigestLength];
    final(result);
    if (digest != nullptr) std::memcpy(digest, result, kDigestLength);
    return true;
}

} // namespace tessaro
