#pragma once

#include <cstdint>

namespace tessaro::platform {

// Milliseconds since an arbitrary fixed point (system start), as a 32-bit
// count that wraps about every 49.7 days. Monotonic: unaffected by changes of
// the wall clock. Callers compare ticks by unsigned subtraction, which stays
// right across one wrap.
uint32_t tickCountMs();

// The same clock without the wrap.
uint64_t tickCount64Ms();

// Suspends the calling thread for at least the given milliseconds (0 yields
// the processor). Signals do not cut the wait short.
void sleepMs(uint32_t ms);

} // namespace tessaro::platform
