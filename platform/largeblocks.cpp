#include "platform/largeblocks.h"

#include <cstdint>
#include <sys/mman.h>

namespace tessaro::platform {

namespace {
constexpr size_t kLargePage = size_t(2) << 20;
constexpr size_t kWorthIt = size_t(32) << 20;
} // namespace

void adviseLargeBlock(void* block, size_t size) {
#ifdef MADV_HUGEPAGE
    if (block == nullptr || size < kWorthIt) return;
    // Only whole large pages inside the block can be advised.
    uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kLargePage - 1) & ~(kLargePage - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kLargePage - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

} // namespace tessaro::platform
