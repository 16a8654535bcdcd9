/*
 * Turns amounts of finished work into calls on a ProgressEvent and keeps the abort answer that
 * comes back. Work enters through consumeBytes64, addDone64 or setDone64, which compare percentOf
 * before and after the change and report only a figure above m_lastPercent. Questions driven by
 * time go through abortCheck and checkAbortAtInterval; they share their tick stamps with the
 * consume path, so a recent report can postpone the next question. The answer latches in m_aborted
 * until reset.
 */
#include "core/progress/ProgressMonitor.h"

#include "platform/ticks.h"

#include <cstdio>

namespace tessaro {

// The clock is read directly because a virtual currentTick called here would not reach a subclass;
// restartClock makes up for that.
ProgressMonitor::ProgressMonitor(ProgressEvent* event, uint32_t total)
    : m_total(total), m_event(event ? event : &m_ownEvent),
      m_lastReportTick(platform::tickCountMs()) {}

void ProgressMonitor::restartClock() {
    m_lastReportTick = currentTick();
    m_lastHeartbeatTick = 0;
}

ProgressMonitor::~ProgressMonitor() = default;

uint32_t ProgressMonitor::currentTick() const {
    return platform::tickCountMs();
}

// Scaling both numbers down keeps done * 100 within range: 1,500,000 of 3,000,000 becomes 150,000
// of 300,000, which gives 50.
int32_t ProgressMonitor::percentOf(int64_t done, int64_t total) {
    if (total <= 0) return 100;
    while (total > 1000000) {
        total /= 10;
        done /= 10;
    }
    return static_cast<int32_t>(done * 100 / total);
}

void ProgressMonitor::reset(int64_t total) {
    m_total = total;
    m_done = 0;
    m_lastPercent = 0;
    m_aborted = false;
}

void ProgressMonitor::consumeBytes64(int64_t amount, bool& aborted) {
    aborted = false;
    int32_t before = percentOf(m_done, m_total);
    if (!m_noCounting) {
        m_done += amount;
        if (m_done > m_total) m_done = m_total;
    }
    // With counting off the percentage is pinned to 0, so control falls through to the abort
    // check.
    int32_t after = m_noCounting ? 0 : percentOf(m_done, m_total);
    if (!m_event) return;

    // The second test matters after addToTotal: at 50 of 100, a total raised to 200 drops the
    // figure to 25, and nothing is reported until it passes 50 again.
    if (!m_noCounting && after > before && after > m_lastPercent) {
        m_lastReportTick = currentTick();
        // A held 100 leaves m_lastPercent alone; finish sends it later.
        if (!(m_holdTheHundred && after == 100)) {
            m_lastPercent = after;
            m_event->PercentDone(after, aborted);
        }
    } else if (!m_noAbortCheck) {
        uint32_t interval = m_heartbeatInterval ? m_heartbeatInterval : kDefaultAbortCheckMs;
        uint32_t now = currentTick();
        // Unsigned subtraction stays right across a tick wrap: from 0xFFFFFFFB to 5 gives 10.
        if (now - m_lastReportTick > interval) {
            m_lastReportTick = now;
            m_lastHeartbeatTick = now;
            m_event->AbortCheck(aborted);
        }
    }
    if (aborted) m_aborted = true;
}

void ProgressMonitor::addDone64(int64_t amount) {
    if (m_noCounting) return;
    int32_t before = percentOf(m_done, m_total);
    m_done += amount;
    if (m_done > m_total) m_done = m_total;
    int32_t after = percentOf(m_done, m_total);
    if (!m_event || after <= before || after <= m_lastPercent) return;
    m_lastReportTick = currentTick();
    if (m_holdTheHundred && after == 100) return;
    m_lastPercent = after;
    bool ignored = false;
    m_event->PercentDone(after, ignored);
}

void ProgressMonitor::setDone64(int64_t amount, bool& aborted) {
    aborted = false;
    int32_t before = percentOf(m_done, m_total);
    m_done = amount > m_total ? m_total : amount;
    int32_t after = percentOf(m_done, m_total);
    if (!m_event || after <= before || after <= m_lastPercent) return;
    if (m_holdTheHundred && after == 100) return;
    m_lastPercent = after;
    m_event->PercentDone(after, aborted);
    if (aborted) m_aborted = true;
}

void ProgressMonitor::finish() {
    // With hold-the-100 set, addDone64 accounts the rest but stays silent at 100, so the report
    // below is the one the application sees.
    if (m_done < m_total) addDone64(m_total - m_done);
    if (m_holdTheHundred && m_event) {
        m_lastReportTick = currentTick();
        bool ignored = false;
        m_event->PercentDone(100, ignored);
    }
}

bool ProgressMonitor::checkAbortAtInterval(uint32_t intervalMs) {
    if (m_aborted) return true;
    // Stored before the early return, so an interval of 0 puts consumeBytes64 back on its default.
    m_heartbeatInterval = intervalMs;
    if (intervalMs == 0 || !m_event) return false;
    uint32_t now = currentTick();
    if (now <= m_lastHeartbeatTick) {
        // The tick count wrapped or did not move: start measuring again.
        m_lastHeartbeatTick = now;
        return false;
    }
    if (now - m_lastHeartbeatTick < intervalMs) return false;
    m_lastHeartbeatTick = now;
    m_lastReportTick = now;
    bool abort = false;
    m_event->HeartBeat(0, abort);
    if (abort) m_aborted = true;
    return m_aborted;
}

bool ProgressMonitor::abortCheckNow() {
    if (m_aborted) return true;
    bool abort = false;
    if (m_event) m_event->AbortCheck(abort);
    if (abort) m_aborted = true;
    return m_aborted;
}

void ProgressMonitor::abortCheck(uint32_t intervalMs) {
    if (m_aborted) return;
    if (intervalMs != 0) {
        checkAbortAtInterval(intervalMs);
        return;
    }
    if (!m_event) return;
    uint32_t now = currentTick();
    if (now - m_lastReportTick > kDefaultAbortCheckMs) {
        m_lastHeartbeatTick = now;
        m_lastReportTick = now;
        bool abort = false;
        m_event->AbortCheck(abort);
        if (abort) m_aborted = true;
    }
}

bool ProgressMonitor::checkHeartbeat() {
    if (m_heartbeatPeriod == 0) return false;
    // This also overwrites m_heartbeatInterval, so the period becomes the abort-check interval of
    // consumeBytes64.
    return checkAbortAtInterval(m_heartbeatPeriod);
}

void ProgressMonitor::progressInfo(const char* name, const char* value) {
    if (m_event) m_event->ProgressInfo(name, value);
}

void ProgressMonitor::progressInfoInt(const char* name, int32_t value) {
    if (!m_event) return;
    // The longest value, -2147483648, takes 11 characters and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    m_event->ProgressInfo(name, text);
}

void ProgressMonitor::progressInfoInt64(const char* name, int64_t value) {
    if (!m_event) return;
    // The longest value takes 20 characters and the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    m_event->ProgressInfo(name, text);
}

} // namespace tessaro
