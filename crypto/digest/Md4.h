#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class DataSource;
class LogBase;
class ProgressMonitor;

// MD4 (RFC 1320). Kept for the NTLM password hash and the digest by hash id.
// One thread per object.
class Md4 {
public:
    static constexpr uint32_t kDigestLength = 16;

    Md4();
    virtual ~Md4();

    // Loads the initial chaining values and zeroes the bit count (the
    // constructor does this too).
    void initialize();
    // Absorbs bytes; a null pointer or a zero length changes nothing.
    void update(const void* data, uint32_t length);
    // Pads and writes the 16-byte digest; the object is not reset.
    void final(uint8_t* digest);

    // One-shot digest of a byte range.
    void digestBytes(const void* data, uint32_t length, uint8_t* digest);
    // As Md5::digestSource; a null area fails at once without reading.
    [[nodiscard]] bool digestSource(DataSource& source, ProgressMonitor* monitor, LogBase& log,
                                    uint8_t* digest, DataBuffer* copy);
    // Appends the MD4 of the text's UTF-16LE bytes (without a terminator) to
    // the output: the NTLM password hash. The code units are written
    // little-endian whatever the machine's order.
    void digestUtf16(const char16_t* text, uint32_t numUnits, DataBuffer& out);

    static void compressBlocks(uint32_t state[4], const uint8_t* blocks, uint32_t count);

private:
    uint32_t m_state[4];
    uint32_t m_count[2]; // bit count, low word first
    uint8_t m_buffer[64];
};

} // namespace tessaro
