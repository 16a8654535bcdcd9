#include "platform/threads.h"

#include <system_error>
#include <thread>

namespace tessaro::platform {

struct Thread::Impl {
    std::thread thread;
};

Thread::Thread() : m_impl(std::make_unique<Impl>()) {}

Thread::~Thread() {
    join();
}

bool Thread::start(Entry entry, void* arg) {
    if (entry == nullptr || m_impl->thread.joinable()) return false;
    try {
        m_impl->thread = std::thread(entry, arg);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Thread::join() {
    if (!m_impl->thread.joinable()) return;
    // A thread cannot wait for itself: let it end on its own instead.
    if (m_impl->thread.get_id() == std::this_thread::get_id())
        m_impl->thread.detach();
    else
        m_impl->thread.join();
}

bool Thread::joinable() const {
    return m_impl->thread.joinable();
}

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
