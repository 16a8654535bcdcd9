/*
 * Discards data yet accounts for it as a storing sink would, through CRC, total and monitor; null
 * or empty writes succeed without being counted.
 */
#include "core/output/NullDataSink.h"

#include "core/progress/ProgressMonitor.h"

namespace tessaro {

NullDataSink::~NullDataSink() = default;

bool NullDataSink::write(const unsigned char* data, uint32_t n) {
    if (!data || n == 0) return true;
    if (m_computeCrc) m_crc.moreData(data, n);
    m_total += n;
    if (m_monitor) {
        bool aborted = false;
        m_monitor->consumeBytes(n, aborted);
    }
    return true;
}

bool NullDataSink::getCapacity(uint32_t& n) {
    n = 999999999;
    return true;
}

} // namespace tessaro
