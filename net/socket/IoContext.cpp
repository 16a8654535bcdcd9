/*
 * Carries the time bound of a network step. withBudget fixes the end as an absolute tick, so
 * nested calls given a copy count down to the same moment. budgetLeftMs turns that into a wait,
 * and the log methods name the time-out that ran out.
 */
#include "net/socket/IoContext.h"

#include "core/log/LogBase.h"
#include "platform/ticks.h"

#include <cstdio>

namespace tessaro {

IoContext IoContext::withBudget(uint32_t ms, const char* name) const {
    IoContext c(*this);
    if (ms == 0) return c;
    const uint64_t end = platform::tickCount64Ms() + ms;
    // The earlier end wins: with 3 s left, asking for 10 s changes nothing.
    if (deadline != 0 && deadline <= end) return c;
    c.deadline = end;
    c.budgetMs = ms;
    c.budgetName = name;
    return c;
}

IoContext IoContext::withIdle(uint32_t ms) const {
    IoContext c(*this);
    c.idleTimeoutMs = ms;
    return c;
}

IoContext IoContext::withLog(LogBase& other) const {
    // The log is a reference and cannot be reseated in a copy, so the context is rebuilt; a new
    // field must be listed here too or it falls back to its default.
    return IoContext{.log = other,
                     .monitor = monitor,
                     .heartbeatMs = heartbeatMs,
                     .idleTimeoutMs = idleTimeoutMs,
                     .connectTimeoutMs = connectTimeoutMs,
                     .verbose = verbose,
                     .idleTimeoutName = idleTimeoutName,
                     .connectTimeoutName = connectTimeoutName,
                     .deadline = deadline,
                     .budgetMs = budgetMs,
                     .budgetName = budgetName};
}

uint32_t IoContext::budgetLeftMs() const {
    if (deadline == 0) return UINT32_MAX;
    const uint64_t now = platform::tickCount64Ms();
    if (now >= deadline) return 0;
    const uint64_t left = deadline - now;
    // A bound too long for 32 bits is cut to one below UINT32_MAX, which means no bound.
    return left >= UINT32_MAX ? UINT32_MAX - 1 : static_cast<uint32_t>(left);
}

void IoContext::logBudgetSpent() const {
    char text[200];
    std::snprintf(text, sizeof text, "%s (%u ms) ran out before the peer's message was complete.",
                  budgetName != nullptr ? budgetName : "The time-out", budgetMs);
    log.LogError(text);
}

void IoContext::logSendTimedOut(uint32_t ms) const {
    char text[200];
    std::snprintf(text, sizeof text,
                  "%s (%u ms) ran out while the peer took no more of the data sent.",
                  idleTimeoutName != nullptr ? idleTimeoutName : "The idle time-out", ms);
    log.LogError(text);
}

} // namespace tessaro
