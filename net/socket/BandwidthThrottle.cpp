/*
 * Slows a transfer to its limit by sleeping between pieces. addBytes accumulates bytes and time in
 * one window. throttle, called before a piece moves, compares the window's average with the limit
 * and sleeps off the excess.
 */
#include "net/socket/BandwidthThrottle.h"

#include "core/progress/ProgressMonitor.h"
#include "platform/ticks.h"

#include <algorithm>

namespace tessaro {

BandwidthThrottle::BandwidthThrottle() : m_windowStart(platform::tickCountMs()) {}

BandwidthThrottle::~BandwidthThrottle() = default;

uint32_t BandwidthThrottle::currentTick() const {
    return platform::tickCountMs();
}

void BandwidthThrottle::sleepFor(uint32_t ms) {
    platform::sleepMs(ms);
}

void BandwidthThrottle::restartWindow() {
    m_windowStart = currentTick();
    m_elapsedMs = 0;
    m_byteCount = 0;
}

void BandwidthThrottle::addBytes(uint32_t n) {
    if (m_limit == 0) return;
    uint64_t now = currentTick();
    if (now <= m_windowStart) {
        // No time has passed, or the 32-bit tick count wrapped: a new window.
        m_windowStart = now;
        m_elapsedMs = 0;
        m_byteCount = 0;
        return;
    }
    m_elapsedMs = now - m_windowStart;
    m_byteCount += n;
}

void BandwidthThrottle::throttle(uint32_t heartbeatMs, ProgressMonitor* monitor, bool& abortedOut) {
    abortedOut = false;
    if (m_limit == 0) return;
    // Adding no bytes still refreshes m_elapsedMs, so idle time since the last transfer counts
    // towards the average.
    addBytes(0);
    if (m_elapsedMs < kGraceMs) return;
    uint64_t rate = m_byteCount * 1000 / m_elapsedMs;
    if (rate < m_limit) return;
    // The time the counted bytes should have taken: 1500 bytes at a limit of 1000 per second need
    // 1500 ms, so after 1000 ms the wait is 500 ms.
    uint64_t target = m_byteCount * 1000 / m_limit;
    if (m_elapsedMs >= target) return;
    uint32_t wait = static_cast<uint32_t>(std::min<uint64_t>(target - m_elapsedMs, kMaxWaitMs));
    if (heartbeatMs == 0 || monitor == nullptr || wait < heartbeatMs) {
        sleepFor(wait);
        return;
    }
    while (wait > 0) {
        uint32_t piece = std::min(wait, heartbeatMs);
        sleepFor(piece);
        wait -= piece;
        if (monitor->checkAbortAtInterval(heartbeatMs)) {
            abortedOut = true;
            return;
        }
    }
}

} // namespace tessaro
