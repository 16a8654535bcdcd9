#pragma once

#include "crypto/ByteOrder.h"

#include <cstdint>
#include <cstring>

namespace tessaro::md4family {

// The message buffering, bit count and length padding that MD4 and MD5 share:
// 64-byte blocks, a 64-bit little-endian bit count (low word first) and the
// 0x80-then-zeros padding up to 56 bytes mod 64. Only the compression
// function differs; it is passed as `compress(state, blocks, count)`.
inline void initialize(uint32_t state[4], uint32_t count[2], uint8_t buffer[64]) {
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    count[0] = count[1] = 0;
    std::memset(buffer, 0, 64);
}

template <typename Compress>
void update(uint32_t state[4], uint32_t count[2], uint8_t buffer[64], const void* data,
            uint32_t length, Compress compress) {
    if (data == nullptr || length == 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    uint32_t index = (count[0] >> 3) & 63;

    const uint32_t bitsLow = length << 3;
    count[0] += bitsLow;
    if (count[0] < bitsLow) ++count[1];
    count[1] += length >> 29;

    uint32_t i = 0;
    const uint32_t partLen = 64 - index;
    if (length >= partLen) {
        if (index != 0) {
            std::memcpy(buffer + index, in, partLen);
            compress(state, buffer, 1);
            i = partLen;
        }
        const uint32_t blocks = (length - i) / 64;
        compress(state, in + i, blocks);
        i += blocks * 64;
        index = 0;
    }
    std::memcpy(buffer + index, in + i, length - i);
}

template <typename Compress>
void final(uint32_t state[4], uint32_t count[2], uint8_t buffer[64], uint8_t* digest,
           Compress compress) {
    uint8_t bits[8];
    bytes::store32le(bits, count[0]);
    bytes::store32le(bits + 4, count[1]);

    static const uint8_t kPadding[64] = {0x80};
    const uint32_t index = (count[0] >> 3) & 63;
    const uint32_t padLen = index < 56 ? 56 - index : 120 - index;
    update(state, count, buffer, kPadding, padLen, compress);
    update(state, count, buffer, bits, 8, compress);

    if (digest == nullptr) return;
    for (int i = 0; i < 4; ++i)
        bytes::store32le(digest + 4 * i, state[i]);
}

} // namespace tessaro::md4family
