// The helper thread of SideTask: work handed over runs exactly once and is
// done when finish() returns, one task holds the helper at a time, and a
// task whose work the helper has not begun yet runs it on the caller.

#include "platform/threads.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace tessaro::platform;

namespace {

struct Work {
    std::atomic<int> runs{0};
    std::atomic<bool> release{true};
};

void doWork(void* arg) {
    auto* w = static_cast<Work*>(arg);
    while (!w->release.load())
        std::this_thread::yield();
    ++w->runs;
}

} // namespace

TEST(SideTask, WorkRunsOnceAndIsDoneAtFinish) {
    for (int round = 0; round < 200; ++round) {
        Work w;
        SideTask task;
        ASSERT_TRUE(task.start(doWork, &w));
        task.finish();
        EXPECT_EQ(w.runs.load(), 1);
        // A second finish, and the destructor, change nothing.
        task.finish();
        EXPECT_EQ(w.runs.load(), 1);
    }
}

TEST(SideTask, OneTaskHoldsTheHelperAtATime) {
    Work slow;
    slow.release = false;
    SideTask first;
    ASSERT_TRUE(first.start(doWork, &slow));
    // Whether the helper has begun the slow work or finish() takes it back,
    // nobody else gets the helper meanwhile.
    Work other;
    SideTask second;
    EXPECT_FALSE(second.start(doWork, &other));
    EXPECT_FALSE(first.start(doWork, &other)) << "a started task takes no second piece";
    slow.release = true;
    first.finish();
    EXPECT_EQ(slow.runs.load(), 1);
    EXPECT_EQ(other.runs.load(), 0);
    ASSERT_TRUE(second.start(doWork, &other));
    second.finish();
    EXPECT_EQ(other.runs.load(), 1);
}

TEST(SideTask, DestructorFinishesTheWork) {
    Work w;
    {
        SideTask task;
        ASSERT_TRUE(task.start(doWork, &w));
    }
    EXPECT_EQ(w.runs.load(), 1);
    SideTask next;
    EXPECT_TRUE(next.start(doWork, &w));
    next.finish();
    EXPECT_EQ(w.runs.load(), 2);
}

// A thread started to run on its own counts as running until its work has
// returned; a plug-in is not unloadable meanwhile.
TEST(DetachedThread, CountsAsRunningUntilItsWorkReturns) {
    static std::atomic<bool> release{false};
    static std::atomic<bool> entered{false};
    release = false;
    entered = false;
    ASSERT_TRUE(startDetachedThread(
        [](void*) {
            entered = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        nullptr));
    ASSERT_TRUE(tessaro::testhelp::waitUntil([] { return entered.load(); }));
    EXPECT_TRUE(detachedThreadsRunning());
    release = true;
    EXPECT_TRUE(tessaro::testhelp::waitUntil([] { return !detachedThreadsRunning(); }));
}
