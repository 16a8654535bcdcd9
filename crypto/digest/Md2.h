#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class DataSource;
class LogBase;
class ProgressMonitor;

// MD2 (RFC 1319, with the corrected checksum step of its errata: each
// checksum byte is XORed with the substitution, not overwritten by it). Kept
// for old certificate signatures. One thread per object.
class Md2 {
public:
    static constexpr uint32_t kDigestLength = 16;

    // Starts zeroed, as reset() leaves it; the one-shot digests reset first.
    Md2();
    virtual ~Md2();

    // Zeroes checksum, state, block and count.
    void reset();
    // Absorbs bytes; a null pointer or a zero length changes nothing.
    void update(const void* data, uint32_t length);
    // Pads, folds in the checksum and appends the 16-byte digest.
    void final(DataBuffer& out);
    // The same, written into a 16-byte area.
    void final(uint8_t* digest);

    // One-shot digests: reset, absorb, append the digest.
    void digestBytes(const void* data, uint32_t length, DataBuffer& out);
    void digestData(const DataBuffer& in, DataBuffer& out);
    // Clears the output, then digests the rest of the source into it as
    // Md5::digestSource does (the output stays empty on failure).
    [[nodiscard]] bool digestSource(DataSource& source, ProgressMonitor* monitor, LogBase& log,
                                    DataBuffer& out, DataBuffer* copy);

private:
    void transform(const uint8_t* block);
    void updateChecksum(const uint8_t* block);

    uint8_t m_checksum[16];
    uint8_t m_state[48];
    uint8_t m_block[16];
    uint32_t m_count;
};

} // namespace tessaro
