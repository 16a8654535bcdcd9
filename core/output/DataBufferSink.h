#pragma once

#include "core/output/DataSink.h"

namespace tessaro {

class DataBuffer;

// A sink that appends to a DataBuffer (not owned). Its total stays 0: the
// buffer's length tells what it took.
class DataBufferSink : public DataSink {
public:
    DataBufferSink() = default;
    ~DataBufferSink() override;

    // False when there is no buffer or the buffer could not grow.
    [[nodiscard]] bool write(const unsigned char* data, uint32_t n) override;
    bool getCapacity(uint32_t& n) override;

    void setBuffer(DataBuffer* buffer) { m_buffer = buffer; }
    void setComputeCrc(bool on) { m_computeCrc = on; }
    uint32_t getCrc() const { return m_crc.endStream(); }

private:
    DataBuffer* m_buffer = nullptr;
};

} // namespace tessaro
