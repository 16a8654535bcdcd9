#pragma once

#include "core/progress/AsyncProgressEvent.h"

#include <cstdint>
#include <memory>

namespace tessaro {

// Progress of one long operation: the total amount of work, the amount done,
// and the abort request. Reported work becomes ProgressEvent calls:
// PercentDone each time the integer percentage goes up, otherwise AbortCheck
// no more than once per interval, plus heartbeats when asked for.
//
// An abort once requested stays set until reset; the operation's loops look
// for it through the consume operations' out flag or abortRequested.
//
// One thread at a time; plain fields.
class ProgressMonitor {
public:
    // The abort-check interval of the consume operations when none is set.
    static constexpr uint32_t kDefaultAbortCheckMs = 300;

    // With a null event the monitor reports to an AsyncProgressEvent of its
    // own (see ownEvent).
    ProgressMonitor(ProgressEvent* event, uint32_t total);
    virtual ~ProgressMonitor();

    ProgressMonitor(const ProgressMonitor&) = delete;
    ProgressMonitor& operator=(const ProgressMonitor&) = delete;

    // New total; done, last percent and the abort flag start again.
    void reset(int64_t total);
    void addToTotal(int64_t amount) { m_total += amount; }

    // Accounts work done, reports a rise of the percentage or, when due, asks
    // AbortCheck. aborted: the application asked to stop during this call.
    void consumeBytes64(int64_t amount, bool& aborted);
    void consumeBytes(uint32_t amount, bool& aborted) { consumeBytes64(amount, aborted); }
    // The same without the abort check (a percent report's answer is
    // ignored); nothing while counting is off.
    void addDone64(int64_t amount);
    void addDone(uint32_t amount) { addDone64(amount); }
    // Sets the amount done (capped at the total) and reports a rise.
    void setDone64(int64_t amount, bool& aborted);
    void setDone(uint32_t amount, bool& aborted) { setDone64(amount, aborted); }
    // Accounts the rest of the total; with hold-the-100 set, reports 100 now.
    void finish();

    // total - done, low 32 bits.
    uint32_t remaining() const { return static_cast<uint32_t>(m_total - m_done); }
    bool abortRequested() const { return m_aborted; }

    // A heartbeat (HeartBeat(0)) when `intervalMs` passed since the last one;
    // stores the interval as the heartbeat interval. True when aborted.
    bool checkAbortAtInterval(uint32_t intervalMs);
    // An abort check: at an interval (heartbeat) or, with 0, AbortCheck once
    // 300 ms passed since the last report.
    void abortCheck(uint32_t intervalMs);
    // Asks the event at once, whatever the interval; true when it (or an
    // earlier answer) asked to stop.
    bool abortCheckNow();
    // checkAbortAtInterval with the heartbeat period; false when that is 0.
    bool checkHeartbeat();
    void progressInfo(const char* name, const char* value);
    // The same with a number as its decimal text.
    void progressInfoInt(const char* name, int32_t value);
    void progressInfoInt64(const char* name, int64_t value);

    // The percentage of done against total: 100 for a total of 0 or less;
    // totals above 1,000,000 lose their low digits (both divided by 10 until
    // the total fits) before the multiplication.
    static int32_t percentOf(int64_t done, int64_t total);

    int64_t getTotal() const { return m_total; }
    int64_t getDone() const { return m_done; }
    int32_t lastPercent() const { return m_lastPercent; }
    ProgressEvent* event() const { return m_event; }
    // The own event, through which an abort can be requested from outside
    // when no application event was given.
    AsyncProgressEvent& ownEvent() { return m_ownEvent; }

    // Abort-check interval of the consume operations (0 means 300 ms).
    void setHeartbeatInterval(uint32_t ms) { m_heartbeatInterval = ms; }
    uint32_t heartbeatInterval() const { return m_heartbeatInterval; }
    // Period of checkHeartbeat (0 switches it off).
    void setHeartbeatPeriod(uint32_t ms) { m_heartbeatPeriod = ms; }
    uint32_t heartbeatPeriod() const { return m_heartbeatPeriod; }
    void setNoAbortCheck(bool on) { m_noAbortCheck = on; }
    void setNoCounting(bool on) { m_noCounting = on; }
    bool noCounting() const { return m_noCounting; }
    void setHoldTheHundred(bool on) { m_holdTheHundred = on; }

protected:
    // The system tick count in milliseconds (tests substitute a clock).
    virtual uint32_t currentTick() const;
    // Takes the last report tick from currentTick again (a subclass with its
    // own clock calls this from its constructor).
    void restartClock();

private:
    AsyncProgressEvent m_ownEvent;
    int64_t m_total;
    int64_t m_done = 0;
    int32_t m_lastPercent = 0;
    ProgressEvent* m_event;
    bool m_aborted = false;
    uint32_t m_lastReportTick = 0;
    uint32_t m_heartbeatInterval = 0;
    bool m_noAbortCheck = false;
    uint32_t m_lastHeartbeatTick = 0;
    uint32_t m_heartbeatPeriod = 0;
    bool m_noCounting = false;
    bool m_holdTheHundred = false;
};

// The holder through which an operation makes and frees its monitor.
class ProgressMonitorPtr {
public:
    ProgressMonitorPtr() = default;
    ~ProgressMonitorPtr() = default;

    ProgressMonitorPtr(const ProgressMonitorPtr&) = delete;
    ProgressMonitorPtr& operator=(const ProgressMonitorPtr&) = delete;

    // Replaces any earlier monitor.
    ProgressMonitor* create(ProgressEvent* event, uint32_t total) {
        m_monitor = std::make_unique<ProgressMonitor>(event, total);
        return m_monitor.get();
    }
    ProgressMonitor* get() const { return m_monitor.get(); }
    // The held monitor's abort flag; false when none is held.
    bool isAborted() const { return m_monitor && m_monitor->abortRequested(); }
    void release() { m_monitor.reset(); }

private:
    std::unique_ptr<ProgressMonitor> m_monitor;
};

} // namespace tessaro
