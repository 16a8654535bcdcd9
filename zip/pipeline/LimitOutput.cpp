/*
 * Counts and checksums data on its way to a target and refuses whatever would exceed a limit. Both
 * write forms have the bytes admitted first, then forward them, and raise the count only once the
 * target has taken them all.
 */
#include "zip/pipeline/LimitOutput.h"

#include "core/log/LogBase.h"

namespace tessaro {

LimitOutput::~LimitOutput() = default;

uint32_t LimitOutput::write(const void* data, uint32_t itemSize, uint32_t count,
                            ProgressMonitor* monitor, LogBase& log) {
    if (!admit(data, static_cast<uint64_t>(itemSize) * count, log)) return 0;
    if (m_target && m_target->write(data, itemSize, count, monitor, log) != count) {
        m_failed = true;
        return 0;
    }
    m_count += static_cast<uint64_t>(itemSize) * count;
    return count;
}

uint32_t LimitOutput::write64(const void* data, uint64_t itemSize, uint32_t count,
                              ProgressMonitor* monitor, LogBase& log) {
    const uint64_t n = itemSize * count;
    // Dividing back reveals a product that wrapped: an itemSize of 2^63 with count 2 gives n = 0,
    // and 0 / 2 is not 2^63.
    if (count != 0 && n / count != itemSize) return 0;
    if (!admit(data, n, log)) return 0;
    if (m_target && m_target->write64(data, itemSize, count, monitor, log) != count) {
        m_failed = true;
        return 0;
    }
    m_count += n;
    return count;
}

bool LimitOutput::admit(const void* data, uint64_t n, LogBase& log) {
    if (m_overLimit || m_failed) return false;
    // The subtraction cannot wrap, because m_count never passes m_limit.
    if (n > m_limit - m_count) {
        log.LogError("The data is larger than the entry declares.");
        m_overLimit = true;
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    // The CRC takes at most 4 GiB at a time.
    for (uint64_t done = 0; done < n;) {
        const uint64_t step = n - done > 0x40000000u ? 0x40000000u : n - done;
        m_crc.moreData(p + done, static_cast<uint32_t>(step));
        done += step;
    }
    return true;
}

} // namespace tessaro
