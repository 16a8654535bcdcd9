#pragma once

#include <cstdint>

namespace tessaro::platform {

// Milliseconds since an arbitrary fixed point (system start), as a 32-bit
// count that wraps about every 49.7 days. Monotonic: unaffected by changes of
// the wall clock.
uint32_t tickCountMs();

} // namespace tessaro::platform
