#pragma once

#include <cstdint>

namespace tessaro::platform {

// Sets the length of a closed file (cut, or extended with zero bytes);
// false and the last error on failure.
[[nodiscard]] bool setFileLength(const char* path, int64_t length);

} // namespace tessaro::platform
