/*
 * Computes MD4 by handing a three-round compression to the shared md4family templates, which do
 * the buffering, bit counting and padding. The one-shot methods run initialize, update and final
 * in that order on the object's own state, so they discard a digest in progress. final leaves the
 * padded state behind, so the next message must begin with initialize.
 */
#include "crypto/digest/Md4.h"

#include "core/text/DataBuffer.h"
#include "crypto/ByteOrder.h"
#include "crypto/digest/DigestSourceLoop.h"
#include "crypto/digest/Md4Family.h"

#include <cstring>

namespace tessaro {

using bytes::load32le;
using bytes::rotl32;
using bytes::store32le;

namespace {

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
// Majority: a result bit is 1 where at least two inputs have a 1, so bits 1, 0, 1 give 1.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (x & z) | (y & z);
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}

} // namespace

void Md4::compressBlocks(uint32_t state[4], const uint8_t* p, uint32_t count) {
    for (; count > 0; --count, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = load32le(p + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

        static const unsigned kS1[4] = {3, 7, 11, 19};
        for (int i = 0; i < 16; i += 4) {
            a = rotl32(a + F(b, c, d) + x[i], kS1[0]);
            d = rotl32(d + F(a, b, c) + x[i + 1], kS1[1]);
            c = rotl32(c + F(d, a, b) + x[i + 2], kS1[2]);
            b = rotl32(b + F(c, d, a) + x[i + 3], kS1[3]);
        }
        static const unsigned kS2[4] = {3, 5, 9, 13};
        // Round two walks the words by columns: x[0], x[4], x[8], x[12], then x[1], x[5] and so
        // on.
        for (int i = 0; i < 4; ++i) {
            a = rotl32(a + G(b, c, d) + x[i] + 0x5a827999u, kS2[0]);
            d = rotl32(d + G(a, b, c) + x[i + 4] + 0x5a827999u, kS2[1]);
            c = rotl32(c + G(d, a, b) + x[i + 8] + 0x5a827999u, kS2[2]);
            b = rotl32(b + G(c, d, a) + x[i + 12] + 0x5a827999u, kS2[3]);
        }
        static const unsigned kS3[4] = {3, 9, 11, 15};
        static const int kOrder3[4] = {0, 2, 1, 3};
        for (int j = 0; j < 4; ++j) {
            // Round three visits the columns with the middle two swapped; j = 1 gives i = 2 and
            // reads x[2], x[10], x[6], x[14].
            const int i = kOrder3[j];
            a = rotl32(a + H(b, c, d) + x[i] + 0x6ed9eba1u, kS3[0]);
            d = rotl32(d + H(a, b, c) + x[i + 8] + 0x6ed9eba1u, kS3[1]);
            c = rotl32(c + H(d, a, b) + x[i + 4] + 0x6ed9eba1u, kS3[2]);
            b = rotl32(b + H(c, d, a) + x[i + 12] + 0x6ed9eba1u, kS3[3]);
        }

        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}

Md4::Md4() {
    initialize();
}

Md4::~Md4() = default;

void Md4::initialize() {
    md4family::initialize(m_state, m_count, m_buffer);
}

void Md4::update(const void* data, uint32_t length) {
    md4family::update(m_state, m_count, m_buffer, data, length, compressBlocks);
}

void Md4::final(uint8_t* digest) {
    md4family::final(m_state, m_count, m_buffer, digest, compressBlocks);
}

void Md4::digestBytes(const void* data, uint32_t length, uint8_t* digest) {
    initialize();
    update(data, length);
    final(digest);
}

void Md4::digestUtf16(const char16_t* text, uint32_t numUnits, DataBuffer& out) {
    initialize();
    uint8_t chunk[256];
    uint32_t used = 0;
    for (uint32_t i = 0; text != nullptr && i < numUnits; ++i) {
        chunk[used++] = uint8_t(text[i]);
        chunk[used++] = uint8_t(text[i] >> 8);
        // Each unit adds two bytes and the chunk size is even, so used lands exactly on 256 after
        // 128 units; an odd size would be stepped over and the array overrun.
        if (used == sizeof chunk) {
            update(chunk, used);
            used = 0;
        }
    }
    // Sends the remainder. With none left the zero length is ignored, and a null text yields the
    // digest of the empty message.
    update(chunk, used);
    uint8_t digest[16];
    final(digest);
    out.append(digest, sizeof digest);
}

bool Md4::digestSource(DataSource& source, ProgressMonitor* monitor, LogBase& log, uint8_t* digest,
                       DataBuffer* copy) {
    if (digest == nullptr) return false;
    initialize();
    if (!digestloop::run(source, monitor, log, copy, "MD4 aborted by application",
                         [this](const uint8_t* p, uint32_t n) { update(p, n); }))
        return false;
    final(digest);
    return true;
}

} // namespace tessaro
