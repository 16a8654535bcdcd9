/*
 * Implements the RIPEMD compressions for four widths and the buffering and padding they share.
 * Each compression reads the block as 16 words and runs a left and a right line over it with
 * different word orders, rotations, functions and constants; the narrow forms merge the lines at
 * the end, the wide forms keep them as two halves. update and finish take the compression as a
 * pointer and work on the caller's count, block and state, which must hold initialState's values,
 * a zero count and an empty buffer before the first byte.
 */
#include "crypto/digest/RipemdCore.h"

#include "crypto/ByteOrder.h"

#include <cstring>
#include <utility>

namespace tessaro::ripemd {

using bytes::load32le;
using bytes::rotl32;
using bytes::store32le;

namespace {

// Message word order of the left and right lines, 16 per round.
const uint8_t kRl[80] = {0, 1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15,
                         7, 4,  13, 1,  10, 6,  15, 3,  12, 0, 9,  5,  2,  14, 11, 8,
                         3, 10, 14, 4,  9,  15, 8,  1,  2,  7, 0,  6,  13, 11, 5,  12,
                         1, 9,  11, 10, 0,  8,  12, 4,  13, 3, 7,  15, 14, 5,  6,  2,
                         4, 0,  5,  9,  7,  12, 2,  10, 14, 1, 3,  8,  11, 6,  15, 13};
// Each row names every message word once. The four-round forms stop after 64 entries, so the last
// row serves 160 and 320 alone.
const uint8_t kRr[80] = {5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
                         6,  11, 3,  7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
                         15, 5,  1,  3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
                         8,  6,  4,  1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14,
                         12, 15, 10, 4, 1, 5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
// Rotation amounts of the left and right lines.
const uint8_t kSl[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
                         7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
                         11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
                         11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12,
                         9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
// A rotation belongs to the step, not to the word: entry n here goes with entry n of kRr.
const uint8_t kSr[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
                         9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
                         9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
                         15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8,
                         8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};

const uint32_t kKl[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
// Right-line constants: the five-round forms (160, 320) and the four-round
// forms (128, 256), which end with zero one round earlier.
const uint32_t kKr5[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};
const uint32_t kKr4[4] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x00000000};

// Boolean function number j (0 to 4) of the five.
inline uint32_t f(int j, uint32_t x, uint32_t y, uint32_t z) {
    // The left line takes these in rising order and the right line in falling order, from 3 or
    // from 4 depending on the number of rounds.
    switch (j) {
    case 0:
        return x ^ y ^ z;
    case 1:
        return (x & y) | (~x & z);
    case 2:
        return (x | ~y) ^ z;
    case 3:
        return (x & z) | (y & ~z);
    default:
        return x ^ (y | ~z);
    }
}

inline void loadBlock(uint32_t x[16], const uint8_t* block) {
    for (int i = 0; i < 16; ++i)
        x[i] = load32le(block + 4 * i);
}

// One round (16 steps) of a four-word line: round r, function fn, constant k.
inline void round4(uint32_t v[4], const uint32_t x[16], const uint8_t* order, const uint8_t* rot,
                   int fn, uint32_t k) {
    uint32_t a = v[0], b = v[1], c = v[2], d = v[3];
    for (int j = 0; j < 16; ++j) {
        // The values shift along the variables instead of the names turning, so after 16 steps v
        // is ready for the next round without reordering.
        const uint32_t t = rotl32(a + f(fn, b, c, d) + x[order[j]] + k, rot[j]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    v[0] = a;
    v[1] = b;
    v[2] = c;
    v[3] = d;
}

// One round (16 steps) of a five-word line.
inline void round5(uint32_t v[5], const uint32_t x[16], const uint8_t* order, const uint8_t* rot,
                   int fn, uint32_t k) {
    uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4];
    for (int j = 0; j < 16; ++j) {
        // The fifth word is added after the rotation, and the word leaving c is rotated by 10 on
        // its way to d.
        const uint32_t t = rotl32(a + f(fn, b, c, d) + x[order[j]] + k, rot[j]) + e;
        a = e;
        e = d;
        d = rotl32(c, 10);
        c = b;
        b = t;
    }
    v[0] = a;
    v[1] = b;
    v[2] = c;
    v[3] = d;
    v[4] = e;
}

} // namespace

void compress128(uint32_t* h, const uint8_t* block) {
    uint32_t x[16];
    loadBlock(x, block);
    uint32_t l[4] = {h[0], h[1], h[2], h[3]};
    uint32_t r[4] = {h[0], h[1], h[2], h[3]};
    for (int i = 0; i < 4; ++i) {
        round4(l, x, kRl + 16 * i, kSl + 16 * i, i, kKl[i]);
        round4(r, x, kRr + 16 * i, kSr + 16 * i, 3 - i, kKr4[i]);
    }
    // Each new word adds one old word and one from each line, at three different positions. The
    // sum for h[0] waits in t because h[3] still needs the old h[0].
    const uint32_t t = h[1] + l[2] + r[3];
    h[1] = h[2] + l[3] + r[0];
    h[2] = h[3] + l[0] + r[1];
    h[3] = h[0] + l[1] + r[2];
    h[0] = t;
}

void compress160(uint32_t* h, const uint8_t* block) {
    uint32_t x[16];
    loadBlock(x, block);
    uint32_t l[5] = {h[0], h[1], h[2], h[3], h[4]};
    uint32_t r[5] = {h[0], h[1], h[2], h[3], h[4]};
    for (int i = 0; i < 5; ++i) {
        round5(l, x, kRl + 16 * i, kSl + 16 * i, i, kKl[i]);
        round5(r, x, kRr + 16 * i, kSr + 16 * i, 4 - i, kKr5[i]);
    }
    const uint32_t t = h[1] + l[2] + r[3];
    h[1] = h[2] + l[3] + r[4];
    h[2] = h[3] + l[4] + r[0];
    h[3] = h[4] + l[0] + r[1];
    h[4] = h[0] + l[1] + r[2];
    h[0] = t;
}

// The double-width forms keep both lines as chaining values and, after each
// round, exchange one word between them: A, B, C, D in turn.
void compress256(uint32_t* h, const uint8_t* block) {
    uint32_t x[16];
    loadBlock(x, block);
    uint32_t l[4] = {h[0], h[1], h[2], h[3]};
    uint32_t r[4] = {h[4], h[5], h[6], h[7]};
    for (int i = 0; i < 4; ++i) {
        round4(l, x, kRl + 16 * i, kSl + 16 * i, i, kKl[i]);
        round4(r, x, kRr + 16 * i, kSr + 16 * i, 3 - i, kKr4[i]);
        // Without this exchange the two halves would run side by side and never influence each
        // other.
        std::swap(l[i], r[i]);
    }
    for (int i = 0; i < 4; ++i) {
        h[i] += l[i];
        h[4 + i] += r[i];
    }
}

// After each of the five rounds one word is exchanged: B, D, A, C, E.
void compress320(uint32_t* h, const uint8_t* block) {
    static const int kSwap[5] = {1, 3, 0, 2, 4};
    uint32_t x[16];
    loadBlock(x, block);
    uint32_t l[5] = {h[0], h[1], h[2], h[3], h[4]};
    uint32_t r[5] = {h[5], h[6], h[7], h[8], h[9]};
    for (int i = 0; i < 5; ++i) {
        round5(l, x, kRl + 16 * i, kSl + 16 * i, i, kKl[i]);
        round5(r, x, kRr + 16 * i, kSr + 16 * i, 4 - i, kKr5[i]);
        std::swap(l[kSwap[i]], r[kSwap[i]]);
    }
    // Each line is added to its own half without crossing; the exchanges have already mixed them.
    for (int i = 0; i < 5; ++i) {
        h[i] += l[i];
        h[5 + i] += r[i];
    }
}

void initialState(uint32_t* h, int numWords) {
    static const uint32_t kFirst[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    static const uint32_t kSecond[5] = {0x76543210, 0xfedcba98, 0x89abcdef, 0x01234567, 0x3c2d1e0f};
    // The wide forms hold two lines: 8 words give two of 4 and 10 give two of 5, the second from
    // kSecond. For 4 or 5 words the second loop does not run.
    const int line = numWords == 8 ? 4 : numWords == 10 ? 5 : numWords;
    for (int i = 0; i < line; ++i)
        h[i] = kFirst[i];
    for (int i = line; i < numWords; ++i)
        h[i] = kSecond[i - line];
}

namespace {

// A sum below 512 means the low word wrapped, so 0xfffffe00 becomes 0 and carries one.
inline void addBlockBits(uint32_t count[2]) {
    count[0] += 512;
    if (count[0] < 512) ++count[1];
}

} // namespace

// Counts only compressed blocks; finish adds the buffered rest. With 100 bytes, 64 are compressed
// straight from data and 36 are buffered, so count is 512 until finish adds 288 to make 800.
// Between calls buffered stays below 64.
void update(uint32_t count[2], uint8_t block[64], uint32_t& buffered, uint32_t* state,
            CompressFn compress, const uint8_t* data, uint32_t length) {
    if (data == nullptr) return;
    while (length > 0) {
        // Compressing straight from data is allowed only with an empty buffer; otherwise these
        // bytes would overtake the buffered ones.
        if (buffered == 0 && length >= 64) {
            compress(state, data);
            addBlockBits(count);
            data += 64;
            length -= 64;
            continue;
        }
        const uint32_t take = length < 64 - buffered ? length : 64 - buffered;
        std::memcpy(block + buffered, data, take);
        buffered += take;
        data += take;
        length -= take;
        if (buffered == 64) {
            compress(state, block);
            addBlockBits(count);
            buffered = 0;
        }
    }
}

void finish(uint32_t count[2], uint8_t block[64], uint32_t& buffered, uint32_t* state,
            CompressFn compress, int numWords, uint8_t* digest) {
    // Taken before the padding raises buffered, so that only message bytes are counted.
    const uint32_t tail = buffered * 8;
    count[0] += tail;
    if (count[0] < tail) ++count[1];

    block[buffered++] = 0x80;
    // The length needs the last 8 bytes. With 55 buffered bytes the 0x80 makes 56 and it fits;
    // with 56 it makes 57, so this block is closed and the length goes into another.
    if (buffered > 56) {
        std::memset(block + buffered, 0, 64 - buffered);
        compress(state, block);
        buffered = 0;
    }
    std::memset(block + buffered, 0, 56 - buffered);
    store32le(block + 56, count[0]);
    store32le(block + 60, count[1]);
    compress(state, block);
    buffered = 0;
    for (int i = 0; i < numWords; ++i)
        store32le(digest + 4 * i, state[i]);
}

} // namespace tessaro::ripemd
