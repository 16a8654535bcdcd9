#pragma once

#include <cstdint>

namespace tessaro {

// CRC-32 of zip, gzip and IEEE 802.3 (reflected polynomial 0xEDB88320,
// initial value 0xFFFFFFFF, final complement) as a running checksum over the
// chunks of a stream. One thread per object.
class ZipCRC {
public:
    ZipCRC();
    virtual ~ZipCRC();

    // Starts a stream: running value 0xFFFFFFFF.
    void beginStream() { m_crc = 0xffffffffu; }
    // Updates the running value with the bytes (no-op for null or length 0).
    void moreData(const void* data, uint32_t length);
    // The checksum so far (the complement of the running value). The stream
    // may go on with more data afterwards.
    uint32_t endStream() const { return ~m_crc; }

    // Folds bytes into a raw running value (not complemented) and returns it.
    // The two implementations behind it are public for tests and benchmarks.
    static uint32_t update(uint32_t crc, const uint8_t* data, uint32_t length);
    static uint32_t updatePortable(uint32_t crc, const uint8_t* data, uint32_t length);
    static uint32_t updateClmul(uint32_t crc, const uint8_t* data, uint32_t length);

    // Entry i of the byte table (entry 1 is 0x77073096).
    static uint32_t tableEntry(uint8_t i);

private:
    uint32_t m_crc = 0xffffffffu;
};

// The CRC-32 of a buffer (0 for no bytes). With a flag pointer it also tells
// whether the bytes look binary: the flag becomes 1 when the bytes 0-6 and
// 128-255 outnumber a quarter (rounded down) of the bytes 7-127, else 0.
uint32_t crc32WithTextCheck(const void* data, uint32_t length, uint16_t* binaryFlag);

} // namespace tessaro
