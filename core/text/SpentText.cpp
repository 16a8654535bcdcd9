#include "core/text/SpentText.h"

#include "core/text/DataBuffer.h"
#include "platform/largeblocks.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define TS_SPENT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TS_SPENT_ASAN 1
#endif
#endif

#ifdef TS_SPENT_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tessaro {

namespace {
// Giving pages back costs a system call and a flush of the address
// translations, which on a virtual machine costs more than a few pages are
// worth: a shorter range waits for its block to be freed.
constexpr size_t kSpentMinRelease = size_t(64) << 10;
} // namespace

void SpentText::release(char* p, size_t n) {
    if (p == nullptr || n == 0) return;
#ifdef TS_SPENT_ASAN
    ASAN_POISON_MEMORY_REGION(p, n);
#endif
    if (n >= kSpentMinRelease) platform::releaseBlockPages(p, n);
}

void SpentText::endOfUse(char* p, size_t n) {
#ifdef TS_SPENT_ASAN
    if (p != nullptr && n != 0) ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

bool SpentText::moveInto(char* src, uint32_t n, DataBuffer& out) {
    // A block of its own, so that the copy's pages are taken only as they
    // are written, while the source's go back.
    auto* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (block == nullptr) {
        out.freeData();
        return false;
    }
    size_t done = 0;
    useInSteps(src, n, [&](const char* piece, size_t len) {
        std::memcpy(block + done, piece, len);
        done += len;
    });
    block[n] = 0;
    return out.adoptData(block, n);
}

} // namespace tessaro
