#pragma once

#include "net/IoOutcome.h"

#include <cstdint>

namespace tessaro {

class ProgressMonitor;

// What a socket read needs besides the buffer (heartbeat and monitor) and
// what it reports back (why it stopped, the outcome it inherits). Passed
// through the layers that read in several steps.
class SocketReadParams : public IoOutcome {
public:
    SocketReadParams() = default;
    SocketReadParams(uint32_t heartbeat, ProgressMonitor* pm)
        : heartbeatMs(heartbeat), monitor(pm) {}
    virtual ~SocketReadParams() = default;

    uint32_t heartbeatMs = 0;
    ProgressMonitor* monitor = nullptr; // borrowed
};

} // namespace tessaro
