/*
 * Creates a security library through the installed loader, or through loadGssapiLibrary when none
 * is set; the atomic pointer lets threads load and replace it concurrently.
 */
#include "platform/sspi.h"

#include <atomic>

namespace tessaro::platform {

namespace {
std::atomic<SecurityLibraryLoader> g_loader{nullptr};
} // namespace

std::unique_ptr<SecurityLibrary> loadSecurityLibrary() {
    if (SecurityLibraryLoader loader = g_loader.load(std::memory_order_acquire)) return loader();
    return loadGssapiLibrary();
}

void setSecurityLibraryLoader(SecurityLibraryLoader loader) {
    g_loader.store(loader, std::memory_order_release);
}

} // namespace tessaro::platform
