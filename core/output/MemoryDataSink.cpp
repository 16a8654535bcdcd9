#include "core/output/MemoryDataSink.h"

#include "core/progress/ProgressMonitor.h"

namespace tessaro {

MemoryDataSink::~MemoryDataSink() = default;

bool MemoryDataSink::write(const unsigned char* data, uint32_t n) {
    if (!data || n == 0) return true;
    uint32_t taken = m_ring.write(data, n);
    // The CRC covers what the ring took, so a caller that retries the rest
    // does not count it twice.
    if (m_computeCrc) m_crc.moreData(data, taken);
    m_total += taken;
    if (m_monitor) {
        bool aborted = false;
        m_monitor->consumeBytes(taken, aborted);
    }
    return taken == n;
}

bool MemoryDataSink::getCapacity(uint32_t& n) {
    n = m_ring.freeSpace();
    return n > 0;
}

} // namespace tessaro
