// The ChaCha20 stream over libcrypto against Nettle's, an implementation of
// its own: both nonce layouts, counters where the low word wraps, and the
// stream taken in uneven pieces (a 64-byte key block, then data) as the
// AEAD constructions take it. Any slip in how the counter and nonce are laid
// into libcrypto's block input changes the whole stream.

#include "crypto/cipher/ChaCha20.h"

#include <gtest/gtest.h>
#include <nettle/chacha.h>
#include <vector>

using namespace tessaro;

namespace {

using Stream = std::vector<uint8_t>;

struct StreamCase {
    const char* name;
    bool nonce64;
    uint64_t counter;
};

// Nettle's key stream from the given position (both take counters
// little-endian).
Stream nettleStream(const StreamCase& c, const uint8_t* key, const uint8_t* nonce, size_t n) {
    chacha_ctx ctx;
    chacha_set_key(&ctx, key);
    Stream out(n, 0);
    uint8_t counter[8];
    for (int i = 0; i < 8; ++i)
        counter[i] = uint8_t(c.counter >> (8 * i));
    if (c.nonce64) {
        chacha_set_nonce(&ctx, nonce);
        chacha_set_counter(&ctx, counter);
        chacha_crypt(&ctx, n, out.data(), out.data());
    } else {
        chacha_set_nonce96(&ctx, nonce);
        chacha_set_counter32(&ctx, counter);
        chacha_crypt32(&ctx, n, out.data(), out.data());
    }
    return out;
}

TEST(ChaCha20, KeyStreamMatchesAnIndependentImplementation) {
    const StreamCase cases[] = {
        {"12-byte nonce, block 0", false, 0},
        {"12-byte nonce, block 1", false, 1},
        {"8-byte nonce, block 0", true, 0},
        {"8-byte nonce, block 1", true, 1},
        // The low counter word wraps after one block and carries upward.
        {"8-byte nonce, low word wraps", true, 0xFFFFFFFFull},
        {"8-byte nonce, high word set", true, 0x0000000500000003ull},
    };
    uint8_t key[32], nonce[12];
    for (int i = 0; i < 32; ++i)
        key[i] = uint8_t(i * 7 + 1);
    for (int i = 0; i < 12; ++i)
        nonce[i] = uint8_t(0xA0 + i);
    // Pieces that end inside a block, on a boundary, and across several.
    const size_t pieces[] = {64, 3, 61, 200, 1, 500};
    size_t total = 0;
    for (size_t p : pieces)
        total += p;
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChaCha20 ours;
        ASSERT_TRUE(ours.setKey(key));
        // Run twice from the same position: restarting must not carry the
        // previous stream's state.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(c.nonce64 ? ours.start64(c.counter, nonce)
                                  : ours.start(uint32_t(c.counter), nonce));
            Stream got(total, 0);
            size_t at = 0;
            for (size_t p : pieces) {
                ASSERT_TRUE(ours.crypt(got.data() + at, got.data() + at, p));
                at += p;
            }
            EXPECT_EQ(got, nettleStream(c, key, nonce, total));
        }
    }
}

} // namespace
