/*
 * Passes each block to the Output, and counts and reports it to the monitor only when it was
 * written completely.
 */
#include "core/output/FileDataSink.h"

#include "core/log/LogNull.h"
#include "core/output/Output.h"
#include "core/progress/ProgressMonitor.h"

namespace tessaro {

FileDataSink::~FileDataSink() = default;

bool FileDataSink::write(const unsigned char* data, uint32_t n) {
    if (!m_output) return false;
    if (n == 0) return true;
    if (!data) return false;
    // The CRC runs before the write, so after a failure it also covers the refused block, which
    // m_total leaves out.
    if (m_computeCrc) m_crc.moreData(data, n);
    LogNull nullLog;
    // With an item size of 1, the returned item count is a byte count.
    uint32_t written = m_output->writeRaw(data, 1, n, m_log ? *m_log : nullLog);
    if (written == n) {
        if (m_monitor) {
            // An abort request is left to the pipeline's own check.
            bool aborted = false;
            m_monitor->consumeBytes(n, aborted);
        }
        m_total += n;
        return true;
    }
    m_writeFailed = true;
    m_output = nullptr;
    return false;
}

bool FileDataSink::getCapacity(uint32_t& n) {
    n = 999999999;
    return true;
}

} // namespace tessaro
