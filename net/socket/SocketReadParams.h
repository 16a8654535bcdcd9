#pragma once

#include <cstdint>

namespace tessaro {

class ProgressMonitor;

// What a socket read needs besides the buffer (heartbeat and monitor) and
// what it reports back (why it stopped). Passed through the layers that read
// in several steps.
class SocketReadParams {
public:
    SocketReadParams() = default;
    SocketReadParams(uint32_t heartbeat, ProgressMonitor* pm)
        : heartbeatMs(heartbeat), monitor(pm) {}
    virtual ~SocketReadParams() = default;

    void clearFlags() { timedOut = aborted = fatal = closed = false; }

    uint32_t heartbeatMs = 0;
    ProgressMonitor* monitor = nullptr; // borrowed
    bool timedOut = false;
    bool aborted = false;
    bool fatal = false;
    bool closed = false;
};

} // namespace tessaro
