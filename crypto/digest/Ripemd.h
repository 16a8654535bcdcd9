#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class DataSource;
class LogBase;
class ProgressMonitor;

// RIPEMD as its designers published it, in the four widths (128, 160, 256
// and 320 bits): one class, since the widths differ only in the number of
// chaining words and the compression they run. The constructor zeroes the
// counts but not the chaining values: initialize() before the first update.
// One thread per object.
template <int Bits> class Ripemd {
    static_assert(Bits == 128 || Bits == 160 || Bits == 256 || Bits == 320);

public:
    static constexpr uint32_t kDigestLength = Bits / 8;

    Ripemd();
    virtual ~Ripemd();

    // Initial chaining values, zero counts.
    void initialize();
    // Absorbs bytes; a null pointer changes nothing.
    void update(const void* data, uint32_t length);
    // Pads and appends the kDigestLength-byte digest.
    void final(DataBuffer& out);
    // The same, written into a kDigestLength-byte area.
    void final(uint8_t* digest);

    // Initialises, then digests the rest of the source as Md5::digestSource
    // reads it. On success the digest is appended to what the output holds;
    // on failure nothing is.
    bool digestSource(DataSource& source, ProgressMonitor* monitor, LogBase& log, DataBuffer& out,
                      DataBuffer* copy);

private:
    static constexpr int kWords = Bits / 32;

    uint32_t m_count[2] = {}; // bit count, low word first
    uint8_t m_block[64] = {};
    uint32_t m_buffered = 0;
    uint32_t m_state[kWords] = {};
};

// The four widths are built once, in Ripemd.cpp.
extern template class Ripemd<128>;
extern template class Ripemd<160>;
extern template class Ripemd<256>;
extern template class Ripemd<320>;

using Ripemd128 = Ripemd<128>;
using Ripemd160 = Ripemd<160>;
using Ripemd256 = Ripemd<256>;
using Ripemd320 = Ripemd<320>;

} // namespace tessaro
