#pragma once

#include <cstdint>

namespace tessaro {

class LogBase;
class ProgressMonitor;

// What one network operation runs under: where it logs (and how much), who
// hears of its progress and may abort it, how often it asks, how long a
// silent peer is waited for (0: the connection's own setting) and how long a
// connect may take. Borrowed
// references; the caller keeps them alive for the call. Written with
// designated initialisers: IoContext{.log = log, .monitor = pm}.
struct IoContext {
    LogBase& log;
    ProgressMonitor* monitor = nullptr;
    uint32_t heartbeatMs = 0;
    uint32_t idleTimeoutMs = 0;
    uint32_t connectTimeoutMs = 0;
    bool verbose = false;
};

} // namespace tessaro
