#include "core/output/DataBufferSink.h"

#include "core/text/DataBuffer.h"

namespace tessaro {

DataBufferSink::~DataBufferSink() = default;

bool DataBufferSink::write(const unsigned char* data, uint32_t n) {
    if (!m_buffer) return false;
    if (m_computeCrc) m_crc.moreData(data, n);
    // A refused append must stop the pipeline, not lose the bytes silently.
    return m_buffer->append(data, n);
}

bool DataBufferSink::getCapacity(uint32_t& n) {
    n = 2147483647u;
    return true;
}

} // namespace tessaro
