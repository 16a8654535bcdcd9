#pragma once

#include <cstdint>

namespace tessaro {

class ProgressMonitor;

// Keeps the average rate of one transfer direction under a limit by sleeping
// before the next send or receive. The rate is measured over a window that
// starts when the object is made; a limit of 0 switches throttling off.
class BandwidthThrottle {
public:
    // Longest single wait for the average to come down.
    static constexpr uint32_t kMaxWaitMs = 20000;
    // No throttling in the first part of a window, where the rate says little.
    static constexpr uint32_t kGraceMs = 200;

    BandwidthThrottle();
    virtual ~BandwidthThrottle();

    BandwidthThrottle(const BandwidthThrottle&) = delete;
    BandwidthThrottle& operator=(const BandwidthThrottle&) = delete;

    // Bytes per second; 0 = off.
    void setLimit(uint64_t bytesPerSecond) { m_limit = bytesPerSecond; }
    uint64_t limit() const { return m_limit; }

    // Counts n transferred bytes (only while a limit is set).
    void addBytes(uint32_t n);
    // Sleeps as long as the window's average is above the limit. With a
    // heartbeat and a monitor the sleep is cut into heartbeat pieces with an
    // abort check after each; abortedOut tells that the application stopped it.
    void throttle(uint32_t heartbeatMs, ProgressMonitor* monitor, bool& abortedOut);

    uint64_t byteCount() const { return m_byteCount; }
    uint64_t elapsedMs() const { return m_elapsedMs; }

protected:
    // The clock and the sleep (tests substitute both).
    virtual uint32_t currentTick() const;
    virtual void sleepFor(uint32_t ms);
    // Starts the window again at the current tick (for a subclass with its
    // own clock).
    void restartWindow();

private:
    uint64_t m_windowStart;
    uint64_t m_elapsedMs = 0;
    uint64_t m_byteCount = 0;
    uint64_t m_limit = 0;
};

} // namespace tessaro
