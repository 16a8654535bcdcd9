#pragma once

#include <cstddef>

namespace tessaro::platform {

// Asks the system to back a large heap block (tens of MiB and more, such as
// a whole body received into memory) with large pages, so that filling it
// takes far fewer page faults. Smaller blocks and refusals change nothing.
void adviseLargeBlock(void* block, size_t size);

} // namespace tessaro::platform
