#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

namespace tessaro::platform {

bool randomBytes(void* out, size_t n) {
    if (n == 0) return true;
    if (out == nullptr) return false;
    auto* p = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < n) {
        // Blocks only until the kernel pool is first initialised; a signal
        // may cut a request short, so loop until everything arrived.
        ssize_t got = getrandom(p + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

} // namespace tessaro::platform
