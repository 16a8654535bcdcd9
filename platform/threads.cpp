#include "platform/threads.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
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

namespace {

// The helper of SideTask. It is never destroyed: its thread waits on it
// until the process ends.
struct SideHelper {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable finished;
    Thread::Entry entry = nullptr;
    void* arg = nullptr;
    bool threadRunning = false;
    bool taken = false;
    bool done = false;
};

SideHelper* sideHelper() {
    static SideHelper* helper = new SideHelper;
    return helper;
}

// A child of fork() has no helper thread, and the lock may have been held
// by another thread at the fork: it starts from a fresh helper.
void sideHelperAfterFork() {
    new (sideHelper()) SideHelper;
}

void sideHelperLoop() {
    SideHelper& h = *sideHelper();
    std::unique_lock<std::mutex> held(h.lock);
    for (;;) {
        h.wake.wait(held, [&h] { return h.entry != nullptr; });
        // Taking the entry marks the work as begun.
        Thread::Entry entry = h.entry;
        void* arg = h.arg;
        h.entry = nullptr;
        held.unlock();
        entry(arg);
        held.lock();
        h.done = true;
        h.finished.notify_all();
    }
}

// The helper waits for work until the process ends, so nobody joins it.
bool startHelperThread() {
    try {
        std::thread(sideHelperLoop).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace

SideTask::~SideTask() {
    finish();
}

bool SideTask::start(Thread::Entry entry, void* arg) {
    if (m_started || entry == nullptr) return false;
    SideHelper& h = *sideHelper();
    std::lock_guard<std::mutex> held(h.lock);
    if (h.taken) return false;
    if (!h.threadRunning) {
        static const bool forkHandled = pthread_atfork(nullptr, nullptr, sideHelperAfterFork) == 0;
        if (!forkHandled || !startHelperThread()) return false;
        h.threadRunning = true;
    }
    h.taken = true;
    h.done = false;
    h.entry = entry;
    h.arg = arg;
    h.wake.notify_one();
    m_started = true;
    return true;
}

void SideTask::finish() {
    if (!m_started) return;
    m_started = false;
    SideHelper& h = *sideHelper();
    std::unique_lock<std::mutex> held(h.lock);
    if (h.entry != nullptr) {
        Thread::Entry entry = h.entry;
        void* arg = h.arg;
        h.entry = nullptr;
        h.taken = false;
        held.unlock();
        entry(arg);
        return;
    }
    h.finished.wait(held, [&h] { return h.done; });
    h.taken = false;
}

namespace {

// The threads startDetachedThread started. Each is joined once it has
// marked itself done, so that none is left running library code (the
// moment between the mark and the thread's end is what the join waits for).
struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
};

using WorkerList = std::list<std::unique_ptr<Worker>>;
std::mutex* g_workersLock = new std::mutex;
WorkerList* g_workers = new WorkerList;

// A child of fork() has none of these threads, and the lock may have been
// held at the fork: it starts afresh (the parent's records are left alone).
void workersAfterFork() {
    g_workersLock = new std::mutex;
    g_workers = new WorkerList;
}

WorkerList& workers() {
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, workersAfterFork) == 0;
    (void)forkHandled;
    return *g_workers;
}

void reapFinishedWorkers() {
    auto& list = workers();
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->done.load()) {
            (*it)->thread.join();
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

bool startDetachedThread(void (*fn)(void*), void* arg) {
    if (fn == nullptr) return false;
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    std::lock_guard<std::mutex> held(*g_workersLock);
    reapFinishedWorkers();
    try {
        w->thread = std::thread([fn, arg, w] {
            fn(arg);
            w->done = true;
        });
    } catch (const std::system_error&) {
        return false;
    }
    workers().push_back(std::move(worker));
    return true;
}

bool detachedThreadsRunning() {
    std::lock_guard<std::mutex> held(*g_workersLock);
    reapFinishedWorkers();
    return !workers().empty();
}

} // namespace tessaro::platform
