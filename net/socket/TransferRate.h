#pragma once

#include "platform/ticks.h"

#include <cstdint>

namespace tessaro {

// Bytes per second since the start of one transfer, restarted when the tick
// counter wraps.
class TransferRate {
public:
    TransferRate() : m_start(platform::tickCountMs()) {}

    // Counts n more bytes and answers the rate so far.
    uint64_t add(uint64_t n) {
        uint32_t now = platform::tickCountMs();
        if (now < m_start) {
            m_start = now;
            m_bytes = 0;
        }
        m_bytes += n;
        uint32_t elapsed = now - m_start;
        return elapsed == 0 ? m_bytes * 1000 : m_bytes * 1000 / elapsed;
    }

private:
    uint32_t m_start;
    uint64_t m_bytes = 0;
};

} // namespace tessaro
