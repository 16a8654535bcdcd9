#pragma once

#include <cstddef>

namespace tessaro::platform {

// Size and alignment of one large page.
constexpr size_t kLargePageSize = size_t(2) << 20;

// Asks the system to back a large heap block (tens of MiB and more, such as
// a whole body received into memory) with large pages, so that filling it
// takes far fewer page faults. Smaller blocks and refusals change nothing.
void adviseLargeBlock(void* block, size_t size);

// A zero-filled region of `size` bytes (a multiple of kLargePageSize) taken
// from the system, aligned to a large page, advised for large pages and
// backed with memory at once (it is meant to be filled); null when the
// system refuses. Give it back with unmapLargePageRegion.
void* mapLargePageRegion(size_t size);
void unmapLargePageRegion(void* region, size_t size);

// Bytes a heap block (from malloc or realloc) can hold, at least what was
// asked for it; 0 for null.
size_t heapBlockRoom(const void* block);

// Gives the whole pages inside [p, p + size) of a heap block back to the
// system: the block stays its owner's, and those bytes read as zero from
// then on. For the part of a large input a reader has finished with while
// the block is still held.
void releaseBlockPages(void* p, size_t size);

} // namespace tessaro::platform
