#include "platform/largeblocks.h"

#include <cstdint>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tessaro::platform {

namespace {
constexpr size_t kLargePage = kLargePageSize;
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

void* mapLargePageRegion(size_t size) {
    if (size == 0 || size % kLargePage != 0) return nullptr;
    // Map one large page more than asked and cut the ends off, so that the
    // region starts on a large-page boundary.
    const size_t span = size + kLargePage;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = (base + kLargePage - 1) & ~(kLargePage - 1);
    if (start > base) ::munmap(raw, start - base);
    const uintptr_t tail = start + size;
    if (base + span > tail) ::munmap(reinterpret_cast<void*>(tail), base + span - tail);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    // The caller fills the region from the start; taking its pages in one
    // call costs far less than a fault per page where large pages are not
    // available. Older kernels refuse, and the pages then come on first use.
    ::madvise(reinterpret_cast<void*>(start), size, MADV_POPULATE_WRITE);
#endif
    return reinterpret_cast<void*>(start);
}

void unmapLargePageRegion(void* region, size_t size) {
    if (region != nullptr && size != 0) ::munmap(region, size);
}

size_t heapBlockRoom(const void* block) {
    return block != nullptr ? ::malloc_usable_size(const_cast<void*>(block)) : 0;
}

void releaseBlockPages(void* p, size_t size) {
    static const size_t page = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<size_t>(n) : size_t(4096);
    }();
    if (p == nullptr || size < page) return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(page - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

} // namespace tessaro::platform
