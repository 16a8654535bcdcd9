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
    [[nodiscard]] bool start(Entry entry, void* arg);
    // Waits for the thread to end; nothing when none is running. Called on
    // the thread itself, it lets the thread end on its own.
    void join();
    bool joinable() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Runs one piece of work on a helper thread the process keeps for such work,
// while the caller does another piece: two halves of one computation finish
// in about the time of one, without starting a thread each time. One task
// uses the helper at a time; start() answers false while another has it (or
// when no thread can be started), and the caller then does the work itself.
class SideTask {
public:
    SideTask() = default;
    // Finishes a started task.
    ~SideTask();

    SideTask(const SideTask&) = delete;
    SideTask& operator=(const SideTask&) = delete;

    // Hands entry(arg) to the helper; false when it is not available.
    [[nodiscard]] bool start(Thread::Entry entry, void* arg);
    // Returns once the work handed over has run. When the helper has not
    // begun it yet (a busy machine), the caller takes it back and runs it
    // itself, so a late helper never costs more than doing both in turn.
    void finish();

private:
    bool m_started = false;
};

// Starts fn(arg) on a new thread of default stack size that nobody waits
// for; false when no thread could be started (fn is then not called).
[[nodiscard]] bool startDetachedThread(void (*fn)(void*), void* arg);
// Whether a thread startDetachedThread started is still running its code.
// A plug-in must not be unloaded while one is: it would return into code
// that is gone.
bool detachedThreadsRunning();

} // namespace tessaro::platform
