#pragma once

#include <cstddef>

namespace tessaro::platform {

// Fills `out` with n bytes from the operating system's cryptographic random
// source. Returns false when the source cannot deliver them; there is no
// weaker fallback, so callers must treat false as a failure.
[[nodiscard]] bool randomBytes(void* out, size_t n);

} // namespace tessaro::platform
