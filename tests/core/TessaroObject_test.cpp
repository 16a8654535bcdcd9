/*
 * Tests the base services other classes rely on: serial numbers handed to objects, the reentrant
 * lock TessaroCritSec, and the named breadcrumb counters. Numbers must be unique across threads
 * and rise within one, and destroying a lock must wait for its holder.
 */
#include "core/TessaroObject.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

using namespace tessaro;

// Each thread takes its numbers from runs of 256 reserved from the counter,
// so they count up by one except where a run ends.
TEST(TessaroObject, SerialNumbersCountUpByOne) {
    TessaroObject a;
    EXPECT_GE(a.serialNumber(), 100u);
    EXPECT_EQ(TessaroObject::peekNextSerial(), a.serialNumber() + 1);
    uint64_t last = a.serialNumber();
    for (int i = 0; i < 1000; ++i) {
        TessaroObject next(a); // a copy takes a number of its own
        // Runs start at 100 plus a multiple of 256. With last = 355, 355 + 1 - 100 = 256 leaves no
        // remainder, so the next number may jump; elsewhere it must be last + 1.
        if ((last + 1 - 100) % 256 != 0)
            ASSERT_EQ(next.serialNumber(), last + 1);
        else
            ASSERT_GT(next.serialNumber(), last);
        last = next.serialNumber();
    }
}

TEST(TessaroObject, SerialNumbersAreUniqueAcrossThreads) {
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<std::vector<uint64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < kEach; ++i)
                seen[t].push_back(TessaroObject().serialNumber());
        });
    for (auto& th : threads)
        th.join();
    // A set drops duplicates, so it reaches 4 * 5000 = 20000 entries only if no number was given
    // twice.
    std::set<uint64_t> all;
    for (const auto& v : seen) {
        for (size_t i = 1; i < v.size(); ++i)
            ASSERT_GT(v[i], v[i - 1]);
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
}

TEST(TessaroCritSec, IsReentrantAndDestructionWaitsForHolder) {
    auto* cs = new TessaroCritSec;
    cs->enterCriticalSection();
    cs->enterCriticalSection(); // the holder may enter again
    cs->leaveCriticalSection();
    cs->leaveCriticalSection();

    std::atomic<bool> held{false}, released{false};
    std::thread t([&] {
        CritSecExitor lock(*cs);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released = true;
    });
    // Without this wait the delete could run before the thread has taken the lock.
    while (!held)
        std::this_thread::yield();
    delete cs; // must wait for the other thread to leave
    // The thread sets released while still holding the lock, so true here proves that the delete
    // waited.
    EXPECT_TRUE(released.load());
    t.join();
}

TEST(Breadcrumbs, NamesInLogOrder) {
    EXPECT_STREQ(breadcrumbs::name(Breadcrumb::ClsZipGcp), "ClsZipGcp");
    EXPECT_STREQ(breadcrumbs::name(Breadcrumb::ProgressMonGCP), "ProgressMonGCP");
    breadcrumbs::set(Breadcrumb::InflateGCP, 7);
    EXPECT_EQ(breadcrumbs::get(Breadcrumb::InflateGCP), 7);
    breadcrumbs::clearAll();
    EXPECT_EQ(breadcrumbs::get(Breadcrumb::InflateGCP), 0);
}
