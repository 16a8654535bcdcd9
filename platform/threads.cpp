#include "platform/threads.h"

#include <system_error>
#include <thread>

namespace tessaro::platform {

bool startDetachedThread(void (*fn)(void*), void* arg) {
    if (fn == nullptr) return false;
    try {
        std::thread(fn, arg).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace tessaro::platform
