#pragma once

#include "core/output/DataSink.h"
#include "core/stream/StreamingBuffer.h"

namespace tessaro {

// A sink that queues bytes in a fixed ring for the next pipeline stage. A
// write takes only what fits; the result tells whether all of it did.
class MemoryDataSink : public DataSink {
public:
    MemoryDataSink() = default;
    ~MemoryDataSink() override;

    [[nodiscard]] bool write(const unsigned char* data, uint32_t n) override;
    int64_t getPending() override { return m_ring.held(); }
    // The ring's free space; false when it is full.
    bool getCapacity(uint32_t& n) override;

    void setComputeCrc(bool on) { m_computeCrc = on; }
    uint32_t getCrc() const { return m_crc.endStream(); }
    StreamingBuffer& ring() { return m_ring; }
    // A new empty ring of that many bytes (none for 0); false when it cannot
    // be had.
    [[nodiscard]] bool resetBuffer(uint32_t capacity) { return m_ring.init(capacity); }

protected:
    StreamingBuffer m_ring;
};

} // namespace tessaro
