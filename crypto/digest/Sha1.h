#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class DataSource;
class LogBase;
class ProgressMonitor;

// SHA-1 (FIPS 180-2), with the 8-byte fold that one-time passwords use. The
// constructor leaves the chaining values zero: initialize() before the first
// update (the one-shot operations do it themselves). One thread per object.
class Sha1 {
public:
    static constexpr uint32_t kDigestLength = 20;

    Sha1();
    virtual ~Sha1();

    void initialize();
    // Absorbs bytes; a null pointer or a zero length changes nothing.
    void update(const void* data, uint32_t length);
    // Pads and writes the 20-byte digest. A null area does nothing and leaves
    // the state unfinalised.
    void final(uint8_t* digest);
    // Appends the 20-byte digest, or with fold the 8-byte folded result:
    // H0^H2^H4 then H1^H3, each least significant byte first.
    void finalToBuffer(DataBuffer& out, bool fold);
    // Takes over another object's whole state (forking a running digest).
    void copyFrom(const Sha1& other);

    // One-shot digests: initialise, absorb, append 20 bytes.
    void digestBytes(const void* data, uint32_t length, DataBuffer& out);
    void digestData(const DataBuffer& in, DataBuffer& out);
    // Clears the output, then digests the rest of the source into it as
    // Md5::digestSource does (the output stays empty on failure).
    [[nodiscard]] bool digestSource(DataSource& source, ProgressMonitor* monitor, LogBase& log,
                                    DataBuffer& out, DataBuffer* copy);

    // Compresses whole 64-byte blocks, with the processor's SHA instructions
    // when it has them.
    static void compressBlocks(uint32_t state[5], const uint8_t* blocks, uint32_t count);
    // The two implementations behind compressBlocks, for tests and benchmarks.
    static void compressBlocksPortable(uint32_t state[5], const uint8_t* blocks, uint32_t count);
    static void compressBlocksShaNi(uint32_t state[5], const uint8_t* blocks, uint32_t count);

private:
    // Pads and runs the last compressions; the chaining values then hold the
    // digest.
    void finish();

    uint64_t m_byteCount = 0; // message length so far; the bit count is eight times this
    uint32_t m_state[5] = {};
    uint32_t m_buffered = 0;
    uint8_t m_block[64] = {};
};

} // namespace tessaro
