#pragma once

#include <memory>

namespace tessaro::platform {

// A thread the library starts for work of its own. The thread runs
// entry(arg) with the default stack size. Whoever starts one also joins it:
// the destructor joins a thread that is still joinable, so a Thread never
// outlives its object.
class Thread {
public:
    using Entry = void (*)(void* arg);

    Thread();
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // False when the system cannot start a thread now (or one was started
    // already); entry is then never called.
    bool start(Entry entry, void* arg);
    // Waits for the thread to end; nothing when none is running. Called on
    // the thread itself, it lets the thread end on its own.
    void join();
    bool joinable() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Starts fn(arg) on a new thread of default stack size that nobody joins;
// false when no thread could be started (fn is then not called).
bool startDetachedThread(void (*fn)(void*), void* arg);

} // namespace tessaro::platform
