#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class DataSource;
class LogBase;
class ProgressMonitor;

// RIPEMD-160 as its designers published it. The constructor zeroes the
// counts but not the chaining values: initialize() before the first update.
// One thread per object.
class Ripemd160 {
public:
    static constexpr uint32_t kDigestLength = 20;

    Ripemd160();
    virtual ~Ripemd160();

    // Initial chaining values, zero counts.
    void initialize();
    // Absorbs bytes; a null pointer changes nothing.
    void update(const void* data, uint32_t length);
    // Pads and appends the 20-byte digest.
    void final(DataBuffer& out);
    // The same, written into a 20-byte area.
    void final(uint8_t* digest);

    // Initialises, then digests the rest of the source as Md5::digestSource
    // reads it. On success the digest is appended to what the output holds;
    // on failure nothing is.
    bool digestSource(DataSource& source, ProgressMonitor* monitor, LogBase& log, DataBuffer& out,
                      DataBuffer* copy);

private:
    uint32_t m_count[2] = {}; // bit count, low word first
    uint8_t m_block[64] = {};
    uint32_t m_buffered = 0;
    uint32_t m_state[5] = {};
};

} // namespace tessaro
