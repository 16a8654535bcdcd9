#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;

// Every random value the library uses (keys, IVs, padding, nonces, temp file
// names) is produced here, straight from the operating system's
// cryptographic random source; there is no generator state of our own to
// predict, share between threads or carry across a fork, and no weaker
// fallback. When the source fails, the byte operations return false and the
// number operations stop the process, since no number they could return
// would be safe to use.
class TessaroRand {
public:
    TessaroRand() = default;
    virtual ~TessaroRand();

    // A uniformly distributed 32-bit value.
    static uint32_t randomUInt32();
    // The same, reporting a failed source instead of stopping.
    [[nodiscard]] static bool tryRandomUInt32(uint32_t& out);

    // Appends n random bytes; nothing for n <= 0. False, with the buffer as
    // it was, when the source fails or the buffer cannot grow.
    [[nodiscard]] static bool randomBytes(int32_t n, DataBuffer& out);
    // Appends n random bytes none of which is 0, each uniform over 1-255.
    [[nodiscard]] static bool randomNonZeroBytes(int32_t n, DataBuffer& out);

    // A uniformly distributed integer with low <= value < high; low when the
    // two are equal. Bounds given the wrong way round are swapped.
    static int32_t randomInt(int32_t low, int32_t high);
    [[nodiscard]] static bool tryRandomInt(int32_t low, int32_t high, int32_t& out);

    // Kept for callers that seed: the system source takes no seed, so a
    // caller's value never makes the output predictable. Does nothing.
    static void seedRandom(uint32_t seed);
    // Kept for callers that rebuild the pool: there is none to rebuild.
    // Answers whether the system source delivers.
    [[nodiscard]] static bool initR250Pool();

    // Writes n OS-random bytes to buf. Fails on n < 0, on a null buf when
    // n > 0, and when the OS source fails.
    [[nodiscard]] static bool osRandomBytes(void* buf, int32_t n);
};

} // namespace tessaro
