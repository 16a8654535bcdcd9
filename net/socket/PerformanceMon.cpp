/*
 * Keeps a running transfer rate and passes it to the application's event. addBytes counts into the
 * current window and tries a report; finish forces one, then folds the window's time and bytes
 * into the base totals. Each report covers the base plus the open window, so startWindow drops
 * pauses between windows without losing earlier figures.
 */
#include "net/socket/PerformanceMon.h"

#include "core/progress/ProgressEvent.h"
#include "core/progress/ProgressMonitor.h"
#include "platform/ticks.h"

namespace tessaro {

PerformanceMon::PerformanceMon() : m_startTick(platform::tickCountMs()) {}

PerformanceMon::~PerformanceMon() = default;

uint32_t PerformanceMon::currentTick() const {
    return platform::tickCountMs();
}

void PerformanceMon::reset() {
    m_elapsedBase = 0;
    m_countBase = 0;
    m_byteCount = 0;
    m_lastReportTick = 0;
    m_lastReportedCount = 0;
    m_lastReportedRate = 0;
    m_startTick = currentTick();
}

void PerformanceMon::startWindow() {
    m_byteCount = 0;
    m_startTick = currentTick();
}

void PerformanceMon::finish(ProgressMonitor* monitor) {
    if (monitor != nullptr && monitor->event() != nullptr) report(true, monitor->event());
    const uint32_t now = currentTick();
    // A wrapped tick count gives no usable window length, so the totals are dropped as well.
    if (now < m_startTick) {
        reset();
        return;
    }
    m_elapsedBase += now - m_startTick;
    m_countBase += m_byteCount;
    startWindow();
}

void PerformanceMon::addBytes(uint32_t n, ProgressMonitor* monitor) {
    if (n == 0) return;
    m_byteCount += n;
    if (monitor == nullptr || monitor->event() == nullptr) return;
    report(false, monitor->event());
}

void PerformanceMon::report(bool force, ProgressEvent* event) {
    if (event == nullptr) return;
    uint32_t now = currentTick();
    if (!force) {
        if (now < m_startTick || now < m_lastReportTick) {
            // The tick count wrapped: measure afresh.
            reset();
            return;
        }
        if (now - m_lastReportTick < m_reportIntervalMs) return;
    }
    if (m_byteCount >= (uint64_t(1) << 32)) return;
    // Earlier windows count too: a base of 1000 ms and 5000 bytes plus 500 ms and 4000 bytes gives
    // 9000 * 1000 / 1500 = 6000 bytes per second.
    uint64_t elapsed = uint64_t(now - m_startTick) + m_elapsedBase;
    if (elapsed == 0) {
        // Nothing measurable yet: leave the interval unspent so the next
        // bytes try again. A final report still counts the transfer, as
        // if it took one millisecond.
        if (!force) return;
        elapsed = 1;
    }
    // The interval is spent even when the figures turn out unchanged and no event is sent.
    m_lastReportTick = now;
    uint64_t total = m_byteCount + m_countBase;
    uint64_t rate = total * 1000 / elapsed;
    if (rate >= (uint64_t(1) << 32)) return;
    if (total == m_lastReportedCount && rate == m_lastReportedRate) return;
    if (m_direction == kDirectionSend)
        event->SendRate(static_cast<uint32_t>(total), static_cast<uint32_t>(rate));
    else
        event->ReceiveRate(static_cast<uint32_t>(total), static_cast<uint32_t>(rate));
    m_lastReportedCount = total;
    m_lastReportedRate = rate;
}

} // namespace tessaro
