#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class DataSource;
class LogBase;
class ProgressMonitor;
class StringBuffer;

// MD5 (RFC 1321). Used for hash-table keys, password-derived keys, the TLS
// handshake hash and HMAC-MD5. One thread per object.
class Md5 {
public:
    static constexpr uint32_t kDigestLength = 16;

    Md5();
    virtual ~Md5();

    // Loads the initial chaining values and zeroes the bit count.
    void initialize();
    // Absorbs bytes; a null pointer or a zero length changes nothing.
    void update(const void* data, uint32_t length);
    // Pads and writes the 16-byte digest. The object is not reset: a new
    // digest on it begins with initialize().
    void final(uint8_t* digest);
    // Continues from another object's state, so that a running digest can be
    // finished twice (an intermediate result while the original goes on).
    void copyState(const Md5& other);

    // One-shot digests: each initialises the object first.
    void digestBytes(const void* data, uint32_t length, uint8_t* digest);
    void digestString(const StringBuffer& text, uint8_t* digest);
    void digestData(const DataBuffer& data, uint8_t* digest);
    // Digests the rest of the source into the 16-byte area, reading it in
    // 20,000-byte chunks, each appended to the copy buffer (when given) and
    // reported to the monitor (when given). False, with the area untouched,
    // when the application aborts or a read fails before the end.
    [[nodiscard]] bool digestSource(DataSource& source, ProgressMonitor* monitor, LogBase& log,
                                    uint8_t* digest, DataBuffer* copy);

    // Compresses whole 64-byte blocks into four chaining words.
    static void compressBlocks(uint32_t state[4], const uint8_t* blocks, uint32_t count);

private:
    uint32_t m_state[4];
    uint32_t m_count[2]; // bit count, low word first
    uint8_t m_buffer[64];
};

} // namespace tessaro
