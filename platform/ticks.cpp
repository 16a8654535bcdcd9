#include "platform/ticks.h"

#include <cerrno>
#include <sched.h>
#include <time.h>

namespace tessaro::platform {

uint64_t tickCount64Ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t tickCountMs() {
    return static_cast<uint32_t>(tickCount64Ms());
}

void sleepMs(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec req{};
    req.tv_sec = static_cast<time_t>(ms / 1000u);
    req.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    // nanosleep leaves the unslept rest in req when a signal interrupts it.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

} // namespace tessaro::platform
