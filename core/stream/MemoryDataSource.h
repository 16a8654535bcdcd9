#pragma once

#include "core/stream/DataSource.h"

namespace tessaro {

// Reads from a caller-owned memory block, which has to outlive the reads. A
// user holding the source's own block may take all of it at once without a
// copy: readChunk with buffer == the block and maxBytes == its size.
class MemoryDataSource : public DataSource {
public:
    MemoryDataSource() = default;
    ~MemoryDataSource() override;

    // Points the source at the block, position 0. With crcWholeBlock the
    // running CRC takes the whole block now (reads never feed it).
    void setData(const unsigned char* data, uint32_t length, bool crcWholeBlock);

    [[nodiscard]] bool readChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                                 LogBase& log) override;
    bool peekChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                   LogBase& log) override;
    bool endOfStream() override { return m_position >= static_cast<int64_t>(m_size); }
    // Seeks clamp to [0, size] and always succeed.
    [[nodiscard]] bool seekAbsolute(int64_t position, LogBase& log) override;
    bool seekRelative(int64_t delta, LogBase& log) override;
    int64_t getPosition() override { return m_position; }
    void rewind() override { m_position = 0; }
    [[nodiscard]] bool scanForSignature(uint32_t value, uint64_t& skipped, LogBase& log) override;
    bool skipBytes(int64_t count, LogBase& log) override { return seekRelative(count, log); }

private:
    const unsigned char* m_data = nullptr;
    uint64_t m_size = 0;
    int64_t m_position = 0;
};

} // namespace tessaro
