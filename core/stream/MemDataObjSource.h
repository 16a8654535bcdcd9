#pragma once

#include "core/stream/DataSource.h"

namespace tessaro {

class MemoryData;

// A source over a range of the zip reader's byte store (not owned). It does
// not feed the running CRC.
class MemDataObjSource : public DataSource {
public:
    MemDataObjSource() = default;
    ~MemDataObjSource() override;

    void init(MemoryData* memoryData, uint64_t start, uint64_t length);

    [[nodiscard]] bool readChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                                 LogBase& log) override;
    bool endOfStream() override { return m_remaining <= 0; }
    int64_t getPosition() override { return m_offset; }
    void rewind() override;

private:
    MemoryData* m_memoryData = nullptr;
    uint64_t m_start = 0;
    uint64_t m_length = 0;
    int64_t m_remaining = 0;
    int64_t m_offset = 0;
};

} // namespace tessaro
