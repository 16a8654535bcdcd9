#pragma once

#include <cstdint>

namespace tessaro {

class ProgressEvent;
class ProgressMonitor;

// Measures the transfer rate of one direction and reports it through the
// application's progress event (send rate or receive rate), at most once per
// report interval and only when the figures changed.
class PerformanceMon {
public:
    static constexpr uint32_t kDirectionSend = 1;
    static constexpr uint32_t kDirectionReceive = 2;

    PerformanceMon();
    virtual ~PerformanceMon();

    PerformanceMon(const PerformanceMon&) = delete;
    PerformanceMon& operator=(const PerformanceMon&) = delete;

    void setDirection(uint32_t direction) { m_direction = direction; }
    uint32_t direction() const { return m_direction; }
    void setReportIntervalMs(uint32_t ms) { m_reportIntervalMs = ms; }

    // Counts n bytes and reports through the monitor's event when one is
    // there.
    void addBytes(uint32_t n, ProgressMonitor* monitor);
    // Reports the rate to the event (force skips the interval check).
    void report(bool force, ProgressEvent* event);
    // Starts measuring again from now.
    void reset();
    // Measuring in windows, so that pauses between transfers do not count:
    // startWindow opens one now (the totals of earlier windows stay);
    // finish reports once more (when the monitor has an event), adds the
    // window to the totals and opens the next. A clock that ran backwards
    // starts everything afresh.
    void startWindow();
    void finish(ProgressMonitor* monitor);

    // Measuring periods that ended earlier, carried into the totals.
    void setBase(uint64_t elapsedMs, uint64_t count) {
        m_elapsedBase = elapsedMs;
        m_countBase = count;
    }
    uint64_t byteCount() const { return m_byteCount; }
    // Bytes per second measured so far; 0 while under 200 ms were measured.
    uint64_t bytesPerSecond() const {
        uint64_t elapsed = m_elapsedBase + (currentTick() - m_startTick);
        if (elapsed < 200) return 0;
        return (m_countBase + m_byteCount) * 1000 / elapsed;
    }

protected:
    virtual uint32_t currentTick() const;
    // Takes the start tick from currentTick again (a subclass with its own
    // clock calls this from its constructor).
    void restartClock() { m_startTick = currentTick(); }

private:
    uint64_t m_elapsedBase = 0;
    uint64_t m_countBase = 0;
    uint32_t m_startTick;
    uint64_t m_byteCount = 0;
    uint32_t m_lastReportTick = 0;
    uint64_t m_lastReportedCount = 0;
    uint64_t m_lastReportedRate = 0;
    uint32_t m_reportIntervalMs = 100;
    uint32_t m_direction = 0;
};

} // namespace tessaro
