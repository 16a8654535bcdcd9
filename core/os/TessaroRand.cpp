/*
 * Draws random bytes from the platform source and shapes them into integers, ranges and buffer
 * contents. Ranged integers pass through uniformBelow, which draws 32-bit words from
 * tryRandomUInt32; the buffer calls grow the DataBuffer first and fill the new tail in place. No
 * state is kept between calls, so they need no set-up or order. The bool forms hand a source
 * failure to the caller, while randomUInt32 and randomInt end the process.
 */
#include "core/os/TessaroRand.h"

#include "core/text/DataBuffer.h"
#include "platform/random.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessaro {

namespace {

[[noreturn]] void sourceFailed() {
    std::fputs("tessaro: the system random source failed; stopping\n", stderr);
    std::abort();
}

// Overwrites bytes that held random material before they are released.
void wipeRandState(void* p, size_t n) {
    // Volatile keeps the compiler from dropping these stores as dead, since the memory is not read
    // again.
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--)
        *v++ = 0;
}

// Uniform in [0, span) for span >= 1 by rejection: values from the top
// partial block of 2^32 would favour the small results.
bool uniformBelow(uint32_t span, uint32_t& out) {
    // The last value of the topmost whole block of span. For span 10 it is 4294967289, so the six
    // draws above it are repeated; for a power of two nothing is rejected. The product is 64-bit
    // because 2^32 does not fit in 32 bits.
    const uint32_t limit = static_cast<uint32_t>((uint64_t{1} << 32) / span * span - 1);
    for (;;) {
        uint32_t r;
        if (!TessaroRand::tryRandomUInt32(r)) return false;
        if (r <= limit) {
            out = r % span;
            return true;
        }
    }
}

} // namespace

TessaroRand::~TessaroRand() = default;

bool TessaroRand::osRandomBytes(void* buf, int32_t n) {
    if (n < 0 || (buf == nullptr && n > 0)) return false;
    return platform::randomBytes(buf, static_cast<size_t>(n));
}

bool TessaroRand::tryRandomUInt32(uint32_t& out) {
    unsigned char b[4];
    if (!platform::randomBytes(b, sizeof b)) return false;
    // Assembled low byte first, whatever the machine's byte order: 01 02 03 04 gives 0x04030201.
    out = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
          static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    wipeRandState(b, sizeof b);
    return true;
}

uint32_t TessaroRand::randomUInt32() {
    uint32_t v;
    if (!tryRandomUInt32(v)) sourceFailed();
    return v;
}

bool TessaroRand::randomBytes(int32_t n, DataBuffer& out) {
    if (n <= 0) return true;
    // Kept as an offset, since growing the buffer may move its storage; the pointer is taken only
    // after the append.
    const uint32_t start = out.getSize();
    if (!out.appendCharN(0, static_cast<uint32_t>(n))) return false;
    if (!platform::randomBytes(out.getDataAt(start), static_cast<size_t>(n))) {
        wipeRandState(out.getDataAt(start), static_cast<size_t>(n));
        out.shorten(static_cast<uint32_t>(n));
        return false;
    }
    return true;
}

bool TessaroRand::randomNonZeroBytes(int32_t n, DataBuffer& out) {
    if (n <= 0) return true;
    const uint32_t start = out.getSize();
    // On failure randomBytes has already taken its bytes back, so nothing is undone here.
    if (!randomBytes(n, out)) return false;
    unsigned char* p = out.getDataAt(start);
    // Each zero is replaced by a fresh draw until it is non-zero, which keeps
    // every byte uniform over 1-255.
    unsigned char spare[64];
    size_t avail = 0;
    for (int32_t i = 0; i < n; ++i) {
        while (p[i] == 0) {
            if (avail == 0) {
                if (!platform::randomBytes(spare, sizeof spare)) {
                    wipeRandState(p, static_cast<size_t>(n));
                    out.shorten(static_cast<uint32_t>(n));
                    return false;
                }
                avail = sizeof spare;
            }
            // Spares are used from the end, each once. With 5, 0, 9 drawn, the middle byte takes
            // spare[63], then spare[62] if that is 0 too.
            p[i] = spare[--avail];
        }
    }
    wipeRandState(spare, sizeof spare);
    return true;
}

bool TessaroRand::tryRandomInt(int32_t low, int32_t high, int32_t& out) {
    if (low == high) {
        out = low;
        return true;
    }
    if (high < low) {
        int32_t t = low;
        low = high;
        high = t;
    }
    // Subtracted in 64 bits because the full int32 range gives 4294967295, which overflows int32_t
    // but fits uint32_t. Equal bounds returned earlier, so span is at least 1 and uniformBelow
    // never divides by zero.
    const uint32_t span = static_cast<uint32_t>(static_cast<int64_t>(high) - low);
    uint32_t r;
    if (!uniformBelow(span, r)) return false;
    out = static_cast<int32_t>(static_cast<int64_t>(low) + r);
    return true;
}

int32_t TessaroRand::randomInt(int32_t low, int32_t high) {
    int32_t v;
    if (!tryRandomInt(low, high, v)) sourceFailed();
    return v;
}

void TessaroRand::seedRandom(uint32_t) {}

bool TessaroRand::initR250Pool() {
    unsigned char probe[1];
    return platform::randomBytes(probe, sizeof probe);
}

} // namespace tessaro
