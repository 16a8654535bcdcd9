#pragma once

#include <cstdint>

namespace tessaro {

class LogBase;
class ProgressMonitor;

// What one network operation runs under: where it logs (and how much), who
// hears of its progress and may abort it, how often it asks, how long a
// silent peer is waited for (0: the connection's own setting), how long a
// connect may take (0: no bound), the names the owner gives those two
// time-outs (for the log line of a step they end) and, for a step that
// waits for one whole message of the peer, when that step ends whatever
// still trickles in. Borrowed references; the caller keeps them alive for
// the call. Written with designated initialisers:
// IoContext{.log = log, .monitor = pm}.
struct IoContext {
    LogBase& log;
    ProgressMonitor* monitor = nullptr;
    uint32_t heartbeatMs = 0;
    uint32_t idleTimeoutMs = 0;
    uint32_t connectTimeoutMs = 0;
    bool verbose = false;
    const char* idleTimeoutName = nullptr;
    const char* connectTimeoutName = nullptr;
    // The step's end as a 64-bit tick (0: the step has no bound of its own),
    // with the time-out it was counted from and that time-out's name, which
    // the failure names.
    uint64_t deadline = 0;
    uint32_t budgetMs = 0;
    const char* budgetName = nullptr;

    // A copy whose waits also end ms from now (0 adds no bound). An earlier
    // end already set stays.
    [[nodiscard]] IoContext withBudget(uint32_t ms, const char* name) const;
    // The step bounded by the idle or the connect time-out of the context.
    [[nodiscard]] IoContext withIdleBudget() const {
        return withBudget(idleTimeoutMs, idleTimeoutName);
    }
    [[nodiscard]] IoContext withConnectBudget() const {
        return withBudget(connectTimeoutMs, connectTimeoutName);
    }
    // A copy with another idle time-out, or another log.
    [[nodiscard]] IoContext withIdle(uint32_t ms) const;
    [[nodiscard]] IoContext withLog(LogBase& other) const;
    // Milliseconds the step has left; UINT32_MAX without a bound.
    [[nodiscard]] uint32_t budgetLeftMs() const;
    [[nodiscard]] bool budgetSpent() const { return budgetLeftMs() == 0; }
    // The error line naming the time-out that ended the step.
    void logBudgetSpent() const;
    // The error line of a send that ended because the peer took nothing
    // more within the idle time-out (ms, named by the context).
    void logSendTimedOut(uint32_t ms) const;
};

} // namespace tessaro
